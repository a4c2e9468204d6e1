/*
 * Builds the GPU objects a single-grid model steps with: cell lists and bit masks as buffers,
 * compute pipelines, and the bind groups that tie them to the model's buffers.
 * create_model_kernel_set decides which of them a run gets. Both family builders take the same
 * path: they sort cells into lists from the mask, upload them, queue pipeline descriptors in a
 * PipelineBatch, make the batch, and bind last. The order matters because the bind groups need the
 * finished pipelines as well as the family's own buffers. Counts stored beside the lists come from
 * the same data and must change with them.
 */
#include "lbm/d3q19_model_families.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "gpu/pipeline_batch.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "gpu/readback.hpp"

namespace kestrum {

namespace {

std::array<gpu::BindGroup, 2> pair_of(const gpu::Device& device, const gpu::ComputePipeline& pipeline,
                                      std::span<const std::uint32_t> bindings, const ModelBufferSet& buffers) {
    return create_model_bind_group_pair(device, pipeline, bindings, buffers);
}

// LN_REST_PLAIN of the plain rest pipelines.
constexpr double kPlainFloorRest = 1.0;
constexpr double kPlainSymmetryRest = 2.0;

// The pass over `cells` with the two pipelines, or one with neither list nor pipelines.
ListedRestPass listed_rest_pass(const gpu::Device& device, const gpu::Queue& queue, const LeanBindingInputs& lean,
                                std::string_view label, std::span<const std::uint32_t> cells,
                                const auto& make_pipelines) {
    // An empty list returns before make_pipelines is called, so the callback may rely on pipelines
    // that exist only when there are cells. The count stays 0 and tells the caller that there is
    // nothing to dispatch.
    ListedRestPass pass;
    pass.count = static_cast<std::uint32_t>(cells.size());
    if (cells.empty()) return pass;
    pass.list = create_words_buffer(device, queue, label, counted_list(cells), gpu::BufferUsage::STORAGE);
    std::tie(pass.pipeline, pass.quiet) = make_pipelines();
    // Built once, from the output pipeline and the list; the quiet pipeline gets no groups of its
    // own and runs with these.
    pass.groups = rebuild_model_bindings(device, lean, pass.pipeline, pass.list);
    return pass;
}

using gpu::PipelineBatch;

// The plain rest pipeline of one kind and its quiet form, asked for when the kind has cells: the
// index of the first; the quiet one follows it.
std::optional<std::size_t> want_plain_rest(PipelineBatch& batch, const gpu::Device& device,
                                           const gpu::ShaderModule& module, double kind,
                                           std::span<const std::uint32_t> cells) {
    if (cells.empty()) return std::nullopt;
    const std::size_t first =
        batch.want(lean_pipeline_descriptor(device, module, "lean_rest", false, {{"LN_REST_PLAIN", kind}}));
    // Must be queued directly after the first one, with nothing in between, because only the first
    // index is returned and plain_rest_pass takes the quiet pipeline from made[*first + 1].
    batch.want(lean_pipeline_descriptor(device, module, "lean_rest", false, {{"LN_REST_PLAIN", kind}, {"LN_OUTPUT", 0.0}}));
    return first;
}

ListedRestPass plain_rest_pass(const gpu::Device& device, const gpu::Queue& queue, const LeanBindingInputs& lean,
                               std::string_view label, std::span<const std::uint32_t> cells,
                               const std::vector<gpu::ComputePipeline>& made, std::optional<std::size_t> first) {
    // Dereferencing first is sound only because listed_rest_pass skips this callback for an empty
    // list, the same condition under which want_plain_rest returned nullopt. Both must therefore
    // be given the same cells.
    return listed_rest_pass(device, queue, lean, label, cells, [&] { return std::pair{made[*first], made[*first + 1]}; });
}

}  // namespace

gpu::Buffer create_moving_parts_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                       std::span<const std::uint32_t> table) {
    // A named vector, so that the span chosen below still points at live storage during the
    // upload. The zero table keeps the uniform at its full 132 words, and the passes can bind it
    // whether or not anything moves.
    const std::vector<std::uint32_t> none(kWallVelocityTableWords, 0u);
    return create_words_buffer(device, queue, label, table.empty() ? std::span<const std::uint32_t>(none) : table,
                               gpu::BufferUsage::UNIFORM);
}

gpu::ComputePipelineDescriptor lean_pipeline_descriptor(const gpu::Device& device, const gpu::ShaderModule& module,
                                                       std::string_view entry_point, bool moving_parts,
                                                       std::vector<gpu::ConstantEntry> constants) {
    gpu::ComputePipelineDescriptor descriptor = gpu::cached_pipeline_descriptor(device, module, entry_point);
    // Replaces the whole constant list, so LEAN_MOVING has to be added afterwards. Without moving
    // parts it is not set at all, and the shader's own default applies.
    descriptor.constants = std::move(constants);
    if (moving_parts) descriptor.constants.push_back({"LEAN_MOVING", 1.0});
    return descriptor;
}

// For a single pipeline outside a batch; the family builders queue the descriptor in a
// PipelineBatch instead and get their pipelines from make().
gpu::ComputePipeline create_lean_pipeline(const gpu::Device& device, const gpu::ShaderModule& module,
                                          std::string_view entry_point, bool moving_parts,
                                          std::vector<gpu::ConstantEntry> constants) {
    return device.create_compute_pipeline(
        lean_pipeline_descriptor(device, module, entry_point, moving_parts, std::move(constants)));
}

GhostLayer create_ghost_layer(const gpu::Device& device, const gpu::ShaderModule& module, GridDims dims,
                              const ModelBufferSet& buffers) {
    GhostLayer layer;
    layer.pipeline = gpu::create_compute_pipeline_cached(device, module, "ghost_init");
    // The ghost layer has one bind group, not a pair for the two step parities as the stepping
    // passes have.
    layer.group = create_model_bind_group(device, layer.pipeline, model_pass_entries(kGhostInitBindings, buffers, 0));
    layer.ghost_cells = ghost_cell_count(dims);
    return layer;
}

// Reads posts, moving and bulk_bits from the family, so those three must be created before the
// call. The values are given by position and have to keep the order of LeanBindingInputs.
LeanBindingInputs fast_lean_binding_inputs(const ModelBufferSet& buffers, const FastLeanFamily& family) {
    const auto& at = buffers.by_binding;
    return {{at[ModelBinding::populations], at[ModelBinding::populations_b], at[ModelBinding::populations_c]},
            at[ModelBinding::flow],
            at[ModelBinding::model_mask],
            at[ModelBinding::model_impulse],
            at[ModelBinding::amr_skip],
            buffers.field_buffers,
            at[ModelBinding::model_links],
            family.posts,
            family.moving,
            family.bulk_bits};
}

FastLeanFamily create_fast_lean_family(const gpu::Device& device, const gpu::Queue& queue,
                                       const gpu::ShaderModule& module, const FamilyInputs& in,
                                       const ModelBufferSet& buffers) {
    using namespace gpu::BufferUsage;
    FastLeanFamily family;
    // The rest lists are made first and then split by what a cell needs: linked, floor, symmetry,
    // edge, border and snapped cells each get a list, so that most passes can run a pipeline
    // specialised for their kind.
    const RestLists lists = fast_lean_rest_lists(in.dims, in.mask, {true, in.symmetry, in.floor, true}, in.window);
    const FastLeanRestSplit split = split_fast_lean_rest(in.dims, in.mask, lists);
    family.rest_count = static_cast<std::uint32_t>(split.linked.size());
    // A total over three separate passes: 100 floor, 20 symmetry and 5 edge cells give 125. Each
    // pass also keeps its own count in its ListedRestPass.
    family.plain_rest_count = static_cast<std::uint32_t>(split.floor.size() + split.symmetry.size() + split.edge.size());
    family.border_rest_count = static_cast<std::uint32_t>(split.border.size());
    family.snap_count = static_cast<std::uint32_t>(split.snapped.size());
    // Without a window the mask stays as built for the whole run, so the link list can carry what the
    // link pipeline would read of it for every direction.
    const bool link_bits = !in.window;
    // The list has two formats, chosen by link_bits: entries that carry link information, or a
    // plain counted list. LN_LINK_BITS below is set from the same flag, so the shader reads the
    // format that was written; change one only with the other.
    family.rest_list = create_words_buffer(
        device, queue, "Fast lean rest list",
        link_bits ? link_rest_entries(in.dims, in.mask, split.linked, in.symmetry) : counted_list(split.linked), STORAGE);
    family.border_rest_list =
        create_words_buffer(device, queue, "Fast lean border rest list", counted_list(split.border), STORAGE);
    family.snap_list = create_words_buffer(device, queue, "Fast lean snapshot list", counted_list(split.snapped), STORAGE);
    family.bulk_bits =
        create_words_buffer(device, queue, "Fast lean bulk bits", fast_lean_bulk_bits(in.dims, in.mask, in.window),
                            STORAGE);

    PipelineBatch batch(device);
    // Only queues the descriptor and returns its index in the batch. The pipeline itself exists
    // after batch.make(), which is why the indices are kept until then.
    const auto lean_pipeline = [&](std::string_view entry_point, bool moving_parts,
                                   std::vector<gpu::ConstantEntry> constants = {}) {
        return batch.want(lean_pipeline_descriptor(device, module, entry_point, moving_parts, std::move(constants)));
    };
    const std::size_t bulk = lean_pipeline("lean_bulk", false);
    const std::size_t rest = lean_pipeline("lean_rest", in.moving_parts);
    const gpu::ConstantEntry known_links{"LN_LINK_BITS", link_bits ? 1.0 : 0.0};
    // The LN_REST_LINKS variants serve the linked cells alone; the general rest pipeline above
    // still handles the border and edge lists.
    const std::size_t link_rest = lean_pipeline("lean_rest", in.moving_parts, {{"LN_REST_LINKS", 1.0}, known_links});
    const std::size_t link_rest_quiet =
        lean_pipeline("lean_rest", in.moving_parts, {{"LN_REST_LINKS", 1.0}, known_links, {"LN_OUTPUT", 0.0}});
    // Without a window the bulk bits are exactly the cells lean_bulk collides.
    const double exact_bits = in.window ? 0.0 : 1.0;
    // Only this quiet form is given LN_EXACT_BITS, as 1 without a window and 0 with one. The
    // output form queued above keeps the shader's default.
    const std::size_t bulk_quiet = lean_pipeline("lean_bulk", false, {{"LN_OUTPUT", 0.0}, {"LN_EXACT_BITS", exact_bits}});
    const std::size_t rest_quiet = lean_pipeline("lean_rest", in.moving_parts, {{"LN_OUTPUT", 0.0}});
    const std::size_t snapshot = lean_pipeline("lean_snap", false);
    // Yields nullopt for a kind without cells, in which case nothing is compiled for it.
    const auto floor = want_plain_rest(batch, device, module, kPlainFloorRest, split.floor);
    const auto symmetry = want_plain_rest(batch, device, module, kPlainSymmetryRest, split.symmetry);
    const std::vector<gpu::ComputePipeline> made = batch.make();
    family.bulk = made[bulk];
    family.rest = made[rest];
    family.link_rest = made[link_rest];
    family.link_rest_quiet = made[link_rest_quiet];
    family.bulk_quiet = made[bulk_quiet];
    family.rest_quiet = made[rest_quiet];
    family.snap = made[snapshot];
    family.posts = create_sized_buffer(device, "Fast lean boundary posts", 76 * in.boundary_records, STORAGE);
    // Has to exist, like posts and bulk_bits, before the binding inputs are gathered below,
    // because those are read from the family at that moment.
    family.moving = create_moving_parts_buffer(device, queue, "Fast lean moving parts", in.wall_velocity_words);

    const LeanBindingInputs lean = fast_lean_binding_inputs(buffers, family);
    family.bulk_groups = rebuild_model_bindings(device, lean, family.bulk, std::nullopt);
    // Despite their name, rest_groups belong to link_rest and the linked list. The general rest
    // pipeline has its groups in border_rest_groups, bound to the border list, so a dispatch has
    // to pair them accordingly.
    family.rest_groups = rebuild_model_bindings(device, lean, family.link_rest, family.rest_list);
    family.border_rest_groups = rebuild_model_bindings(device, lean, family.rest, family.border_rest_list);
    family.floor_rest = plain_rest_pass(device, queue, lean, "Fast lean floor rest list", split.floor, made, floor);
    family.symmetry_rest =
        plain_rest_pass(device, queue, lean, "Fast lean symmetry rest list", split.symmetry, made, symmetry);
    // Reuses the general rest pipelines instead of compiling new ones, so it must come after
    // family.rest and family.rest_quiet have been assigned. Only the list and the bind groups are
    // its own.
    family.edge_rest = listed_rest_pass(device, queue, lean, "Fast lean edge rest list", split.edge,
                                        [&] { return std::pair{family.rest, family.rest_quiet}; });
    // Works on a copy, because the snapshot pass puts its own list at the rest-list binding, and
    // that must not reach the set the caller goes on using.
    ModelBufferSet snap = buffers;
    snap.by_binding[ModelBinding::lean_rest_list] = family.snap_list;
    snap.by_binding[ModelBinding::lean_post] = family.posts;
    const gpu::BindGroup snap_group =
        create_model_bind_group(device, family.snap, model_pass_entries(kLeanSnapBindings, snap, 0));
    // The snapshot binds the same buffers for both parities. The group is stored twice so that it
    // can be indexed by parity like the others.
    family.snap_groups = {snap_group, snap_group};
    return family;
}

ModelBufferSet mid_base_buffer_set(const ModelBufferSet& buffers, const MidBaseFamily& family) {
    // Starts from a copy of the model's set and fills in five bindings from the family, so posts,
    // wall_list, bulk_rest, border_list and moving must all exist by then. bulk_rest goes to the
    // bulk-bits binding: its one buffer carries the bits and the rest lists behind a single
    // binding.
    ModelBufferSet set = buffers;
    set.by_binding[ModelBinding::mb_boundary_post] = family.posts;
    set.by_binding[ModelBinding::mb_wall_list] = family.wall_list;
    set.by_binding[ModelBinding::lean_bulk_bits] = family.bulk_rest;
    set.by_binding[ModelBinding::mb_border_list] = family.border_list;
    set.by_binding[ModelBinding::lean_moving] = family.moving;
    return set;
}

MidBaseFamily create_mid_base_family(const gpu::Device& device, const gpu::Queue& queue,
                                     const gpu::ShaderModule& module, const FamilyInputs& in,
                                     const ModelBufferSet& buffers, bool sort_off) {
    using namespace gpu::BufferUsage;
    MidBaseFamily family;
    const WallList wall = mid_base_wall_list(in.dims, in.mask, in.window, sort_off);
    family.wall_count = static_cast<std::uint32_t>(wall.cells.size());
    family.window_start = wall.window_start;
    family.wall_list = create_words_buffer(device, queue, "Mid base wall list", counted_list(wall.cells), STORAGE);
    // Widened before multiplying: a 70000 by 70000 plane has 4.9e9 cells, more than 32 bits can
    // hold.
    family.nx_nz = std::uint64_t{in.dims.nx} * in.dims.nz;
    // One part grows with the nx·nz plane, the other with the boundary records. For nx = 100, nz =
    // 50 and 1000 records the size is 216 * 5000 + 108 * 1000 = 1188000.
    family.posts =
        create_sized_buffer(device, "Mid base boundary posts", 216 * family.nx_nz + 108 * in.boundary_records, STORAGE);

    const std::vector<std::uint32_t> border =
        open_face_cell_list(in.dims, in.mask, {in.closed_tunnel, in.floor, in.symmetry});
    // This list already arrives with its count as the first word, so it is uploaded as it is.
    // Passing it through counted_list, as is done for the wall cells, would put a second count in
    // front.
    family.border_count = border.front();
    family.border_list = create_words_buffer(device, queue, "Mid base border list", border, STORAGE);
    // Takes the same tunnel, floor and symmetry flags as the border list. The face counts copied
    // below describe the lists inside its words, so they hold only for this buffer.
    const BulkBitsAndFaces bulk_rest =
        mid_base_bulk_bits_and_faces(in.dims, in.mask, {in.closed_tunnel, in.floor, in.symmetry});
    family.face_cells = bulk_rest.face_cells;
    family.open_face_cells = bulk_rest.open_face_cells;
    family.outlet_face_cells = bulk_rest.outlet_face_cells;
    family.floor_face_cells = bulk_rest.floor_face_cells;
    family.plane_face_cells = bulk_rest.plane_face_cells;
    family.bulk_rest = create_words_buffer(device, queue, "Mid base bulk bits + rest lists", bulk_rest.words, STORAGE);

    PipelineBatch batch(device);
    // Takes the constants before the moving-parts flag, the other way round from the helper in
    // create_fast_lean_family.
    const auto mid_pipeline = [&](std::string_view entry_point, std::vector<gpu::ConstantEntry> constants = {},
                                  bool moving_parts = false) {
        return batch.want(lean_pipeline_descriptor(device, module, entry_point, moving_parts, std::move(constants)));
    };
    const std::size_t rest = mid_pipeline("mid_base_rest");
    const std::size_t open_rest = mid_pipeline("mid_base_rest", {{"MB_REST_OPEN", 1.0}});
    const std::size_t outlet_rest = mid_pipeline("mid_base_rest", {{"MB_REST_OUTLET", 1.0}});
    // Each pipeline costs the driver a compile at start-up: none for a list without cells.
    std::optional<std::size_t> floor_rest, plane_rest, prev;
    if (family.floor_face_cells != 0) floor_rest = mid_pipeline("mid_base_rest", {{"MB_REST_FLOOR", 1.0}});
    if (family.plane_face_cells != 0) plane_rest = mid_pipeline("mid_base_rest", {{"MB_REST_PLANE", 1.0}});
    // No cell of a single grid is covered by a finer level, so the bulk bits alone say which
    // cells the bulk pass collides.
    const std::size_t bulk = mid_pipeline("mid_base_bulk", {{"LN_EXACT_BITS", 1.0}});
    // The wall shader is compiled twice and MB_WALL_PART selects the half. Only part 1, the wall
    // cells, can run with moving parts; part 2, the floor columns, is built without them.
    const std::size_t wall_kernel = mid_pipeline("mid_base_wall", {{"MB_WALL_PART", 1.0}}, in.moving_parts);
    const std::size_t wall_columns = mid_pipeline("mid_base_wall", {{"MB_WALL_PART", 2.0}});
    const std::size_t snap = mid_pipeline("mid_base_snap");
    if (in.one_field) prev = mid_pipeline("mid_base_prev");
    const std::vector<gpu::ComputePipeline> made = batch.make();
    // Carries a missing index through as a missing pipeline, so floor_rest, plane_rest and prev
    // are empty exactly when they were not queued.
    const auto made_if = [&](std::optional<std::size_t> k) {
        return k ? std::optional<gpu::ComputePipeline>(made[*k]) : std::nullopt;
    };
    family.rest = made[rest];
    family.open_rest = made[open_rest];
    family.outlet_rest = made[outlet_rest];
    family.floor_rest = made_if(floor_rest);
    family.plane_rest = made_if(plane_rest);
    family.bulk = made[bulk];
    family.wall = made[wall_kernel];
    family.wall_columns = made[wall_columns];
    family.snap = made[snap];
    family.prev = made_if(prev);
    family.moving = create_moving_parts_buffer(device, queue, "Mid moving parts", in.wall_velocity_words);

    // Taken only now, when all five of the family's buffers have been created; an earlier copy
    // would miss the later ones.
    const ModelBufferSet set = mid_base_buffer_set(buffers, family);
    // Also used by the open, outlet, floor and plane variants, which are the same entry point with
    // other constants and get no groups of their own.
    family.rest_groups = pair_of(device, family.rest, kMidBaseBindings, set);
    family.bulk_groups = pair_of(device, family.bulk, kMidBaseBindings, set);
    family.wall_groups = pair_of(device, family.wall, kMidBaseWallBindings, set);
    family.snap_groups = pair_of(device, family.snap, kMidBaseBindings, set);
    // The same flag queued the pipeline above, so family.prev holds a value here. Without it the
    // dispatch size stays 0.
    if (in.one_field) {
        family.prev_groups = pair_of(device, *family.prev, kMidBaseBindings, set);
        // Also widened to 64 bits first. With ny = 64, nz = 32 and 500 wall cells it comes to 2048
        // + 500 = 2548.
        family.prev_dispatch = std::uint64_t{in.dims.ny} * in.dims.nz + family.wall_count;
    }
    return family;
}

std::expected<ModelKernelSet, std::string> create_model_kernel_set(const gpu::Device& device, const gpu::Queue& queue,
                                                                   const gpu::ShaderModule& module,
                                                                   std::optional<StandardPipelines> standard,
                                                                   const FamilyInputs& inputs,
                                                                   const ModelBufferSet& buffers, bool mid,
                                                                   bool verification, bool sort_off) {
    // Runs `make` inside a validation scope; a captured error becomes the prefixed text.
    const auto scoped = [&](std::string_view prefix, auto&& make) -> std::optional<std::string> {
        // Push and pop must stay paired around make, or a later pop would take the wrong scope.
        // Only validation errors are caught here.
        device.push_error_scope(gpu::ErrorFilter::Validation);
        make();
        if (const auto error = device.pop_error_scope()) return fmt::format("{}: {}", prefix, error->message);
        return std::nullopt;
    };
    if (verification && !standard) throw FatalError("a verification run without the standard pipelines");
    ModelKernelSet set;
    if (standard) {
        // Starts with empty groups, since they are built from the pipelines it already holds. It
        // moves into the set only after the scope has reported no error.
        StandardFamily family{std::move(*standard), {}};
        if (auto error = scoped("D3Q19 model dispatch",
                                [&] { family.groups = create_standard_groups(device, family.pipelines, mid, buffers); }))
            return std::unexpected(*error);
        set.standard = std::move(family);
    }
    set.ghost = create_ghost_layer(device, module, inputs.dims, buffers);
    // A verification run ends here with the standard family and the ghost layer; it gets neither a
    // list family nor the batch-end check.
    if (verification) return set;
    // The Mid branch runs without an error scope. In the other branch the condition itself builds
    // the Fast lean family, and the body is entered only when that reported an error.
    if (mid) {
        set.base = create_mid_base_family(device, queue, module, inputs, buffers, sort_off);
    } else if (auto error = scoped("Fast lean step", [&] {
                   set.lean = create_fast_lean_family(device, queue, module, inputs, buffers);
               })) {
        return std::unexpected(*error);
    }
    auto check = create_batch_check(device, queue, module, inputs.dims, inputs.mask, inputs.window,
                                    inputs.gather_window, buffers);
    if (!check) return std::unexpected(check.error());
    set.check = std::move(*check);
    return set;
}

// The pointer leads into the set passed in, so it is valid only while that set lives and stays
// where it is. create_model_kernel_set fills at most one of lean and base, so the order of the
// tests does not matter.
const gpu::Buffer* family_moving_parts(const ModelKernelSet& kernels) {
    if (kernels.lean) return &kernels.lean->moving;
    if (kernels.base) return &kernels.base->moving;
    return nullptr;
}

}  // namespace kestrum
