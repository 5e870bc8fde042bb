#pragma once

// The fixed words of the tracker option catalogue: tracker kinds, preset names, and the accepted
// words of the word options with the values they give. A word option compares its text with its
// own table only (tables may share words); each default of the catalogue is one of these words.

#include <cstddef>
#include <cstring>

namespace bv {
namespace trackerwords {

// One accepted word and the integer it gives.
struct WordValue {
    const char* word;
    int value;
};

// The integer of `word` in the table; false when the table does not hold it.
template <std::size_t N>
bool lookupWord(const WordValue (&table)[N], const char* word, int& value);

// Tracker kinds the builders of this module answer to.
inline constexpr const char* kSparseTrackerKind = "sparse";
inline constexpr const char* kMultiTrackerKind = "multi";

// Preset names: the empty built-in preset and the four presets of the preset table.
inline constexpr const char* kDefaultPreset = "default";
inline constexpr const char* kPresetSparseBasic = "sparseBasic";
inline constexpr const char* kPresetSparseInertial = "sparseInertial";
inline constexpr const char* kPresetSparseInertialAlternate = "sparseInertialAlternate";
inline constexpr const char* kPresetSparseInertialFused = "sparseInertialFused";

// Settings every tracker shares.
inline constexpr WordValue kTrackingModeWords[] = {{"basic", 0}, {"full", 1}};
inline constexpr WordValue kPoseHistoryModeWords[] = {{"deviceMotion", 0}, {"imuHistory", 1}};
inline constexpr WordValue kQualityModeWords[] = {{"normal", 0}, {"fast", 1}, {"accurate", 2}};

// Per-class configurations. The lookup mode's default text is its word for 0; a weighting word
// outside the table gives 0, which is also what its default text gives.
inline constexpr const char* kFalseDefaultText = "false DEFAULT";
inline constexpr WordValue kLookupModeWords[] = {{"true", 1}, {kFalseDefaultText, 0}};
inline constexpr WordValue kWeightingModeWords[] = {{"uniform", 0},     {"depthNoise", 1},
                                                     {"distance", 2},    {"normalAngle", 3},
                                                     {"combined", 4},    {"robust", 5}};
inline constexpr WordValue kReferenceSelectorWords[] = {
    {"frame", 0}, {"keyframe", 1}, {"model", 2}};
// The text a float option holds for "not a number".
inline constexpr const char* kNanText = "NAN";

// The multi-tracker's switching policies, in the order the builder compares them.
inline constexpr const char* kPolicyFrameThreshold = "frameThreshold";
inline constexpr const char* kPolicyListedFrames = "listedFrames";
inline constexpr const char* kPolicyPeriodicToggle = "periodicToggle";
inline constexpr const char* kPolicyReferenceStatus = "referenceStatus";
inline constexpr const char* kPolicyThreeTrackerStatus = "threeTrackerStatus";
inline constexpr const char* kPolicyReferenceOnly = "referenceOnly";

// The sparse tracker configuration (in the order of the catalogue).
inline constexpr WordValue kSparseWindowMatchModeWords[] = {
    {"all", 1}, {"tracked", 0}, {"mapped", 2}, {"covisible", 3}};
inline constexpr WordValue kSparseDescriptorWords[] = {{"orb", 0}, {"brief", 1}, {"patch", 2}};
// The keyframe-selection policy words, one per policy of tracking/dense/policies (the default
// names the criteria policy); their values are the policies' positions in this list.
inline constexpr WordValue kSparseKeyframePolicyWords[] = {
    {"never", 0},  {"ratio", 1},     {"default", 2},   {"interval", 3},
    {"window", 4}, {"timestamp", 5}, {"firstMatch", 6}};
inline constexpr WordValue kSparseFeatureModeWords[] = {
    {"points", 0}, {"lines", 1}, {"corners", 2}, {"default", 3},
    {"edges", 4},  {"all", 7},   {"dense", 5},   {"mixed", 6}};
inline constexpr WordValue kSparseImuModelWords[] = {{"none", 0}, {"gyroscope", 1}, {"full", 2}};
inline constexpr WordValue kSparseLoopDetectorWords[] = {{"bagOfWords", 0}, {"exhaustive", 1}};
inline constexpr WordValue kSparseCameraModelWords[] = {
    {"pinhole", 0}, {"radial", 1}, {"fisheye", 2}, {"default", 3}, {"omni", 4}};
inline constexpr WordValue kSparseMatcherWords[] = {
    {"bruteForce", 0}, {"projection", 1}, {"grid", 2}};
inline constexpr WordValue kSparseOptimiserWords[] = {
    {"gaussNewton", 0}, {"dogleg", 1}, {"default", 2}, {"levenbergMarquardt", 3}};
inline constexpr WordValue kSparseInitialiserWords[] = {{"depth", 0}, {"homography", 1}};
inline constexpr WordValue kSparseInitialiserDepthWords[] = {{"stereo", 0}, {"depth", 1}};
inline constexpr WordValue kSparseBiasModeWords[] = {
    {"fixed", 0}, {"online", 1}, {"calibrated", 2}};
inline constexpr WordValue kSparseInertialInitWords[] = {
    {"static", 0}, {"dynamic", 1}, {"visual", 2}};
inline constexpr WordValue kSparseRecoveryModeWords[] = {{"relocalise", 0}, {"restart", 1}};
inline constexpr WordValue kSparseStatusModeWords[] = {{"strict", 0}, {"lenient", 1}};
inline constexpr WordValue kSparseMotionPriorWords[] = {
    {"none", 0}, {"constantVelocity", 1}, {"imu", 2}, {"imuAndVelocity", 3}};
inline constexpr WordValue kSparseInertialModeWords[] = {
    {"visual", 0}, {"visualInertial", 1}, {"inertialFirst", 2}};

template <std::size_t N>
bool lookupWord(const WordValue (&table)[N], const char* word, int& value)
{
    for (const WordValue& entry : table) {
        if (std::strcmp(entry.word, word) == 0) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

} // namespace trackerwords
} // namespace bv
