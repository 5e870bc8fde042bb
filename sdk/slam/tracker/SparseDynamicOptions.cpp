/*
 * Turns named JSON values into writes to the tracker's configuration and the World's switches.
 * applySparseDynamicOptions walks the object and passes each member to applyOne; the outcome that
 * applySparseDynamicOption reports decides whether the walk just continues, logs the key or calls
 * back for the global bundle adjustment.
 */
#include "slam/tracker/SparseDynamicOptions.h"

#include "base/Log.h"
#include "json/Json.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {

namespace {

// Whole-map mode of the window optimisation.
constexpr int32_t kWholeMapMode = 3;
// Pipeline modes the front-end options switch to.
constexpr int32_t kPipelineModeOne = 1;
constexpr int32_t kPipelineModeThree = 3;
constexpr int kGlobalBundleAdjustmentOption = 1560;

// Both copies are written because trackFrameTask, at the end of a full frame, copies the World's
// mode back over frontEndValue6, while processFrameOnWorld reads frontEndValue6 before the frame's
// step.
void setPipelineMode(SparseConfig& config, slam::World& world, int32_t mode)
{
    config.frontEndValue6 = mode;
    world.dynamicSwitches.pipelineMode = mode;
}

} // namespace

std::string sparseDynamicOptionName(int text) { return "sparseOption" + std::to_string(text); }

DynamicOptionOutcome applySparseDynamicOption(const std::string& key, const kvjson::Json& value,
                                              SparseConfig& config, slam::World& world)
{
    const bool v = value.isBool() && value.boolValue();
    const uint8_t off = v ? 0 : 1;
    slam::DynamicSwitches& switches = world.dynamicSwitches;
    // First match in this order.
    static const int kOrder[] = {1047, 1048, 1049, 1563, 1699, 1050, 1051, 1052,
                                 1053, 1054, 1055, 1191, 939,  1061, 822,  1560};
    // Zero is not in kOrder, so an unmatched key reaches the default case. A new option needs an
    // entry in kOrder as well as a case.
    int option = 0;
    for (int text : kOrder)
        if (key == sparseDynamicOptionName(text)) {
            option = text;
            break;
        }
    switch (option) {
    case 1047: switches.option1047 = off; break;
    case 1048: config.option1046 = v; break;
    case 1049:
        // Options 1049, 1054 and 1563 share this switch, so the last one applied wins. False
        // leaves the pipeline mode alone: 1049 true, then 1563 false, ends with frontEndOff 1 and
        // mode 1.
        switches.frontEndOff = off;
        if (v)
            setPipelineMode(config, world, kPipelineModeOne);
        break;
    case 1563:
        switches.frontEndOff = off;
        if (v)
            setPipelineMode(config, world, kPipelineModeThree);
        break;
    case 1699: switches.option1699 = uint8_t(v); break;
    case 1050: config.backEndValue2 = !v; break;
    case 1051: config.option976 = !v; break;
    case 1052: config.featuresValue30() = !v; break;
    case 1053: config.backEndValue17 = !v; break;
    case 1054: switches.frontEndOff = off; break;
    case 1055: switches.option1055 = off; break;
    case 1191: config.photometricMode = v ? 1 : 0; break;
    case 939:
        // False writes 0 and 100.0 whatever the fields held before; it does not restore configured
        // values.
        config.option937 = v ? 1 : 0;
        config.option936 = v ? 0.05 : 100.0;
        break;
    case 1061: config.option1061 = v; break;
    case 822: config.featuresValue13 = v; break;
    // The key alone makes the request; its value is not looked at.
    case kGlobalBundleAdjustmentOption: return DynamicOptionOutcome::GlobalBundleAdjustment;
    default: return DynamicOptionOutcome::Unrecognized;
    }
    return DynamicOptionOutcome::Applied;
}

void applySparseDynamicOptions(
    const kvjson::Json& options,
    const std::function<DynamicOptionOutcome(const std::string&, const kvjson::Json&)>& applyOne,
    const std::function<void()>& globalBundleAdjustment)
{
    if (!options.isObject())
        return;
    // The members are held in ascending byte order of their keys.
    for (const auto& [key, value] : options.objectItems()) {
        switch (applyOne(key, value)) {
        case DynamicOptionOutcome::Applied: break;
        // Byte order compares digits, not numbers: sparseOption1560 comes before sparseOption1563,
        // sparseOption822 and sparseOption939, so the adjustment runs before those are applied.
        case DynamicOptionOutcome::GlobalBundleAdjustment: globalBundleAdjustment(); break;
        case DynamicOptionOutcome::Unrecognized:
            BV_LOG_ERROR("Unrecognized dynamic option: %s", key.c_str());
            break;
        }
    }
}

void runGlobalBundleAdjustment(const SparseConfig& config, slam::World& world)
{
    SparseConfig copy = config;
    // Set on the copy, both requests end with this call instead of staying on for later frames.
    copy.backEndValue11 = true;
    copy.finalPassOptimization = true;
    slam::marginalizeFrameIfEnabled(copy, world, kWholeMapMode, slam::FrameId(), NAN);
}

} // namespace bv
