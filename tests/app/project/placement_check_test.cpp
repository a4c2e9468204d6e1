// A placement made for the model holds only while the settings it was made under stay.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

// Checks when a remembered placement is dropped. A placement is seven numbers, three shifts and
// four anchor values, together with a key that remember_placement sets. After one setting has
// changed, check_placement either leaves all of this alone or clears the key and returns the seven
// numbers to zero. Remembering has to come before the change, as the key stands for the settings
// of that moment.
void place(AppState& app) {
    Settings& s = app.settings;
    s.shift_x = 0.1;
    s.shift_y = 0.2;
    s.shift_z = 0.3;
    s.anchor_x = 1.0;
    s.anchor_y = 2.0;
    s.anchor_z = 3.0;
    s.anchor_clearance = 0.05;
    remember_placement(app);
}

bool placement_kept(const AppState& app) {
    const Settings& s = app.settings;
    return app.placement_key.has_value() && s.shift_x == 0.1 && s.shift_y == 0.2 && s.shift_z == 0.3 &&
           s.anchor_x == 1.0 && s.anchor_y == 2.0 && s.anchor_z == 3.0 && s.anchor_clearance == 0.05;
}

bool placement_forgotten(const AppState& app) {
    const Settings& s = app.settings;
    return !app.placement_key && s.shift_x == 0.0 && s.shift_y == 0.0 && s.shift_z == 0.0 && s.anchor_x == 0.0 &&
           s.anchor_y == 0.0 && s.anchor_z == 0.0 && s.anchor_clearance == 0.0;
}

TEST(PlacementCheck, AChangedSettingOrGroundClearanceDropsThePlacement) {
    struct Case {
        const char* name;
        const char* floor;
        std::function<void(Settings&)> change;
        bool kept;
    };
    // Clearance counts only with the floor on, and then beyond 1e-9: adding 0.01 drops the
    // placement, adding 5e-10 does not.
    const std::vector<Case> cases = {
        {"nothing changed", "1", [](Settings&) {}, true},
        {"tunnel top", "1", [](Settings& s) { s.dom_top += 0.5; }, false},
        {"refinement margin", "0", [](Settings& s) { s.ref_margin += 0.1; }, false},
        {"up axis", "1", [](Settings& s) { s.up.set("+z"); }, false},
        {"clearance on the ground", "1", [](Settings& s) { s.clearance += 0.01; }, false},
        {"clearance within 1e-9", "1", [](Settings& s) { s.clearance += 5e-10; }, true},
        {"clearance in free flight", "0", [](Settings& s) { s.clearance += 0.01; }, true},
        {"a setting outside the placement", "1", [](Settings& s) { s.speed += 10.0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState app = default_app_state();
        // Floor and up axis are fixed before the placement is made, so they belong to what it was
        // made under, and "+z" is a real change from "+y".
        ASSERT_TRUE(app.settings.floor.set(c.floor));
        ASSERT_TRUE(app.settings.up.set("+y"));
        place(app);
        c.change(app.settings);
        check_placement(app);
        EXPECT_TRUE(c.kept ? placement_kept(app) : placement_forgotten(app));
    }
}

TEST(PlacementCheck, WithoutAPlacementNothingIsTouched) {
    AppState app = default_app_state();
    app.settings.shift_x = 0.4;  // the user's own shift
    // This change would drop a remembered placement; without a key, the shift of 0.4 must not be
    // zeroed.
    app.settings.dom_top += 1.0;
    check_placement(app);
    EXPECT_EQ(app.settings.shift_x, 0.4);
}

}  // namespace
}  // namespace kestrum
