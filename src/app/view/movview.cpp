/*
 * Prepares and runs the GPU posing of an animation's moving parts. update_moving_parts_view turns
 * the part ranges into spans, copies their triangles into a base buffer in view coordinates and
 * builds the compute pipeline. Then update_moving_parts_display, called per frame, writes posted
 * pieces, converts each pose matrix to view coordinates and dispatches the pass over the model's
 * vertex buffer. Both halves rely on one order: the k-th span, the k-th matrix and the k-th
 * stretch of base positions belong together. The pass only reads the base, so each pose starts
 * from the rest position and rounding errors do not build up over frames.
 */
#include "app/view/movview.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "app/view/moving_pose_wgsl.hpp"
#include "core/fatal_error.hpp"
#include "gpu/pipeline_cache_store.hpp"

namespace kestrum {
namespace {

// Three corners of three coordinates; the base carries no normals.
constexpr std::size_t kBaseFloatsPerTriangle = 9;
// 18 floats of 4 bytes, as in ViewPiece: twice the 36 bytes of a base triangle.
constexpr std::uint64_t kDisplayBytesPerTriangle = 72;
// The default WebGPU limit on workgroups in one dimension; more groups need a second dimension.
constexpr std::uint32_t kSingleRowGroups = 65535;
constexpr std::uint32_t kRowGroups = 32768;

// The triangles of the spans in order, as indices into the model.
std::vector<std::uint32_t> listed_triangles(std::span<const MovingSpan> spans) {
    // A triangle covered by two spans is listed twice, once for each, which keeps the running
    // bases of moving_spans valid.
    std::vector<std::uint32_t> listed;
    for (const MovingSpan& span : spans)
        for (std::uint32_t k = 0; k < span.count; ++k) listed.push_back(span.first + k);
    return listed;
}

// Handles the stretch [begin, end) of the list and appends to `out`, so that workers can fill
// separate vectors and share nothing but read-only input.
void base_positions_of(const TriangleMesh& model, std::span<const std::uint32_t> listed, std::size_t begin,
                       std::size_t end, const std::array<std::array<double, 3>, 3>& axes,
                       const std::array<double, 3>& centre, double scale, std::vector<float>& out) {
    out.reserve((end - begin) * kBaseFloatsPerTriangle);
    for (std::size_t t = begin; t < end; ++t) {
        // The model index is checked by at(), which throws when it lies outside; the index into
        // `listed` is not checked, so `end` must not exceed the list's size.
        const Triangle& triangle = model.triangles.at(listed[t]);
        for (const auto& v : triangle.v) {
            // The centre is subtracted in double before rotating and scaling, and only the
            // finished coordinate is narrowed, so a model far from its origin keeps its detail in
            // the float.
            const std::array<double, 3> d{double{v[0]} - centre[0], double{v[1]} - centre[1],
                                          double{v[2]} - centre[2]};
            for (const auto& row : axes)
                out.push_back(static_cast<float>(scale * (row[0] * d[0] + row[1] * d[1] + row[2] * d[2])));
        }
    }
}

// The layout is kept beside the pipeline because dispatch_pose needs it again for every bind group
// it makes.
struct PosePipeline {
    gpu::BindGroupLayout layout;
    gpu::ComputePipeline pipeline;
};

PosePipeline create_pose_pipeline(const gpu::Device& device) {
    PosePipeline p;
    const gpu::ShaderModule module = device.create_shader_module({"UI moving pose", std::string(kMovingPoseText)});
    // Binding 0 holds the span records, 1 the base positions, 2 the model vertices (the one
    // writable buffer) and 3 the info block. dispatch_pose has to fill the same numbers with
    // matching buffers.
    p.layout = device.create_bind_group_layout(
        {"UI moving pose",
         {gpu::buffer_entry(0, gpu::ShaderStage::COMPUTE, gpu::BufferBindingType::ReadOnlyStorage),
          gpu::buffer_entry(1, gpu::ShaderStage::COMPUTE, gpu::BufferBindingType::ReadOnlyStorage),
          gpu::buffer_entry(2, gpu::ShaderStage::COMPUTE, gpu::BufferBindingType::Storage),
          gpu::buffer_entry(3, gpu::ShaderStage::COMPUTE, gpu::BufferBindingType::Uniform)}});
    gpu::ComputePipelineDescriptor d;
    d.label = "UI moving pose";
    d.layout = device.create_pipeline_layout({"UI moving pose", {p.layout}});
    d.module = module;
    d.entry_point = "main";
    d.cache = gpu::pipeline_cache_for_device(device);
    p.pipeline = device.create_compute_pipeline(d);
    return p;
}

// The 64-byte span records of the frame: first, count, base, start, then the three rows.
std::vector<std::byte> span_records(const MovingView& view, std::span<const PoseMatrix> matrices) {
    // Without spans one zeroed record remains, because a storage buffer binding cannot be empty.
    std::vector<std::byte> bytes(std::max<std::size_t>(view.spans.size(), 1) * kMovingSpanBytes);
    // Running triangle count over the spans: counts of 4 and 3 give starts 0 and 4, and the 7 in
    // total is what the dispatch is sized for.
    std::uint32_t start = 0;
    for (std::size_t k = 0; k < view.spans.size(); ++k) {
        const MovingSpan& span = view.spans[k];
        const std::array<std::uint32_t, 4> head{span.first, span.count, span.base, start};
        const std::array<float, 12> rows = view_pose_matrix(view, matrices[k]);
        // The head fills bytes 0 to 15 and the twelve floats bytes 16 to 63, so the record has no
        // gap. A change to this layout has to be made in the shader too.
        std::byte* record = bytes.data() + k * kMovingSpanBytes;
        std::memcpy(record, head.data(), sizeof(head));
        std::memcpy(record + sizeof(head), rows.data(), sizeof(rows));
        start += span.count;
    }
    return bytes;
}

// The spans lie within the display model and there is one matrix a span.
bool spans_match(const MovingView& view, std::uint64_t model_triangles, std::size_t matrix_count) {
    // Checked before any record is built, since span_records indexes the matrices by span number
    // without a check of its own.
    if (matrix_count != view.spans.size()) return false;
    // The sum is formed in 64 bits; in 32 bits a large first and count could wrap to a small
    // number and pass.
    return std::all_of(view.spans.begin(), view.spans.end(), [&](const MovingSpan& span) {
        return std::uint64_t{span.first} + span.count <= model_triangles;
    });
}

void dispatch_pose(const ModelView& model, const MovingView& view, std::span<const PoseMatrix> matrices) {
    const gpu::Device& device = model.device;
    const std::vector<std::byte> records = span_records(view, matrices);
    const gpu::Buffer spans = device.create_buffer(
        {"UI moving spans", records.size(), gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST});
    model.queue.write_buffer(spans, 0, std::span<const std::byte>(records));
    // The two zeros fill the block up to kMovingInfoBytes. The shader gets the exact triangle
    // total here because the dispatch is rounded up to whole workgroups.
    const std::array<std::uint32_t, 4> info{static_cast<std::uint32_t>(view.spans.size()), view.total, 0, 0};
    const gpu::Buffer info_buffer = device.create_buffer(
        {"UI moving info", kMovingInfoBytes, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    model.queue.write_buffer(info_buffer, 0, std::span<const std::uint32_t>(info));
    const gpu::BindGroup group = device.create_bind_group(
        {"UI moving pose",
         view.layout,
         {gpu::buffer_entry(0, spans), gpu::buffer_entry(1, view.base), gpu::buffer_entry(2, model.model_vertices),
          gpu::buffer_entry(3, info_buffer)}});
    gpu::CommandEncoder encoder = device.create_command_encoder({"UI moving pose"});
    {
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass();
        pass.set_pipeline(view.pipeline);
        pass.set_bind_group(0, group);
        const auto groups = moving_pose_dispatch(view.total);
        pass.dispatch_workgroups(groups[0], groups[1], groups[2]);
        pass.end();
    }
    model.queue.submit(encoder.finish());
}

}  // namespace

std::expected<std::vector<MovingSpan>, std::string> moving_spans(std::span<const PartTriangleRange> ranges,
                                                                 std::uint64_t triangle_count) {
    std::vector<MovingSpan> spans;
    // Counts the triangles of the ranges so far: [10, 14) and [20, 23) become the spans {10, 4, 0}
    // and {20, 3, 4}. An empty range gives a span of count 0, so spans and matrices still pair up
    // by position.
    std::uint64_t base = 0;
    for (const PartTriangleRange& range : ranges) {
        if (range.last > triangle_count || range.first > range.last)
            return std::unexpected(std::string("moving range outside the model"));
        const std::uint64_t count = range.last - range.first;
        spans.push_back({static_cast<std::uint32_t>(range.first), static_cast<std::uint32_t>(count),
                         static_cast<std::uint32_t>(base)});
        base += count;
    }
    return spans;
}

std::expected<std::vector<float>, std::string> moving_base_positions(
    const TriangleMesh& model, std::span<const MovingSpan> spans, const std::array<std::array<double, 3>, 3>& axes,
    const std::array<double, 3>& centre, double scale, std::size_t worker_limit) {
    const std::vector<std::uint32_t> listed = listed_triangles(spans);
    try {
        // Each worker returns its own chunk, and the chunks are joined in the order they are
        // returned. That order has to be the list's order, or the bases in the spans would point
        // at other parts' triangles.
        auto chunks = par_run_chunks_with(worker_limit, listed.size(), [&](std::size_t begin, std::size_t end) {
            std::vector<float> chunk;
            base_positions_of(model, listed, begin, end, axes, centre, scale, chunk);
            return chunk;
        });
        std::vector<float> positions;
        positions.reserve(listed.size() * kBaseFloatsPerTriangle);
        for (const auto& chunk : chunks) positions.insert(positions.end(), chunk.begin(), chunk.end());
        return positions;
    } catch (const FatalError&) {
        return std::unexpected(std::string(par_worker_panicked));
    } catch (const std::out_of_range&) {
        return std::unexpected(std::string("moving range outside the model"));
    }
}

std::optional<std::string> moving_base_binding_error(std::uint64_t bytes, std::uint64_t binding_limit) {
    // Zero is tested first because bytes - 1 would wrap. A size equal to the limit still passes:
    // with a limit of 128 MiB, 3,728,270 triangles (134,217,720 bytes) fit and one more does not.
    if (bytes == 0 || bytes - 1 < binding_limit) return std::nullopt;
    return fmt::format("base vertices {} MB over the binding limit", bytes >> 20);
}

std::expected<MovingView, std::string> update_moving_parts_view(const gpu::Device& device, const gpu::Queue& queue,
                                                                const TriangleMesh& model, double unit_scale,
                                                                SignedAxis up, SignedAxis front, double view_scale,
                                                                std::span<const PartTriangleRange> ranges) {
    const auto started = std::chrono::steady_clock::now();
    // Gives the signed axis rows for the chosen up and front directions; the base positions and
    // view_pose_matrix must both use these same rows.
    const auto placement = place_model(model.min, model.max, unit_scale, up, front);
    if (!placement) return std::unexpected(std::string(message(placement.error())));

    MovingView view;
    for (int r = 0; r < 3; ++r)
        for (int a = 0; a < 3; ++a) view.axes[r][a] = placement->axes[r][a];
    // The middle of the model's bounding box. It is stored in the view because view_pose_matrix
    // has to undo exactly this shift.
    for (int a = 0; a < 3; ++a) view.centre[a] = (double{model.min[a]} + double{model.max[a]}) * 0.5;
    view.scale = view_scale;
    view.unit_scale = unit_scale;

    auto spans = moving_spans(ranges, model.triangles.size());
    if (!spans) return std::unexpected(spans.error());
    view.spans = std::move(*spans);
    auto positions = moving_base_positions(model, view.spans, view.axes, view.centre, view.scale);
    if (!positions) return std::unexpected(positions.error());
    view.total = static_cast<std::uint32_t>(positions->size() / kBaseFloatsPerTriangle);

    const std::uint64_t bytes = positions->size() * sizeof(float);
    // The last step that can return an error; it comes before the first create_buffer call, so a
    // failed preparation leaves no GPU objects behind.
    if (auto error = moving_base_binding_error(bytes, device.limits().max_storage_buffer_binding_size))
        return std::unexpected(*error);

    // At least 16 bytes, so that a view with no moving triangles still has a buffer to bind; the
    // upload is then skipped.
    view.base = device.create_buffer({"UI moving base", std::max<std::uint64_t>(bytes, 16),
                                      gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST});
    if (bytes > 0) queue.write_buffer(view.base, 0, std::span<const float>(*positions));
    PosePipeline pose = create_pose_pipeline(device);
    view.layout = std::move(pose.layout);
    view.pipeline = std::move(pose.pipeline);

    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    fmt::print("Animation: moving parts on screen by matrices: {} triangles, base {} MB on the GPU in {:.0f} ms\n",
               view.total, bytes >> 20, ms);
    std::fflush(stdout);
    return view;
}

std::array<std::uint32_t, 3> moving_pose_dispatch(std::uint64_t total) {
    // Rounds up to whole workgroups and never returns zero: 65 triangles need 2 groups, and 0
    // triangles still give 1.
    const std::uint64_t groups = std::max<std::uint64_t>((total + kMovingPoseWorkgroup - 1) / kMovingPoseWorkgroup, 1);
    if (total <= std::uint64_t{kSingleRowGroups} * kMovingPoseWorkgroup)
        return {static_cast<std::uint32_t>(groups), 1, 1};
    // Above 4,194,240 triangles (65,535 × 64) the groups go into full rows. One triangle more
    // makes 65,536 groups, hence 32,768 × 2; in general the last row may hold groups with no
    // triangles left.
    return {kRowGroups, static_cast<std::uint32_t>((groups + kRowGroups - 1) / kRowGroups), 1};
}

std::array<float, 12> view_pose_matrix(const MovingView& view, const PoseMatrix& pose) {
    // A base position is b = s A (v - c), so v = c + Aᵀ b / s (A is a signed permutation).
    // The posed point in model units is R v + t / unit, which in view coordinates is
    // (A R Aᵀ) b + s A (R c - c + t / unit).
    const auto& A = view.axes;
    std::array<std::array<double, 3>, 3> R{};
    std::array<double, 3> t{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R[r][c] = pose[4 * r + c];
        t[r] = pose[4 * r + 3];
    }
    std::array<double, 3> shift{};
    for (int r = 0; r < 3; ++r) {
        double rc = 0.0;
        for (int c = 0; c < 3; ++c) rc += R[r][c] * view.centre[c];
        // Dividing by unit_scale takes metres to model units, so it must not be zero. With no
        // rotation, 0.5 m at 0.001 m per unit is a shift of 500 units, and a view scale of 2 makes
        // it 1000 in the last column.
        shift[r] = rc - view.centre[r] + t[r] / view.unit_scale;
    }
    std::array<float, 12> rows{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;  // (A R Aᵀ)_ij
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) sum += A[i][a] * R[a][b] * A[j][b];
            // The scale is absent from the linear part because it is already in the base
            // positions; only the translation column is multiplied by it.
            rows[4 * i + j] = static_cast<float>(sum);
        }
        double moved = 0.0;
        for (int a = 0; a < 3; ++a) moved += A[i][a] * shift[a];
        rows[4 * i + 3] = static_cast<float>(view.scale * moved);
    }
    return rows;
}

bool write_view_piece(const ModelView& model, const ViewPiece& piece) {
    if (!model.model_vertices) return false;
    const std::uint64_t bytes = piece.vertices.size() * sizeof(float);
    // Rounded down to whole vertices, so spare bytes at the end of the buffer do not count as
    // room.
    const std::uint64_t capacity = model.model_vertices.size() / kModelVertexBytes * kModelVertexBytes;
    // Dividing the capacity instead of multiplying `first` keeps a huge index from overflowing the
    // offset below. With 720 bytes, a one-triangle piece fits at 9 (648 + 72); at 10 only an empty
    // piece passes.
    if (piece.first > capacity / kDisplayBytesPerTriangle) return false;
    const std::uint64_t offset = piece.first * kDisplayBytesPerTriangle;
    if (offset + bytes > capacity) return false;
    if (bytes > 0) model.queue.write_buffer(model.model_vertices, offset, std::span<const float>(piece.vertices));
    return true;
}

void update_moving_parts_display(const ModelView& model, MovingPartsDisplay& display) {
    // The pieces go first, so where a piece and a span cover the same triangles the pose pass has
    // the last word. A piece that does not fit is skipped and the others are still written.
    if (auto pieces = std::exchange(display.pieces, std::nullopt))
        for (const ViewPiece& piece : *pieces) write_view_piece(model, piece);

    // Taken before the checks below, so matrices that arrive while there is no view or no vertex
    // buffer are dropped, not kept for a later frame.
    auto matrices = std::exchange(display.matrices, std::nullopt);
    if (!matrices || !display.view || !model.model_vertices) return;
    // Uses the model now in the buffer, which may have been replaced since the spans were made.
    const std::uint64_t model_triangles = model.model_vertex_count / 3;
    if (!spans_match(*display.view, model_triangles, matrices->size())) {
        fmt::print("Animation: moving parts not updated on screen (by matrices)\n");
        std::fflush(stdout);
        return;
    }
    dispatch_pose(model, *display.view, *matrices);
}

}  // namespace kestrum
