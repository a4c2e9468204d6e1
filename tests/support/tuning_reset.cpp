#include "support/tuning_reset.hpp"

#include "precise/precise_tuning.hpp"

namespace kestrum::test {

void reset_precise_tuning() {
    PreciseTuning& t = precise_tuning();
    const PreciseTuning initial;
    auto number = [&](std::atomic<double> PreciseTuning::*m) { (t.*m).store((initial.*m).load()); };
    auto flag = [&](std::atomic<std::uint8_t> PreciseTuning::*m) { (t.*m).store((initial.*m).load()); };
    for (auto m : {&PreciseTuning::massF, &PreciseTuning::hrrSigma, &PreciseTuning::hrrSigmaWall,
                   &PreciseTuning::hrrBulk, &PreciseTuning::smagCs, &PreciseTuning::cDes, &PreciseTuning::ransLayer,
                   &PreciseTuning::capU, &PreciseTuning::probeMm, &PreciseTuning::sharpK, &PreciseTuning::sharpDeg,
                   &PreciseTuning::sharpMix, &PreciseTuning::sharpLead, &PreciseTuning::leadDeg,
                   &PreciseTuning::sharpRamp})
        number(m);
    for (auto m : {&PreciseTuning::plainCumulant, &PreciseTuning::preciseCollision, &PreciseTuning::hrrReuse,
                   &PreciseTuning::hrrCoarse, &PreciseTuning::hrrShared, &PreciseTuning::coarseAll,
                   &PreciseTuning::preciseSa, &PreciseTuning::noKuil, &PreciseTuning::noCap, &PreciseTuning::wallP6,
                   &PreciseTuning::spalding, &PreciseTuning::logYc, &PreciseTuning::sharpFlow,
                   &PreciseTuning::sharpShadow, &PreciseTuning::sharpLeadOff, &PreciseTuning::sharpLeadOff_strict,
                   &PreciseTuning::knob_two, &PreciseTuning::knob_app, &PreciseTuning::knob_k_lead})
        flag(m);
    t.precise_sharp_cosine_bits.store(initial.precise_sharp_cosine_bits.load());
    t.coarseCs.update([&](double& v) { v = initial.coarseCs.read(); });
    t.knik.update([&](KnikGroup& g) { g = initial.knik.read(); });
    t.sharp_two.update([&](SharpTwoGroup& g) { g = initial.sharp_two.read(); });
    t.attach.update([&](AttachGroup& g) { g = initial.attach.read(); });
    t.sharp_app.update([&](AppGroup& g) { g = initial.sharp_app.read(); });
}

}  // namespace kestrum::test
