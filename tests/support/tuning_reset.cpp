/*
 * Copies the state of a default-constructed PreciseTuning into the shared instance, field by
 * field: atomics are loaded and stored one at a time, and grouped values go through read and
 * update. The reset as a whole is not one atomic step, so a thread reading the tuning meanwhile
 * can see old and initial values mixed.
 */
#include "support/tuning_reset.hpp"

#include "core/precise_tuning.hpp"

namespace kestrum::test {

void reset_precise_tuning() {
    PreciseTuning& t = precise_tuning();
    // The initial values come from a fresh object, so none of the numbers is repeated here.
    const PreciseTuning initial;
    // The member pointer lets one lambda serve all listed fields of a type. The lists are kept by
    // hand: a field added to PreciseTuning is reset only once it is named here.
    auto number = [&](std::atomic<double> PreciseTuning::*m) { (t.*m).store((initial.*m).load()); };
    auto flag = [&](std::atomic<std::uint8_t> PreciseTuning::*m) { (t.*m).store((initial.*m).load()); };
    for (auto m : {&PreciseTuning::mass_f, &PreciseTuning::hrr_sigma, &PreciseTuning::hrr_sigma_wall,
                   &PreciseTuning::hrr_bulk, &PreciseTuning::smag_cs, &PreciseTuning::c_des, &PreciseTuning::rans_layer,
                   &PreciseTuning::cap_u, &PreciseTuning::probe_mm, &PreciseTuning::sharp_k, &PreciseTuning::sharp_deg,
                   &PreciseTuning::sharp_mix, &PreciseTuning::sharp_lead, &PreciseTuning::lead_deg,
                   &PreciseTuning::sharp_ramp})
        number(m);
    for (auto m : {&PreciseTuning::plain_cumulant, &PreciseTuning::precise_collision, &PreciseTuning::hrr_reuse,
                   &PreciseTuning::hrr_coarse, &PreciseTuning::hrr_shared, &PreciseTuning::coarse_all,
                   &PreciseTuning::precise_sa, &PreciseTuning::no_kuil, &PreciseTuning::no_cap, &PreciseTuning::wall_p6,
                   &PreciseTuning::spalding, &PreciseTuning::log_yc, &PreciseTuning::sharp_flow,
                   &PreciseTuning::sharp_shadow, &PreciseTuning::sharp_lead_off, &PreciseTuning::sharp_lead_off_strict,
                   &PreciseTuning::knob_two, &PreciseTuning::knob_app, &PreciseTuning::knob_k_lead})
        flag(m);
    t.precise_sharp_cosine_bits.store(initial.precise_sharp_cosine_bits.load());
    t.coarse_cs.update([&](double& v) { v = initial.coarse_cs.read(); });
    t.knik.update([&](KnikGroup& g) { g = initial.knik.read(); });
    t.sharp_two.update([&](SharpTwoGroup& g) { g = initial.sharp_two.read(); });
    t.attach.update([&](AttachGroup& g) { g = initial.attach.read(); });
    t.sharp_app.update([&](AppGroup& g) { g = initial.sharp_app.read(); });
}

}  // namespace kestrum::test
