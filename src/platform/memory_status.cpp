/*
 * Answers memory questions for the GPU and for the system's RAM. Each GPU query builds its own
 * short-lived Vulkan instance, finds the device by its PCI IDs, reads the heap table and drops the
 * instance on return, so no Vulkan handle outlives a call and the queries share no state. One
 * takes the size of a single heap, the other adds up the driver's live figures over several. The
 * RAM query and the heap trim use the kernel and the C library alone.
 */
#include "platform/memory_status.hpp"

#include <sys/sysinfo.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrum::platform {
namespace {

// A bare Vulkan 1.1 instance, destroyed with this value.
class BareInstance {
public:
    BareInstance() {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "kestrum memory";
        // vkGetPhysicalDeviceMemoryProperties2, called below, is core only from Vulkan 1.1 on.
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        // A failed creation leaves a null handle, which find() and the destructor both test for,
        // so the object stays usable and simply finds no device.
        if (vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS) instance_ = VK_NULL_HANDLE;
    }
    ~BareInstance() {
        if (instance_) vkDestroyInstance(instance_, nullptr);
    }
    // A copy would destroy the same VkInstance twice.
    BareInstance(const BareInstance&) = delete;
    BareInstance& operator=(const BareInstance&) = delete;

    // The handle returned belongs to the instance, so it may be used only while this object lives.
    // Of two identical cards the first one listed is taken.
    VkPhysicalDevice find(std::uint32_t vendor_id, std::uint32_t device_id) const {
        if (!instance_) return VK_NULL_HANDLE;
        std::uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance_, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance_, &count, devices.data());
        for (VkPhysicalDevice d : devices) {
            VkPhysicalDeviceProperties p{};
            vkGetPhysicalDeviceProperties(d, &p);
            if (p.vendorID == vendor_id && p.deviceID == device_id) return d;
        }
        return VK_NULL_HANDLE;
    }

private:
    VkInstance instance_ = VK_NULL_HANDLE;
};

bool has_device_extension(VkPhysicalDevice device, const char* name) {
    std::uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> list(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, list.data());
    return std::any_of(list.begin(), list.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

}  // namespace

std::optional<std::uint64_t> device_local_memory_bytes(std::uint32_t vendor_id, std::uint32_t device_id) {
    const BareInstance instance;
    const VkPhysicalDevice device = instance.find(vendor_id, device_id);
    if (!device) return std::nullopt;
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    std::uint64_t largest = 0;
    // Heaps are compared, not summed: device-local heaps of 8 GiB and 256 MiB give 8 GiB.
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i)
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            largest = std::max<std::uint64_t>(largest, memory.memoryHeaps[i].size);
    if (largest == 0) return std::nullopt;
    return largest;
}

std::optional<GpuMemoryBudget> gpu_memory_budget_bytes(std::uint32_t vendor_id, std::uint32_t device_id) {
    const BareInstance instance;
    const VkPhysicalDevice device = instance.find(vendor_id, device_id);
    // Without the extension the driver would not fill the chained budget structure, and its zeros
    // would mean nothing.
    if (!device || !has_device_extension(device, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) return std::nullopt;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 memory{};
    memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    memory.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(device, &memory);
    GpuMemoryBudget out;
    for (std::uint32_t i = 0; i < memory.memoryProperties.memoryHeapCount; ++i) {
        if (!(memory.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        // Unlike the size query above, this one sums: budgets of 6 GiB and 1 GiB give 7 GiB.
        out.budget += budget.heapBudget[i];
        out.usage += budget.heapUsage[i];
    }
    if (out.budget == 0) return std::nullopt;
    return out;
}

std::optional<SystemMemory> system_memory() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // sysinfo counts in blocks of mem_unit bytes: 4,194,304 blocks of 4096 bytes are 16 GiB. A
    // unit of 0 is read as 1, or both figures would become 0.
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    return SystemMemory{static_cast<std::uint64_t>(info.totalram) * unit,
                        (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit};
}

void give_back_free_heap() {
#if defined(__GLIBC__)
    // The argument 0 asks for no spare room to be kept at the top of the heap.
    malloc_trim(0);
#endif
}

}  // namespace kestrum::platform
