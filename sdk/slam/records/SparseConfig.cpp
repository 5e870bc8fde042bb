#include "slam/records/SparseConfig.h"

#include "tracking/dense/policies/KeyframePolicies.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// The built-in default of the configuration's callbacks: no result.
std::shared_ptr<void> noResult(const slam::WorldInput*, slam::World*) { return nullptr; }

// The recovery policies' defaults: a reference every 10 frames (interval policy), fewer than 75
// point matches (match policy), a relative brightness change of 0.15 (brightness policy).
constexpr int32_t kRecoveryFrameGap = 10;
constexpr int32_t kRecoveryMinPointMatches = 75;
constexpr double kRecoveryBrightnessChangeLimit = 0.15;

// The status policies' defaults: a window of 15 frames after the last good frame (window policy),
// a hold of 0.45 s after the last good time (time policy), 100 point matches to leave status 1, at
// most 50 to return to it and a point share of 0.5 (match policy).
constexpr int32_t kStatusFrameWindow = 15;
constexpr double kStatusHoldTime = 0.45;
constexpr int32_t kStatusMatchLimit = 100;
constexpr int32_t kStatusLowMatchCount = 50;
constexpr float kStatusPointShareLimit = 0.5f;

} // namespace

TrackingParameterSet TrackingParameterSet::second()
{
    constexpr int32_t kSecondIterationsA = 5;
    constexpr int32_t kSecondIterationsB = 30;
    TrackingParameterSet set;
    set.iterationsA = kSecondIterationsA;
    set.iterationsB = kSecondIterationsB;
    return set;
}

SparseConfig::SparseConfig()
{
    const double gateTwoDof = std::sqrt(kChiSquare95TwoDof);
    const double gateThreeDof = std::sqrt(kChiSquare95ThreeDof);
    chiSquareGate2a = gateTwoDof;
    chiSquareGate3a = gateThreeDof;
    chiSquareGate2b = gateTwoDof;
    chiSquareGate3b = gateThreeDof;
    chiSquareGate2c = gateTwoDof;
    chiSquareGate3c = gateThreeDof;
    smallWindowHuberThresholds[0] = gateTwoDof;
    smallWindowHuberThresholds[1] = gateThreeDof;
    poseMonoInlierThreshold = gateTwoDof;
    poseStereoInlierThreshold = gateThreeDof;
    callbackC = noResult;
    // The recovery policies' frame gap, match count and brightness change limits.
    policySettings.referenceFrameGap = kRecoveryFrameGap;
    policySettings.minPointMatches = kRecoveryMinPointMatches;
    policySettings.brightnessChangeLimit = kRecoveryBrightnessChangeLimit;
    policySettings.statusFrameWindow = kStatusFrameWindow;
    policySettings.holdTime = kStatusHoldTime;
    policySettings.statusMatchLimit = kStatusMatchLimit;
    policySettings.lowMatchCount = kStatusLowMatchCount;
    policySettings.pointShareLimit = kStatusPointShareLimit;
    keyframePolicy = criteriaKeyframePolicy;
    keyframeCandidateMaker = slam::configuredKeyframeCandidate;
}

SparseConfig::SparseConfig(const SparseConfig&) = default;
SparseConfig::SparseConfig(SparseConfig&&) noexcept = default;
SparseConfig& SparseConfig::operator=(const SparseConfig&) = default;
SparseConfig& SparseConfig::operator=(SparseConfig&&) noexcept = default;
SparseConfig::~SparseConfig() = default;

float ExtractorSettings::levelInformation(int32_t level, bool force) const
{
    if (!(levelWeighting() || force) || level == 0)
        return 1.0f;
    const float inverse = 1.0f / std::pow(scaleFactor, static_cast<float>(level));
    return inverse * inverse;
}

bool SparseConfig::hasFlag(const std::string& text) const
{
    return std::find(enabledFlags.begin(), enabledFlags.end(), text) != enabledFlags.end();
}

namespace {
constexpr int32_t kKeepAllImages = 0;
constexpr int32_t kKeepCompactImage = 1;
constexpr int32_t kDropImages = 2;
constexpr int32_t kMeanIntensityPhotometricMode = 3;
constexpr int32_t kBrightnessRecoveryCode = 5;
} // namespace

int32_t SparseConfig::pipelineModeFor(bool request) const
{
    if (forceKeepImages || keepFrameImages)
        return kKeepAllImages;
    if (request || lineExtractionMode == 1 || lineExtractionMode == 2)
        return kKeepCompactImage;
    return kDropImages;
}

bool SparseConfig::needsMeanIntensities() const
{
    return photometricMode == kMeanIntensityPhotometricMode ||
           std::find(recoveryPolicyCodes.begin(), recoveryPolicyCodes.end(),
                     kBrightnessRecoveryCode) != recoveryPolicyCodes.end();
}

} // namespace bv
