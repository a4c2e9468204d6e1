#pragma once
// Brings a triangle model into the window: reads and checks it, makes it the current model
// source and builds the 3D view's placed copy of it (the window model) from the unit, up and
// front settings, again whenever they change.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/project/scene_source.hpp"
#include "app/view/camera.hpp"
#include "app/view/model_pipelines.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

struct AppState;
struct Settings;

// Reads the STL file at `path`. Without `ask` the model becomes the current one at once;
// with it the model waits in `pending_import` for the dimensions dialog. A failure shows in
// the status line and the notice and keeps the current model.
void import_model_file(AppState& app, const std::filesystem::path& path, bool ask);

// Makes `source` the current model. A source with a shared mesh is checked on a background
// copy; with `live`, while a model is loaded, the run keeps going and takes the new mesh
// itself, and the window model is built in the background and shown once the run has taken
// it. Otherwise the run stops, and a source without a shared mesh is checked in place (its
// mesh is this source's alone).
void start_scene_build(AppState& app, SceneSource source, bool live = false);

// Drops the wheel candidates, the search's message and a running search.
void forget_wheels(AppState& app);

// Rebuilds the window model when the unit, up or front settings differ from those it was
// built with; does nothing before the view has its GPU state or without a model.
void finish_model_load(AppState& app);

// The `--stl` option at window set-up: imports the model; a run that ends by itself cannot go
// on without it and ends with the status line as its exit error (fail_startup_open). A model
// that opened is then followed by the rec-check request below and, with `--start`, the run.
void import_startup_model(AppState& app);

// `--rec` into a named folder asks for the project "rec-check" to be saved there first
// (`rec_check_save`), which the frame's requests carry out before the recording starts, so
// that the recording goes into that project's folder; the temporary folders ("temp",
// "Temp-armed", …) get none. Each job of a job file asks after importing its model.
void request_rec_check_save(AppState& app);

// A placement made for the model (the Blender link places the model it sends): the shift
// and anchor values of the settings hold only while the settings it was made under stay.
// `placement_text` is the key those settings make; `remember_placement` keeps it with the
// ground clearance; `check_placement` drops the key and zeroes the seven values when the
// settings moved away from it, or, on the ground, when the clearance changed;
// `forget_placement` does that at once (a new model file starts from a placement of its own).
std::string placement_text(const Settings& settings);
void remember_placement(AppState& app);
void check_placement(AppState& app);
void forget_placement(AppState& app);

// Metres per file unit from the unit setting's text; text that does not parse counts as 0.001.
double parse_model_unit(std::string_view text);

// The name the window shows for a model path.
std::string model_name(const std::filesystem::path& path);

struct AxisChoice {
    SignedAxis up;
    SignedAxis front;
};

// The up and front setting texts as axes, or the axis error's text.
std::expected<AxisChoice, std::string> parse_model_axes(std::string_view up, std::string_view front);

// The placed triangles: every vertex v becomes f32(R · (v − c)) × f32(scale), with c the
// mesh's bounding-box centre and R the placement's axis rows, followed by the triangle's unit
// normal.
std::expected<std::vector<float>, std::string> transform_model_triangles(const TriangleMesh& mesh, double scale,
                                                                         AxisChoice axes);

std::expected<PlacedModel, std::string> place_model_mesh(const TriangleMesh& mesh, double scale, AxisChoice axes);

// Replaces the view's model buffer with the placed vertices ("UI model vertices"); with
// `reset_camera` the camera returns to its start pose at a distance fitting the model.
std::array<double, 3> upload_view_model(ModelView& view, Camera& camera, PlacedModel placed, bool reset_camera);

}  // namespace kestrum
