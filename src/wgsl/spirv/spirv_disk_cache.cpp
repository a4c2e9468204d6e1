/*
 * Keeps compiled SPIR-V in files that carry their own full key. store_disk_spirv builds an image
 * with file_image and renames it into place; load_disk_spirv reads it back and has parse_image
 * compare it with the expected key. Both take the file name from disk_spirv_path, a hash of the
 * key head and the GLSL, so keys with colliding hashes share one file and the comparison makes the
 * wrong one a miss. The chosen directory is shared state behind a lock, and an empty directory
 * turns loading and storing off.
 */
#include "wgsl/spirv/spirv_disk_cache.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/process_id.hpp"
#include "platform/private_files.hpp"
#include "platform/regular_file.hpp"
#include "wgsl/spirv/shaderc_compiler.hpp"

namespace kestrum::wgsl {

namespace {

constexpr char kMagic[8] = {'K', 'X', 'S', 'P', 'I', 'R', 'V', '1'};
constexpr uint32_t kSpirvMagic = 0x07230203;
// Far above the GLSL and SPIR-V of the largest kernel the program compiles.
constexpr uint64_t kEntryLimitBytes = 64u << 20;

std::mutex& directory_lock() {
    static std::mutex m;
    return m;
}

// No value means that nothing has been chosen yet, while an empty path is a choice: the cache is
// off. Callers hold directory_lock for as long as they use the reference.
std::optional<std::filesystem::path>& chosen_directory() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}

// FNV-1a in 64 bits. Passing an earlier hash as h continues it, so disk_spirv_path hashes the head
// and the GLSL as if they were one string.
uint64_t fnv1a(std::string_view bytes, uint64_t h = 0xcbf29ce484222325ull) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Everything besides the GLSL that decides the SPIR-V.
std::string key_head(Stage stage) {
    return fmt::format("{}|stage {}", spirv_compiler_fingerprint(), static_cast<int>(stage));
}

void put_u64(std::string& out, uint64_t v) {
    // The lowest byte goes first on any host, as Reader::u64 expects: 258 is written as 2, 1 and
    // six zeros.
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}

// Reads little-endian fields and byte runs from a file image, failing softly past its end.
struct Reader {
    std::string_view data;
    size_t at = 0;
    std::optional<uint64_t> u64() {
        if (data.size() - at < 8) return std::nullopt;
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= uint64_t{static_cast<unsigned char>(data[at + k])} << (8 * k);
        at += 8;
        return v;
    }
    std::optional<std::string_view> bytes(uint64_t n) {
        // at never passes the end, so the subtraction cannot wrap, whereas at + n could for a huge
        // n read from a file.
        if (data.size() - at < n) return std::nullopt;
        std::string_view v = data.substr(at, n);
        at += n;
        return v;
    }
};

// The order is magic, head, GLSL, words and checksum, with a length before each of the middle
// three; parse_image reads the same order. The words are stored in the host's byte order.
std::string file_image(const std::string& head, const std::string& glsl, const std::vector<uint32_t>& words) {
    std::string out(kMagic, sizeof kMagic);
    put_u64(out, head.size());
    out += head;
    put_u64(out, glsl.size());
    out += glsl;
    put_u64(out, words.size());
    out.append(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    // The argument is computed before put_u64 appends to out, so the checksum covers everything
    // but itself.
    put_u64(out, fnv1a(out));
    return out;
}

std::optional<std::vector<uint32_t>> parse_image(std::string_view image, const std::string& head, const std::string& glsl) {
    // The size test also keeps image.size() - 8 below from wrapping on a short file.
    if (image.size() < sizeof kMagic + 8 || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    const std::string_view body = image.substr(0, image.size() - 8);
    Reader tail{image, image.size() - 8};
    if (tail.u64() != fnv1a(body)) return std::nullopt;
    Reader r{body, sizeof kMagic};
    auto head_size = r.u64();
    if (!head_size || r.bytes(*head_size) != std::optional<std::string_view>(head)) return std::nullopt;
    auto glsl_size = r.u64();
    if (!glsl_size || r.bytes(*glsl_size) != std::optional<std::string_view>(glsl)) return std::nullopt;
    auto count = r.u64();
    // The cap comes before the multiplication by 4, which could otherwise wrap to a small size.
    // Zero is refused because words[0] is read below.
    if (!count || *count == 0 || *count > body.size() / 4) return std::nullopt;
    auto bytes = r.bytes(*count * 4);
    // The words must end exactly where the body does; extra bytes make the file a miss.
    if (!bytes || r.at != body.size()) return std::nullopt;
    std::vector<uint32_t> words(*count);
    std::memcpy(words.data(), bytes->data(), bytes->size());
    // Words written on a host of the other byte order would start with 0x03022307 and are a miss
    // here.
    if (words[0] != kSpirvMagic) return std::nullopt;
    return words;
}

}  // namespace

std::filesystem::path spirv_disk_cache_directory() {
    std::lock_guard g(directory_lock());
    if (!chosen_directory()) {
        // The environment is read only while nothing is chosen. The answer is then kept, even when
        // it is the empty path.
        const char* env = std::getenv("KESTRUM_SPIRV_CACHE_DIR");
        chosen_directory() = env ? std::filesystem::path(env) : std::filesystem::path();
    }
    return *chosen_directory();
}

void set_spirv_cache_directory(const std::filesystem::path& directory) {
    // A folder named by the environment (the test suite's shared cache) wins.
    if (std::getenv("KESTRUM_SPIRV_CACHE_DIR")) return;
    std::lock_guard g(directory_lock());
    chosen_directory() = directory;
}

std::filesystem::path disk_spirv_path(const std::filesystem::path& directory, const std::string& glsl, Stage stage) {
    return directory / fmt::format("{:016x}.spv", fnv1a(glsl, fnv1a(key_head(stage))));
}

std::optional<std::vector<uint32_t>> load_disk_spirv(const std::filesystem::path& dir, const std::string& glsl,
                                                     Stage stage) {
    if (dir.empty()) return std::nullopt;
    // Anything but a regular file within the bound is a miss, never a wait or a huge read.
    const auto bytes = platform::read_regular_file(disk_spirv_path(dir, glsl, stage), kEntryLimitBytes);
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::string_view image(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return parse_image(image, key_head(stage), glsl);
}

void store_disk_spirv(const std::filesystem::path& dir, const std::string& glsl, Stage stage,
                      const std::vector<uint32_t>& words) {
    if (dir.empty()) return;
    // With the process id, this number gives each store its own temporary file, even when threads
    // store the same key at once.
    static std::atomic<uint64_t> serial{0};
    std::error_code ec;
    // Made on first use, owner-only: the folder holds code the GPU runs.
    if (!platform::create_missing_folders(dir)) return;
    const auto path = disk_spirv_path(dir, glsl, stage);
    // The temporary file sits in the same folder, so the rename need not cross file systems.
    auto temp = path;
    temp += fmt::format(".{}.{}.tmp", platform::current_process_id(), serial++);
    {
        // The enclosing scope closes the stream before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        const std::string image = file_image(key_head(stage), glsl, words);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
        // Flushing brings out write errors such as a full disk while the file still has its
        // temporary name. It is closed first because some systems do not remove an open file.
        if (!out.flush()) {
            out.close();
            std::filesystem::remove(temp, ec);
            return;
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace kestrum::wgsl
