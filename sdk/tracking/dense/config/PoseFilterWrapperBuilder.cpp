#include "tracking/dense/config/PoseFilterWrapperBuilder.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionReaders.h"

namespace bv {

using kvjson::Json;
namespace key = trackeropt;

namespace {

// Filter measurements before queries are answered from the filter; not a configuration option.
constexpr int32_t kWarmUpMeasurements = 15;
// A non-empty noise-override list needs this many values (see TrackerWrapper).
constexpr size_t kMinNoiseOverrides = 5;

} // namespace

TrackerWrapperOptions readTrackerWrapperOptions(const Json& trackerOptions)
{
    TrackerWrapperOptions options;
    options.useOrientationHold = false;
    options.usePostTrackingFilter = true;
    options.holdUsesHistoryRotation = false;
    options.noiseScale = 1.0f;
    options.warmUpMeasurements = kWarmUpMeasurements;

    options.estimateFloorHeight = requireBoolOption(trackerOptions, key::kUprightAnchorFloor);
    options.smoothGravityAlignment = requireBoolOption(trackerOptions, key::kUprightAlignGravity);
    options.useInertialSmoother = requireBoolOption(trackerOptions, key::kInertialSmoother);
    options.usePostTrackingFilter = requireBoolOption(trackerOptions, key::kPostFilterEnabled);
    options.rgbdDenseInner = requireBoolOption(trackerOptions, key::kUseRgbdDenseTracker);
    options.answerDuringWarmUp =
        requireBoolOption(trackerOptions, key::kPostFilterAnswerDuringWarmUp);
    options.noiseScale = requireFloatOption(trackerOptions, key::kPostFilterNoiseScale);
    options.impactNoiseScale = requireFloatOption(trackerOptions, key::kPostFilterImpactNoiseScale);
    options.impactDecaySeconds =
        requireFloatOption(trackerOptions, key::kPostFilterImpactDecaySeconds);
    options.impactThreshold = requireFloatOption(trackerOptions, key::kPostFilterImpactThreshold);
    options.noiseOverrides =
        jsonToFloatVector(requireMember(trackerOptions, key::kPostFilterNoiseOverrides),
                          key::kPostFilterNoiseOverrides);
    options.estimateExtrinsicsOnline =
        requireBoolOption(trackerOptions, key::kPostFilterEstimateExtrinsics);
    options.extrinsicsSigma = requireDoubleOption(trackerOptions, key::kPostFilterExtrinsicsSigma);
    options.useVelocityMeasurement =
        requireBoolOption(trackerOptions, key::kPostFilterVelocityMeasurement);
    options.previousPoseSigma =
        static_cast<double>(requireFloatOption(trackerOptions, key::kPostFilterPreviousPoseSigma));
    options.predictThroughGaps =
        requireBoolOption(trackerOptions, key::kPostFilterPredictThroughGaps);
    return options;
}

std::unique_ptr<TrackerWrapper> wrapWithPoseFilter(std::unique_ptr<Tracker> inner,
                                                   const Json& trackerOptions,
                                                   WrapperFilterFactory factory)
{
    const TrackerWrapperOptions options = readTrackerWrapperOptions(trackerOptions);
    // The wrapper refuses a short override list; say which option it came from.
    if (!options.noiseOverrides.empty() && options.noiseOverrides.size() < kMinNoiseOverrides)
        throwOptionInvalidValue(
            key::kPostFilterNoiseOverrides,
            requireMember(trackerOptions, key::kPostFilterNoiseOverrides).dump());
    return std::make_unique<TrackerWrapper>(std::move(inner), options, std::move(factory));
}

} // namespace bv
