// A window's surface under a real (or virtual) X server: formats, configuration,
// many frames, and a resize.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "gpu/gpu.hpp"
#include "platform/window.hpp"

namespace kestrum::test {
namespace {

using gpu::ErrorFilter;
using gpu::SurfaceStatus;
using gpu::TextureFormat;

// Fixture that builds the chain from window to device anew for each test, so no configuration,
// error scope or acquired texture carries over from one test to the next. The surface is left
// unconfigured: a test takes configuration(), passes it to configure(), and then acquires, clears
// and presents a texture per frame.
class SurfaceTest : public ::testing::Test {
protected:
    // Each step needs the object made before it. A failed ASSERT returns from here at once, and
    // GoogleTest then skips the test body, so no test runs with a half-built chain.
    void SetUp() override {
        auto made = platform::Window::create({"surface test", 320, 240, true, true});
        ASSERT_TRUE(made.has_value()) << made.error();
        window = *made;
        auto created = gpu::Instance::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        instance = *created;
        auto s = instance.create_surface(window);
        ASSERT_TRUE(s.has_value()) << s.error();
        surface = *s;
        gpu::RequestAdapterOptions options;
        // This is why the surface is made before the adapter: the request is limited to adapters
        // that can present to this window.
        options.compatible_surface = surface;
        auto a = instance.request_adapter(options);
        ASSERT_TRUE(a.has_value()) << "no adapter can present to the window";
        adapter = *a;
        auto d = adapter.request_device({"surface test"});
        ASSERT_TRUE(d.has_value()) << d.error();
        device = *d;
    }

    gpu::SurfaceConfiguration configuration() {
        const auto caps = surface.get_capabilities(adapter);
        gpu::SurfaceConfiguration c;
        // Rendering is required of every surface, but copying out is optional, so COPY_SRC is
        // added only where the surface offers it. Configuring with an unsupported usage would be a
        // validation error.
        c.usage = gpu::TextureUsage::RENDER_ATTACHMENT |
                  (caps.usages & gpu::TextureUsage::COPY_SRC ? gpu::TextureUsage::COPY_SRC : 0u);
        c.format = caps.formats.front();
        // The size is read from the framebuffer, not taken from the 320 × 240 asked for in SetUp,
        // because the window system may give the window another size in pixels.
        const auto size = window.framebuffer_size();
        c.width = size.width;
        c.height = size.height;
        c.present_mode = gpu::PresentMode::AutoNoVsync;
        return c;
    }

    // Configures as the application does: validation errors are retried while the
    // window system catches up with a resize.
    bool configure(const gpu::SurfaceConfiguration& c) {
        // Twenty attempts with 5 ms sleeps bound the wait at about 100 ms plus the calls
        // themselves; after that the caller gets false.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Each attempt has its own scope, so an error from a failed attempt is taken out here
            // and can't reach a scope the test opens later.
            device.push_error_scope(ErrorFilter::Validation);
            surface.configure(device, c);
            if (!device.pop_error_scope()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            platform::Window::poll_events();
        }
        return false;
    }

    // The pass holds no draw calls: the Clear load operation alone fills the texture, and Store
    // keeps the result. Green stays 0 and blue 1, so only red varies between callers.
    void clear(const gpu::Texture& texture, double red) {
        auto encoder = device.create_command_encoder();
        auto pass = encoder.begin_render_pass(
            {"frame", {gpu::RenderPassColorAttachment{texture.create_view(), std::nullopt, gpu::LoadOp::Clear,
                                                      gpu::StoreOp::Store, {red, 0.0, 1.0, 1.0}}}});
        pass.end();
        device.queue().submit(encoder.finish());
    }

    // Members are destroyed in reverse order, so the device goes first and the window last, after
    // the surface made from it.
    platform::Window window;
    gpu::Instance instance;
    gpu::Surface surface;
    gpu::Adapter adapter;
    gpu::Device device;
};

TEST_F(SurfaceTest, CapabilitiesListFormatsPresentModesAndUsages) {
    const auto caps = surface.get_capabilities(adapter);
    EXPECT_FALSE(caps.formats.empty());
    EXPECT_NE(std::find(caps.present_modes.begin(), caps.present_modes.end(), gpu::PresentMode::Fifo),
              caps.present_modes.end())
        << "every surface offers Fifo";
    EXPECT_FALSE(caps.alpha_modes.empty());
    EXPECT_TRUE(caps.usages & gpu::TextureUsage::RENDER_ATTACHMENT);
}

TEST_F(SurfaceTest, HundredFramesAreAcquiredDrawnAndPresented) {
    auto c = configuration();
    ASSERT_TRUE(configure(c));
    // One scope spans all the frames and is read once after the loop, so a validation error in any
    // frame fails the test.
    device.push_error_scope(ErrorFilter::Validation);
    for (int frame = 0; frame < 100; ++frame) {
        auto current = surface.get_current_texture();
        // Suboptimal still comes with a texture that can be drawn and presented, so it counts as
        // success here.
        ASSERT_TRUE(current.status == SurfaceStatus::Good || current.status == SurfaceStatus::Suboptimal)
            << "frame " << frame << ": " << gpu::status_name(current.status);
        EXPECT_EQ(current.texture.width(), c.width);
        clear(current.texture, frame / 100.0);
        surface.present();
        platform::Window::poll_events();
    }
    auto error = device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    // Waits for the submitted frames to finish on the GPU before the fixture tears the device
    // down.
    ASSERT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
}

TEST_F(SurfaceTest, TheDrawnImageCanBeCopiedOutBeforePresenting) {
    auto c = configuration();
    if (!(c.usage & gpu::TextureUsage::COPY_SRC)) GTEST_SKIP() << "this surface's textures cannot be copied";
    ASSERT_TRUE(configure(c));
    device.push_error_scope(ErrorFilter::Validation);
    auto current = surface.get_current_texture();
    ASSERT_TRUE(current.texture.valid());
    clear(current.texture, 1.0);
    // WebGPU wants the rows of a texture-to-buffer copy to start at multiples of 256 bytes. With
    // 4-byte pixels, 320 of them take 1280 bytes, exactly 5 × 256, while 321 would take 1284 and
    // be padded to 1536.
    const uint32_t pitch = gpu::padded_bytes_per_row(c.width, c.format);
    auto buffer = device.create_buffer({"frame", uint64_t{pitch} * c.height,
                                        gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    auto encoder = device.create_command_encoder();
    encoder.copy_texture_to_buffer({current.texture}, {buffer, {0, pitch, std::nullopt}}, {c.width, c.height, 1});
    // The copy has to be submitted before present(), which gives the texture up.
    device.queue().submit(encoder.finish());
    surface.present();
    bool mapped = false;
    // The callback writes to a local by reference; the waiting poll below completes the mapping
    // while that local is still alive.
    buffer.map_async(gpu::MapMode::Read, [&](auto r) { mapped = r.has_value(); });
    ASSERT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
    ASSERT_TRUE(mapped);
    uint8_t px[4];
    std::memcpy(px, buffer.get_mapped_range()->bytes().data(), 4);
    // The clear is uniform, so the first pixel stands for the image. Only the places of red and
    // blue depend on the format; 0.0 and 1.0 become 0 and 255 with or without sRGB encoding.
    const bool bgra = c.format == TextureFormat::Bgra8Unorm || c.format == TextureFormat::Bgra8UnormSrgb;
    EXPECT_EQ(px[bgra ? 2 : 0], 255) << "red";
    EXPECT_EQ(px[1], 0) << "green";
    EXPECT_EQ(px[bgra ? 0 : 2], 255) << "blue";
    buffer.unmap();
    auto error = device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
}

TEST_F(SurfaceTest, AResizedSurfaceReportsOutdatedUntilReconfigured) {
    auto c = configuration();
    ASSERT_TRUE(configure(c));
    const auto before = window.framebuffer_size();
    window.set_size(400, 300);
    // A resize may arrive later through events, so this polls for up to 200 × 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && window.framebuffer_size() == before; ++i) {
        platform::Window::poll_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto after = window.framebuffer_size();
    ASSERT_NE(after, before) << "the window system did not resize the window";

    // Acquiring before reconfiguring gives an old-sized texture (suboptimal) or
    // nothing (outdated).
    auto stale = surface.get_current_texture();
    EXPECT_TRUE(stale.status == SurfaceStatus::Outdated || stale.status == SurfaceStatus::Suboptimal)
        << gpu::status_name(stale.status);
    // Only a suboptimal result brings a texture; presenting it hands it back before the surface is
    // configured again.
    if (stale.texture) {
        clear(stale.texture, 0.0);
        surface.present();
    }

    c.width = after.width;
    c.height = after.height;
    ASSERT_TRUE(configure(c));
    device.push_error_scope(ErrorFilter::Validation);
    for (int frame = 0; frame < 3; ++frame) {
        auto current = surface.get_current_texture();
        ASSERT_TRUE(current.status == SurfaceStatus::Good || current.status == SurfaceStatus::Suboptimal)
            << gpu::status_name(current.status);
        EXPECT_EQ(current.texture.width(), after.width);
        EXPECT_EQ(current.texture.height(), after.height);
        clear(current.texture, 0.5);
        surface.present();
    }
    auto error = device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
}

TEST_F(SurfaceTest, BadConfigurationsAndPresentsAreValidationErrors) {
    const auto good = configuration();
    struct Case {
        const char* name;
        gpu::SurfaceConfiguration config;
        const char* expected;
    };
    // Copies the good configuration and applies one change, so each case can be refused for that
    // change alone.
    auto with = [&](auto change) {
        auto c = good;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"depth format", with([](auto& c) { c.format = TextureFormat::Depth32Float; }), "format"},
        {"zero width", with([](auto& c) { c.width = 0; }), "size"},
        {"storage usage", with([](auto& c) { c.usage |= gpu::TextureUsage::STORAGE_BINDING; }), "usage"},
        {"no frame latency", with([](auto& c) { c.desired_maximum_frame_latency = 0; }), "latency"},
    };
    for (const auto& c : cases) {
        device.push_error_scope(ErrorFilter::Validation);
        surface.configure(device, c.config);
        auto error = device.pop_error_scope();
        // Fatal, since the next line reads the error's message.
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_NE(error->message.find(c.expected), std::string::npos) << c.name << ": " << error->message;
        EXPECT_EQ(surface.get_current_texture().status, SurfaceStatus::Outdated) << c.name << ": left unconfigured";
    }
    // With a valid configuration in place, the error expected from present() can come only from
    // the missing texture.
    ASSERT_TRUE(configure(good));
    device.push_error_scope(ErrorFilter::Validation);
    surface.present();
    auto error = device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("without an acquired"), std::string::npos) << error->message;

    // A presented texture is gone: drawing into it again is refused.
    auto current = surface.get_current_texture();
    ASSERT_TRUE(current.texture.valid());
    // The view is made while the texture is still current, so the later error concerns its use
    // after presenting, not its creation.
    auto view = current.texture.create_view();
    clear(current.texture, 0.0);
    surface.present();
    // Opened after the valid clear and present, and kept open through submit, so it catches the
    // refusal whether recording, finishing or submitting raises it.
    device.push_error_scope(ErrorFilter::Validation);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass(
        {"late", {gpu::RenderPassColorAttachment{view, std::nullopt, gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}});
    pass.end();
    device.queue().submit(encoder.finish());
    error = device.pop_error_scope();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("no longer valid"), std::string::npos) << error->message;
}

}  // namespace
}  // namespace kestrum::test
