#include "app/project/project_folder.hpp"

#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/shell/local_time_offset.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "platform/file_write.hpp"
#include "platform/regular_file.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStlHeader = "kestrum Blender mod";
constexpr std::size_t kStlHeaderBytes = 80;
constexpr std::size_t kStlTriangleBytes = 50;
constexpr float kLeastNormalLength = 1e-30f;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f32(std::vector<std::uint8_t>& out, float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(out, bits);
}

Vertex unit_normal(const Triangle& t) {
    const Vertex& a = t.v[0];
    const Vertex& b = t.v[1];
    const Vertex& c = t.v[2];
    const Vertex e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vertex e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vertex n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A degenerate triangle gets the normal 0, 0, 0; a length that is no number divides by the least.
    const float divisor = (std::isnan(length) || length < kLeastNormalLength) ? kLeastNormalLength : length;
    return {n[0] / divisor, n[1] / divisor, n[2] / divisor};
}

std::expected<std::vector<std::uint8_t>, std::string> model_bytes(const ProjectFolderWrite& input) {
    if (input.mesh) return model_stl_bytes(*input.mesh);
    if (input.model_bytes) return *input.model_bytes;
    auto bytes = platform::read_regular_file(input.model_path, kStlFileLimitBytes);
    if (!bytes) return std::unexpected(platform::message(bytes.error()));
    return std::move(*bytes);
}

bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Puts the written temporary model and document in place, model first. When the document
// cannot follow, the earlier model goes back. A kill between the two steps leaves the new
// model beside the earlier document; the reader then takes the model the document carries
// itself, so the pair a project opens with is always the document's.
std::expected<void, std::string> install_pair(const fs::path& model, const fs::path& model_tmp,
                                              const fs::path& document, const fs::path& document_tmp,
                                              const platform::FileSteps& steps) {
    bool exchanged = false;
    if (is_plain_file(model)) {
        auto swap = steps.exchange(model_tmp, model);
        if (!swap) return std::unexpected(swap.error());
        exchanged = *swap;
    }
    if (!exchanged) {
        if (auto moved = steps.rename(model_tmp, model); !moved) return moved;
    }
    auto placed = steps.rename(document_tmp, document);
    if (!placed) {
        // Undo the model's step; a failure here leaves nothing better to do than report the first error.
        if (exchanged) {
            (void)steps.exchange(model_tmp, model);
        } else {
            (void)steps.rename(model, model_tmp);
        }
        return placed;
    }
    // After a swap the temporary name holds the earlier model, which nothing refers to any more.
    if (exchanged) platform::remove_if_present(model_tmp);
    return {};
}

// Both files under their temporary names, then in place. A failed save removes what it left
// under the temporary names, so a full disk gets its room back.
std::expected<void, std::string> write_pair(const fs::path& model_file, std::span<const std::uint8_t> model,
                                            const fs::path& document_file, std::string_view text,
                                            const platform::FileSteps& steps) {
    const fs::path model_tmp = platform::temporary_path_for(model_file);
    const fs::path document_tmp = platform::temporary_path_for(document_file);
    auto done = steps.write_synced(model_tmp, model);
    if (done) done = steps.write_synced(document_tmp, platform::text_bytes(text));
    if (done) done = install_pair(model_file, model_tmp, document_file, document_tmp, steps);
    if (!done) {
        platform::remove_if_present(model_tmp);
        platform::remove_if_present(document_tmp);
    }
    return done;
}

}  // namespace

std::vector<std::uint8_t> model_stl_bytes(const TriangleMesh& mesh) {
    std::vector<std::uint8_t> out(kStlHeaderBytes, 0);
    out.reserve(kStlHeaderBytes + 4 + kStlTriangleBytes * mesh.triangles.size());
    std::memcpy(out.data(), kStlHeader.data(), kStlHeader.size());
    put_u32(out, static_cast<std::uint32_t>(mesh.triangles.size()));
    for (const Triangle& t : mesh.triangles) {
        for (const float c : unit_normal(t)) put_f32(out, c);
        for (const Vertex& v : t.v)
            for (const float c : v) put_f32(out, c);
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string model_file_name(const fs::path& model_path) {
    const std::string name = model_path.filename().string();
    return name.empty() ? std::string("model.stl") : utf8_lossy(name);
}

std::string utc_time_stamp_at(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    const std::int64_t seconds =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const CivilTime t = civil_time_of(seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string utc_time_stamp() { return utc_time_stamp_at(std::chrono::system_clock::now()); }

void take_scene_model(ProjectFolderWrite& input, const SceneSource& source) {
    input.model_path = source.path;
    input.mesh = source.shared_mesh.get();
    input.model_bytes = source.file_bytes;
    input.model_scale = source.scale;
}

std::expected<void, std::string> write_project_files(const Settings& settings, ProjectFolderWrite input,
                                                     const platform::FileSteps& steps) {
    // The source is read before anything is written: it may be this folder's own model.stl.
    auto model = model_bytes(input);
    if (!model) return std::unexpected(model.error());
    std::error_code ec;
    fs::create_directories(input.folder, ec);
    if (ec) return std::unexpected(ec.message());
    // Another program saving into this folder goes first, so that one save wins whole.
    const auto lock = input.lock(input.folder);
    if (!lock) return std::unexpected(lock.error());

    ProjectDocumentParts parts;
    parts.saved = utc_time_stamp();
    parts.model_name = model_file_name(input.model_path);
    parts.model_base64 = encode_base64(*model);
    parts.project_name = std::move(input.project_name);
    parts.model_scale = input.model_scale;
    parts.results = std::move(input.results);
    parts.wheels = std::move(input.wheels);
    parts.view_state = std::move(input.view_state);
    std::string text;
    write_json_value(project_document_json(settings, std::move(parts)), text);
    return write_pair(input.folder / "model.stl", *model, input.folder / "project.wtproj", text, steps);
}

}  // namespace kestrum
