#pragma once

// What describes a dataset's reference trajectory (its ground truth): where its poses are read
// from, which evaluation runs on it, how it is aligned in time and space with the evaluated
// trajectory, and the settings the evaluation takes from the dataset and algorithm descriptions.

#include "base/geometry/Pose3.h"
#include "base/options/EnumValue.h"

#include <json/Json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bv {

// The camera or device whose pose a trajectory describes. Unknown and Invalid both mean unset.
enum class FrameOfReference : std::int32_t {
    Unknown = -2,
    Invalid = -1,
    Depth = 0,
    iOSColor = 1,
    CoreVisible = 2,
    ControllerIMU = 3,
    FirstColorCamera = 4,
};

inline bool isUnsetFrame(FrameOfReference frame)
{
    return frame == FrameOfReference::Unknown || frame == FrameOfReference::Invalid;
}

} // namespace bv

struct GroundTruthConfig {
    // Where the ground-truth poses are read from.
    enum class Format : std::int32_t {
        Auto = 0,      // the CSV file; the dataset recording when the CSV cannot be opened
        Recording = 1, // the dataset recording only
        Csv = 2,       // the CSV file only
    };
    // Which kind of reference the dataset has, and so which evaluation runs.
    enum class Type : std::int32_t {
        None = 0,             // nothing is loaded or evaluated
        PoseTrajectory = 1,   // direct alignment, no resampling
        NotEvaluated = 2,     // loaded, not compared
        RecordingPoses = 3,   // poses may come from the recording; clocks taken as synchronized
        GravityNegativeY = 4, // gravity (0, -1, 0); full alignment
        GravityPositiveY = 5, // gravity (0, 1, 0); full alignment
    };

    Type type = Type::None;
    Format format = Format::Auto;
    std::string datasetPath;
    std::string groundTruthPath;
    bv::FrameOfReference frameOfReference = bv::FrameOfReference::Unknown;
    std::string extraTrajectoryPathA;
    std::string extraTrajectoryPathB;
    std::string extraTrajectoryPathC;
    std::vector<std::string> extraTrajectoryPaths;
    std::string velocityPath;
    // Seconds subtracted from the ground-truth times.
    double timeOffset = bv::unsetDouble();
    // Aligned pose = worldAlignment · pose · bodyAlignment.
    Pose3d bodyAlignment;
    Pose3d worldAlignment;
    // Applied on the left of every pose of the extra trajectories.
    Pose3d extraTrajectoryTransform;
    bool posesInverted = false;
    bool assumeIdentityBodyAlignment = false;
    bool timestampsSynchronized = false;
    bool timestampsInSeconds = false;
    bool estimateBodyAlignment = false;
    double alignmentSetting1 = 2000000.0;
    double alignmentSetting2 = 50.0;
    double resamplingPeriod = 0.005;   // seconds, step of the alignment's time grid
    double alignmentSetting3 = 10.0;
    double maxInterpolationGap = 0.5;  // seconds
    bool alignmentSwitch1 = false;
    bool alignmentSwitch2 = false;
    bool alignmentSwitch3 = false;
    bool alignmentSwitch4 = true;
    bool alignmentSwitch5 = false;
    bool alignmentSwitch6 = false;
    // The relative-error window lengths (seconds), at most kMaxRelativeErrorWindows.
    std::vector<double> alignmentValues;
    static constexpr std::int32_t kMaxRelativeErrorWindows = 1000;
    // Histogram bin width and count (translation, then rotation); counts are at most
    // kMaxHistogramBins, and the histograms of all windows (two of each kind a window) hold at
    // most kMaxHistogramBinsInAll bins.
    static constexpr std::int32_t kMaxHistogramBins = 1000000;
    static constexpr std::int32_t kMaxHistogramBinsInAll = 2000000;
    std::pair<double, std::int32_t> alignmentPairA{0.0, 0};
    std::pair<double, std::int32_t> alignmentPairB{0.0, 0};
    double jitterSmoothingSigma = 0.2;      // seconds
    double jitterSubsequenceDuration = 5.0; // seconds

    // Starts from the defaults and reads both option objects (either may be null). Throws the
    // option errors (bv::exception) on unknown keys or values of the wrong kind.
    static void fromJson(GroundTruthConfig& config, const kvjson::Json& datasetOptions,
                         const kvjson::Json& algorithmOptions, const std::string& datasetPath);
    static void readDatasetOptions(GroundTruthConfig& config, const kvjson::Json& options,
                                   const std::string& datasetPath);
    static void readAlgorithmOptions(GroundTruthConfig& config, const kvjson::Json& options);
    // The alignment object: body pose (mandatory), world pose and time offset (optional).
    static void readAlignment(GroundTruthConfig& config, const kvjson::Json& alignment);

    static const bv::EnumNameTable<Format>& formatNames();
    static const bv::EnumNameTable<Type>& typeNames();
    static const bv::EnumNameTable<bv::FrameOfReference>& frameNames();
};

// Every key text of the two option sets and of the alignment object, in one place.
namespace groundtruth_keys {
// Dataset options.
inline constexpr const char* kPosesInverted = "poses_inverted";
inline constexpr const char* kAssumeIdentityBody = "assume_identity_body_alignment";
inline constexpr const char* kTimestampsSynchronized = "timestamps_synchronized";
inline constexpr const char* kTimestampsInSeconds = "timestamps_in_seconds";
inline constexpr const char* kEstimateBody = "estimate_body_alignment";
inline constexpr const char* kGroundTruthPath = "ground_truth_path";
inline constexpr const char* kExtraPathA = "extra_trajectory_path_a";
inline constexpr const char* kExtraPathB = "extra_trajectory_path_b";
inline constexpr const char* kExtraPathC = "extra_trajectory_path_c";
inline constexpr const char* kVelocityPath = "velocity_path";
inline constexpr const char* kAlignmentSetting1 = "alignment_setting_1";
inline constexpr const char* kAlignmentSetting2 = "alignment_setting_2";
inline constexpr const char* kResamplingPeriod = "resampling_period";
inline constexpr const char* kAlignmentSetting3 = "alignment_setting_3";
inline constexpr const char* kMaxInterpolationGap = "max_interpolation_gap";
inline constexpr const char* kFormat = "format";
inline constexpr const char* kType = "type";
inline constexpr const char* kFrameOfReference = "frame_of_reference";
inline constexpr const char* kAlignment = "alignment";
inline constexpr const char* kExtraTransform = "extra_trajectory_transform";
inline constexpr const char* kTimeOffset = "time_offset";
inline constexpr const char* kBodyAlignment = "body_alignment";
inline constexpr const char* kExtraTrajectories = "extra_trajectories";
// Algorithm options.
inline constexpr const char* kSwitch1 = "alignment_switch_1";
inline constexpr const char* kSwitch2 = "alignment_switch_2";
inline constexpr const char* kSwitch3 = "alignment_switch_3";
inline constexpr const char* kSwitch4 = "alignment_switch_4";
inline constexpr const char* kSwitch6 = "alignment_switch_6";
inline constexpr const char* kSwitch5 = "alignment_switch_5";
inline constexpr const char* kJitterSigma = "jitter_smoothing_sigma";
inline constexpr const char* kJitterDuration = "jitter_subsequence_duration";
inline constexpr const char* kAlignmentValues = "alignment_values";
inline constexpr const char* kAlignmentPairA = "alignment_pair_a";
inline constexpr const char* kAlignmentPairB = "alignment_pair_b";
// Alignment object.
inline constexpr const char* kAlignBody = "body";
inline constexpr const char* kAlignWorld = "world";
inline constexpr const char* kAlignTimeOffset = "time_offset";
} // namespace groundtruth_keys
