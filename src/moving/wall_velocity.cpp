/*
 * Builds the table of moving-wall data for one grid level from the model's placement, the run's
 * cell size and time step, and the parts' motion. The affine maps between level cells and model
 * space are worked out first, then combined with the parts' own matrices in double precision and
 * narrowed to float when stored. A failed placement or a table value that is not finite comes back
 * as an error text.
 */
#include "moving/wall_velocity.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/diagnostic_logs.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using Affine = std::array<double, 12>;  // 3 x 4 row-major, implied bottom row (0, 0, 0, 1)

// a . b with both read as 4 x 4 affine matrices.
Affine affine_mul(const Affine& a, const Affine& b) {
    Affine out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // The implied bottom row of b has its 1 in column 3, so a's own translation enters in
            // that column and nowhere else.
            double sum = c == 3 ? a[4 * r + 3] : 0.0;
            for (int k = 0; k < 3; ++k) sum += a[4 * r + k] * b[4 * k + c];
            out[4 * r + c] = sum;
        }
    }
    return out;
}

// Read at every call; a value that does not parse is 1.
double wall_velocity_scale() {
    const std::optional<std::string> text_env = platform::env_value("KESTRUM_WALL_VELOCITY_SCALE");
    const char* text = text_env ? text_env->c_str() : nullptr;
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod reads a leading number, so "2x" gives 2; the fallback is for text that does not start
    // with one.
    return end == text ? 1.0 : value;
}

void put_rows(WallVelocityTable& table, std::size_t vector, const Affine& m) {
    for (std::size_t i = 0; i < 12; ++i) table[4 * vector + i] = static_cast<float>(m[i]);
}

}  // namespace

std::expected<WallVelocityInputs, std::string> prepare_wall_velocity_inputs(
    const WallVelocityModel& model, const WallVelocitySetup& setup,
    const std::array<double, 3>& level_origin, std::uint32_t level_scale) {
    const TriangleMesh& mesh = *model.mesh;
    const auto placement = place_model(mesh.min, mesh.max, model.unit, model.up, model.front);
    if (!placement) return std::unexpected(std::string(message(placement.error())));
    const AxisRows& a = placement->axes;

    const double s = level_scale;
    // Model units per level cell: dx 0.02 m, scale 2 and 0.001 m per unit give 10.
    const double k = setup.dx / (s * model.unit);
    std::array<double, 3> centre{};
    std::array<double, 3> d{};
    for (int i = 0; i < 3; ++i) {
        centre[i] = (static_cast<double>(mesh.min[i]) + static_cast<double>(mesh.max[i])) / 2.0;
        // The 0.5 / s places cell index 0 at the centre of its cell, 0.25 coarse cells from the
        // level origin at scale 2.
        d[i] = ((0.5 / s) + level_origin[i] - setup.model_position[i]) * setup.dx / model.unit;
    }
    const double f = model.unit * setup.dt / setup.dx * wall_velocity_scale();

    WallVelocityInputs inputs;
    for (int i = 0; i < 3; ++i) {
        double shift = centre[i];
        for (int r = 0; r < 3; ++r) {
            // Indexing the axis rows as a[r][i] transposes them, which turns tunnel directions
            // back into model ones; velocities go the other way and use a[i][r].
            inputs.lattice_to_model[4 * i + r] = k * a[r][i];
            shift += a[r][i] * d[r];
            inputs.velocity_to_lattice[4 * i + r] = f * a[i][r];
        }
        inputs.lattice_to_model[4 * i + 3] = shift;
    }
    inputs.box_margin = 1.5 * k;
    return inputs;
}

std::expected<WallVelocityTable, std::string> moving_parts_wall_velocity(
    const WallVelocityInputs& inputs, std::span<const MovingPart> parts) {
    WallVelocityTable table{};
    if (parts.empty() || env_var_present("KESTRUM_NO_WALL_VELOCITY")) return table;

    const std::size_t n = std::min<std::size_t>(parts.size(), 4);
    table[0] = static_cast<float>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const MovingPart& part = parts[k];
        // Vector 0 holds the part count, then a part takes eight vectors: three to-rest rows, two
        // box corners, three velocity rows. The fourth part covers vectors 25 to 32, the end of
        // the table.
        const std::size_t base = 1 + 8 * k;
        put_rows(table, base, affine_mul(part.to_rest, inputs.lattice_to_model));
        const bool everywhere = env_var_present("KESTRUM_WALL_ALL");
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const double low = everywhere ? -1e9 : part.rest_min[axis] - inputs.box_margin;
            const double high = everywhere ? 1e9 : part.rest_max[axis] + inputs.box_margin;
            table[4 * (base + 3) + axis] = static_cast<float>(low);
            table[4 * (base + 4) + axis] = static_cast<float>(high);
        }
        put_rows(table, base + 5,
                 affine_mul(inputs.velocity_to_lattice,
                            affine_mul(part.velocity, inputs.lattice_to_model)));
    }
    for (const float value : table) {
        if (!std::isfinite(value)) return std::unexpected(std::string("Moving part data is not finite"));
    }
    return table;
}

std::expected<WallVelocityTable, std::string> build_wall_velocity_table(
    const WallVelocityModel& model, const WallVelocitySetup& setup,
    const std::array<double, 3>& level_origin, std::uint32_t level_scale,
    std::span<const MovingPart> parts) {
    // Tested before the placement is computed, so a model that cannot be placed gives no error
    // when there are no moving walls.
    if (parts.empty() || env_var_present("KESTRUM_NO_WALL_VELOCITY")) return WallVelocityTable{};
    const auto inputs = prepare_wall_velocity_inputs(model, setup, level_origin, level_scale);
    if (!inputs) return std::unexpected(inputs.error());
    return moving_parts_wall_velocity(*inputs, parts);
}

}  // namespace kestrum
