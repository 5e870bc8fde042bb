#pragma once

// The one configuration record of the sparse SLAM: every World stage, the front end, matching,
// keyframe decisions, window optimisation, loop closing and the inertial code read their
// thresholds, sizes, modes and switches from it. The sparse tracker keeps one instance and hands
// it by reference to every World operation; each World stage closure carries its own copy, so a
// stage always runs with the configuration that was current when it was scheduled.
//
// A plain value type: default-constructible with the defaults below, copied and assigned member
// by member (strings, vectors, the flag list and the callbacks deep-copied; the JSON value shares
// its immutable data). No lock: the tracker's dynamic options write single members of its own
// instance between frames.
//
// "text N" beside a member is the number of its option name in the library's text table; the
// engine options fill those members by name. Members described by type and default only are
// carried unchanged for the stages that read them.
//
// Some members are known under a second name to the World's stages; those names are accessors
// returning the same member (BV_CONFIG_ALIAS), so both names always agree.

#include "slam/records/ImuSettings.h"
#include "slam/records/SemanticSegmentationSettings.h"
#include "tracking/dense/policies/SparsePolicyContext.h"

#include <json/Json.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace bv {

namespace slam {
class World;
struct WorldInput;
struct LiveFrameSlot;
} // namespace slam

struct SparseConfig;

// The keyframe candidate maker of the keyframe insertion stage: the slot to insert for the live
// frame, or none.
using KeyframeCandidateMaker =
    std::function<std::shared_ptr<slam::LiveFrameSlot>(const SparseConfig&, slam::World*)>;

namespace slam {
// The candidate maker of a default configuration: the slot the configuration's keyframe policy
// chooses (keyframePolicy; the timestamp policy once keyframe times are listed), none while
// mapping is off (defined with the keyframe candidate makers).
std::shared_ptr<LiveFrameSlot> configuredKeyframeCandidate(const SparseConfig& config,
                                                           World* world);
} // namespace slam

// Declares name() as a second name of member, for const and non-const records.
#define BV_CONFIG_ALIAS(name, member)                                                              \
    decltype(member)& name() { return member; }                                                    \
    const decltype(member)& name() const { return member; }

// A callback of the configuration: takes the World's input record and the World, returns an
// opaque shared result (empty for the built-in defaults).
using WorldCallback = std::function<std::shared_ptr<void>(const slam::WorldInput*, slam::World*)>;

// One name of the configuration's name list: a zero-terminated text of at most 31 characters.
inline constexpr std::size_t kListedNameBytes = 32;
inline constexpr std::size_t kListedNameLength = kListedNameBytes - 1;
using ListedName = std::array<char, kListedNameBytes>;

// The element records of the configuration's record lists belong to the stages that fill and
// read them; the configuration holds them as JSON values and copies them with itself.
using RecordList = std::vector<kvjson::Json>;

// Settings of one keypoint extractor (the configuration has one block per camera with equal
// defaults; the engine options name them with different texts, first / second block).
// `kind` 0 builds the first extractor family, 1 and 2 the second, any other kind none.
struct ExtractorSettings {
    static constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

    int32_t kind = 0;  // 0 builds the first extractor family, 1 and 2 the second
    int32_t sizeParameter = 31;  // used by the first family and second family
    // text 901 / 902; maximum keypoints of an extractor built for the first camera; used by the
    // first family and second family
    int32_t maxKeypointsFirst = 2000;
    // text 899 / 900; maximum keypoints of an extractor built for the other camera; used by the
    // first family and second family
    int32_t maxKeypointsSecond = 1000;
    bool enableFlag = true;  // used by the first family
    int32_t valueA = 15;  // used by the first family
    int32_t valueB = 5;  // used by the first family
    // text 1059; first block only: detection receives the predicted positions of the reference
    // frame's map points
    bool usePredictedKeypoints = false;
    int32_t valueC = 20;  // used by the second family
    int32_t valueD = 7;  // used by the second family
    // text 897 / 898; number of pyramid levels; used by the first family and second family
    int32_t pyramidLevels = 8;
    // text 896; scale factor between pyramid levels; used by the first family and second family
    float scaleFactor = 1.2f;
    bool switch1 = false;  // used by the second family
    bool switch2 = false;  // both families: selects between the two other extractor variants
    bool switch3 = true;
    bool switch4 = false;  // used by the second family
    bool switch5 = false;  // used by the second family
    bool switch6 = false;  // used by the second family
    bool option830 = false;  // text 830 / 831; used by the second family
    bool option794 = false;  // text 794; used by the second family
    bool switch7 = false;
    // text 1361; both families: selects the extractor variant that also holds the configuration
    // and these settings
    bool option1361 = false;
    bool option38 = false;  // text 38 / 39; used by the second family
    bool option906 = true;  // text 906 / 907; used by the second family
    bool option908 = false;  // text 908; used by the second family
    bool switch8 = false;  // used by the first family and second family
    bool switch9 = false;  // used by the second family
    bool switch10 = false;  // used by the second family
    bool switch11 = false;  // used by the second family
    bool option1407 = false;  // text 1407; used by the second family
    bool option1408 = false;  // text 1408; used by the second family

    // Further switches of the extractor, after the members above.
    bool measuredScale = false;
    bool gravityAligned = false;
    bool resizeLevels = false;
    bool pairedLevels = false;
    bool alternativeOption = false;
    bool cellPyramidSelection = false;
    bool meanDifferenceScore = false;
    bool maskedKeypointCallback = false;
    bool smoothBaseLevel = false;
    bool triangleKernel = true;
    bool gridSplitting = false;
    bool perKeypointGravity = false;
    bool pixelCentreOffset = false;
    bool offsetBeforeScaling = false;
    bool spareFlag = false;
    bool subPixelRefinement = false;
    bool requireSubPixelFit = false;

    // Other names of the members above (same type, default and readers).
    BV_CONFIG_ALIAS(patchSize, sizeParameter)
    BV_CONFIG_ALIAS(maxFeatures, maxKeypointsFirst)
    BV_CONFIG_ALIAS(maxFeaturesSecondary, maxKeypointsSecond)
    BV_CONFIG_ALIAS(useAcceptanceQuadTree, enableFlag)
    BV_CONFIG_ALIAS(quadTreeCapacity, valueA)
    BV_CONFIG_ALIAS(quadTreeMaxDepth, valueB)
    BV_CONFIG_ALIAS(fastThreshold, valueC)
    BV_CONFIG_ALIAS(minFastThreshold, valueD)
    // Weight residuals of keypoints from coarser pyramid levels less (see levelInformation).
    BV_CONFIG_ALIAS(levelWeighting, switch3)

    // The information weight of a residual of a keypoint found on pyramid level `level`:
    // (1/s^level)² with s = scaleFactor, computed in single precision, when level weighting (or
    // `force`) is set and the level is not 0; otherwise 1.
    float levelInformation(int32_t level, bool force = false) const;
};

// One parameter set of the World's dense-style tracking step, taken whole.
struct TrackingParameterSet {
    int32_t iterationsA = 15;
    int32_t iterationsB = 300;
    float values[8] = {0.35f, 0.2f, 0.3f, 0.75f, 0.4f, 0.9f, 0.7f, 0.25f};

    // The second set's integers (5 and 30), same floats.
    static TrackingParameterSet second();
};

// The IMU noise and initialisation settings are the members of its base ImuSettings.
struct SparseConfig : ImuSettings {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    static constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
    // 95% chi-square quantiles of two and three degrees of freedom; the gates are their square
    // roots, computed by the constructor.
    static constexpr double kChiSquare95TwoDof = 5.991;
    static constexpr double kChiSquare95ThreeDof = 7.815;
    // Default of the timing (Gantt) dump path.
    static constexpr const char* kDefaultGanttDumpPath = "~/tmp/ganttData";

    // The copies, moves and destructor are the member-wise ones, defined in SparseConfig.cpp:
    // with several hundred members, they would otherwise be compiled again in every file that
    // copies or destroys a configuration.
    SparseConfig();
    SparseConfig(const SparseConfig&);
    SparseConfig(SparseConfig&&) noexcept;
    SparseConfig& operator=(const SparseConfig&);
    SparseConfig& operator=(SparseConfig&&) noexcept;
    ~SparseConfig();

    // True when enabledFlags holds exactly this text (same length and bytes, case-sensitive);
    // false for an empty list.
    bool hasFlag(const std::string& text) const;

    // How much image data a frame keeps once it leaves the live tracking data: 0 every image
    // (forceKeepImages or keepFrameImages set), 1 a compact copy of the main image (request set,
    // or lineExtractionMode 1 or 2), else 2 none.
    int32_t pipelineModeFor(bool request) const;
    // Whether patch tracking needs the images' mean intensities: photometric mode 3, or the
    // brightness recovery policy (code 5) among recoveryPolicyCodes.
    bool needsMeanIntensities() const;
    // The configuration for the World's live frame: a copy whose front-end mode 1 falls back when
    // the live frame is not a keyframe of the map (or has keyframe status 0, or there is none):
    // with frontEndFallbackMode 1 to mode 2; with 0 to mode 2 when frontEndFallbackSwitch is set,
    // else to mode 0; any other code keeps mode 1.
    SparseConfig adjustedForLiveFrame(const slam::World& world) const;
    // The same fallback for the live-frame creation, decided by the World's reference keyframe:
    // a copy whose camera set-up 1 falls back when that keyframe is not in the map or has
    // tracking status 0.
    SparseConfig resolveForWorld(const slam::World& world) const;

    // when set, a background job hands its result back by storing it in its task slot for the
    // World to poll, and the slot stays marked busy until then; also read by the path choice, the
    // pyramid builder and the window-refinement step
    bool synchronousMode = true;
    // tracker mode; read by the front-end set-up, the extrinsics refresh and the window-refinement
    // step
    int32_t frontEndMode = 0;
    // how depths are sampled at keypoints and line endpoints: 0 bilinear, 1 nearest pixel, 2
    // bilinear over valid samples only
    int32_t depthSamplingMode = 1;
    bool generalValue1 = false;
    int32_t gridCellWidth = 10;  // cell width of the feature grid, pixels
    int32_t gridCellHeight = 10;  // cell height of the feature grid, pixels
    slam::SemanticSegmentationSettings semanticSegmentation;
    ExtractorSettings primaryExtractor;  // settings of the first keypoint extractor
    ExtractorSettings secondaryExtractor;  // settings of the second keypoint extractor
    int32_t frontEndValue1 = 12;
    int32_t frontEndValue2 = 20;
    int32_t frontEndValue3 = 0;
    bool frontEndValue4 = true;
    int32_t frontEndValue5 = 0;
    int32_t frontEndValue10 = 0;
    // pipeline mode: 1 after a reset, 1 or 3 when set by a dynamic option, afterwards the mode of
    // the last processed frame
    int32_t frontEndValue6 = 1;
    int32_t frontEndValue11 = 0;
    int32_t frontEndValue7 = 0;
    int32_t frontEndValue12 = 0;
    int32_t frontEndValue8 = 0;
    int32_t frontEndValue13 = 0;
    bool option892 = true;  // text 892
    bool option893 = true;  // text 893
    float option894 = 2.0f;  // text 894
    bool option1029 = false;  // text 1029
    bool option949 = false;  // text 949
    bool option948 = false;  // text 948; detect keypoints after patch tracking
    bool option966 = false;  // text 966
    bool frontEndValue9 = true;
    // text 1035; names listed by the name-list option, each cut to kListedNameLength characters
    std::vector<ListedName> listedNames;
    double option1034 = kNaN;  // text 1034
    int32_t option1027 = 0;  // enumeration; text 1027
    int32_t option1028 = 0;  // enumeration; text 1028; stereo triangulation method, 0 to 2
    double option1320 = 0.9998;  // text 1320
    int32_t trackingValue1 = 0;
    int32_t option977 = 0;  // text 977
    bool option978 = false;  // text 978
    bool option979 = false;  // text 979
    bool option904 = false;  // text 904
    bool option980 = false;  // text 980
    int32_t trackingValue2 = -1;
    int32_t trackingValue3 = 15;
    float trackingValue4 = 0.3f;
    int32_t trackingValue5 = 100;
    int32_t trackingValue6 = 0;
    double trackingValue7 = 1.0;
    double trackingValue8 = 0.1;
    TrackingParameterSet trackingParametersA;  // parameter set
    TrackingParameterSet trackingParametersB = TrackingParameterSet::second();  // parameter set
    bool option1003 = false;  // text 1003
    // text 140; replay switch: set while the tracker replays a batch of inputs
    bool option140 = false;
    bool option1340 = false;  // text 1340
    // first member of the photometric settings record; read by the mean-intensity test and the
    // photometric tracking
    bool photometricEnabled = true;
    // texts 943 and 918; codes of the recovery policies chosen by name (recoveryPolicyByCode), in
    // the order they were chosen; the policies' own values live in policySettings
    std::vector<int32_t> recoveryPolicyCodes;
    float photometricValue2 = 0.6f;
    double photometricValue3 = 0.2;
    double photometricValue4 = 20.0;
    int32_t option971 = 0;  // enumeration; text 971
    int32_t option967 = 0;  // enumeration; text 967
    int32_t option957 = 0;  // enumeration; text 957; guards the forced keyframe
    int32_t option928 = 0;  // enumeration; text 928; patch source mode, 0 to 4
    // text 947; a new tracking reference also records the features of its candidate entries of
    // kind 1
    bool option947 = false;
    int32_t option927 = 2;  // text 927; patch half-size
    // text 934; a new tracking reference needs at least this many observations (match records),
    // else the reference is dropped
    int32_t minReferenceObservations = 16;
    int32_t mappingValue1 = 100;
    int32_t option935 = 10;  // text 935; maximum alignment iterations
    int32_t option937 = 0;  // enumeration; text 937; alignment error measure, 0 to 2
    double option936 = 100.0;  // text 936; maximum alignment error
    // text 960; tracking path: detect and match when set, patch tracking otherwise
    bool option960 = false;
    bool option974 = false;  // text 974
    bool option1319 = false;  // text 1319
    // enumeration; text 1190; 0 none; 1 and 2 gain from exposure ratio; 3 gain from the frames'
    // photometric values; 4 also computes the patch mean
    int32_t photometricMode = 0;
    int32_t option1196 = -1;  // text 1196; patch half-size in photometric mode 5 (-1: none)
    int32_t option1037 = 50;  // text 1037; quality threshold: point inliers for high quality
    // text 1038; quality threshold: point inliers for approximate quality (-1: none)
    int32_t option1038 = -1;
    int32_t option1039 = 10;  // text 1039; quality threshold: line inliers for high quality
    int32_t option1040 = 1;  // text 1040; length of the quality vote window
    bool option956 = true;  // text 956
    int32_t option1036 = -1;  // text 1036
    int32_t mappingValue2 = 10;
    int32_t mappingValue3 = 20;
    int32_t mappingValue4 = 5;
    int32_t mappingValue5 = 15;
    double mappingValue6 = 3.0;
    int32_t mappingValue7 = 15;
    int32_t mappingValue8 = 60;
    int32_t option873 = 3;  // enumeration; text 873
    int32_t mappingValue9 = 3;
    float mappingValue10 = 0.9f;
    bool option884 = false;  // text 884
    bool option885 = false;  // text 885
    float option881 = kNaNf;  // text 881
    float option883 = kNaNf;  // text 883
    bool option882 = false;  // text 882
    bool option915 = false;  // text 915
    int32_t option914 = -1;  // text 914
    int32_t option877 = 0;  // enumeration; text 877
    int32_t option886 = 1;  // enumeration; text 886
    bool option961 = false;  // text 961
    // Texts 951, 955, 952, 953, 954 and 1562 (the status policies' frame window, hold time,
    // match limit, low-match count, point-share limit and time limit) live in policySettings.
    WorldCallback callbackC;  // callback with a built-in default
    int32_t windowValue1 = 1;
    bool windowValue2 = true;
    int32_t windowValue3 = 4;
    // sqrt(5.991), set by the constructor: 95% chi-square gate for 2 degrees of freedom
    double chiSquareGate2a = kNaN;
    // sqrt(7.815), set by the constructor: 95% chi-square gate for 3 degrees of freedom
    double chiSquareGate3a = kNaN;
    double windowValue4 = 1.0;
    double windowValue5 = 0.005;
    bool windowValue6 = true;
    int32_t option210 = 2;  // enumeration; text 210
    double windowValue7 = 0.1;
    bool windowValue8 = true;
    bool option976 = false;  // text 976; a dynamic option sets it negated
    bool option975 = false;  // text 975
    bool windowValue9 = false;
    int32_t windowValue10 = 1;
    double windowValue11 = 0.4;
    double windowValue12 = 20.0;
    int32_t windowValue13 = 15;
    int32_t windowValue14 = 10;
    double windowValue15 = 0.0008726646259971648;
    double windowValue16 = 0.001;
    double windowValue17 = 0.06;
    bool backEndValue1 = false;
    bool backEndValue2 = false;  // a dynamic option sets it negated
    // text 1108; copied into finalPassOptimization by the final-pose computation
    bool option1108 = true;
    bool option1103 = false;  // text 1103
    bool option1104 = false;  // text 1104
    bool option1106 = true;  // text 1106
    bool option1107 = true;  // text 1107
    bool option1105 = false;  // text 1105
    int32_t option1109 = 5;  // text 1109
    int32_t option1110 = 5;  // text 1110
    int32_t backEndValue3 = 0;
    // becomes 1 in the after-frame stages' copy when backEndValue2 is set
    int32_t backEndValue4 = 0;
    int32_t option1043 = 0;  // enumeration; text 1043
    int32_t backEndValue5 = std::numeric_limits<int32_t>::max();
    int32_t backEndValue6 = 0;
    bool option1062 = false;  // text 1062
    int32_t option208 = 3;  // enumeration; text 208
    double backEndValue7 = 0.1;
    // texts 1129 and 1130; the window optimisation's Huber deltas of two- and three-dimensional
    // residuals: sqrt(5.991) and sqrt(7.815), set by the constructor
    double chiSquareGate2b = kNaN;
    double chiSquareGate3b = kNaN;
    double backEndValue8 = 1.0;
    double backEndValue9 = 0.005;
    bool backEndValue10 = true;
    // final-pass switch; set in the configuration copies of the final-pose computation and of the
    // global optimisation task
    bool backEndValue11 = true;
    double backEndValue12 = 0.333;
    // global optimisation request: the final-pose computation sets it from option1108 in its
    // configuration copy, the global optimisation task sets it in its copy
    bool finalPassOptimization = false;
    double backEndValue13 = 1.0;
    double backEndValue14 = 1.0;
    int32_t backEndValue15 = 15;
    // text 909; optimisation switch: the World's window-optimisation entry does nothing while it
    // is off; marginalizeFrameIfEnabled
    bool option909 = true;
    double option963 = kNaN;  // text 963
    RecordList backEndValue16;
    bool backEndValue17 = true;  // a dynamic option sets it negated
    bool backEndValue21 = false;
    bool backEndValue18 = false;
    bool backEndValue22 = false;
    bool backEndValue23 = false;
    bool backEndValue19 = false;
    bool option1425 = false;  // text 1425
    bool option1426 = false;  // text 1426
    bool option1427 = false;  // text 1427
    std::vector<int32_t> backEndValue20;
    bool option1428 = true;  // text 1428
    int32_t option1070 = 0;  // enumeration; text 1070
    int32_t option1094 = 20;  // text 1094
    int32_t option1095 = 20;  // text 1095
    int32_t option1096 = 1;  // text 1096
    float option1097 = 30.0f;  // text 1097
    int32_t option1098 = 20;  // text 1098
    int32_t option1099 = 20;  // text 1099
    bool option1100 = false;  // text 1100
    float option1101 = 30.0f;  // text 1101
    int32_t option1078 = 75;  // text 1078
    float option1079 = 1.0f;  // text 1079
    int32_t option1080 = 20;  // text 1080
    bool option1071 = false;  // text 1071
    int32_t option1081 = 12;  // text 1081
    int32_t option1082 = 50;  // text 1082
    float option1083 = 20.0f;  // text 1083
    bool option1084 = false;  // text 1084
    bool option1085 = false;  // text 1085
    int32_t option1086 = 3;  // text 1086
    float option1087 = 15.0f;  // text 1087
    float option1088 = 0.5f;  // text 1088
    float option1089 = 0.3f;  // text 1089
    bool option1092 = false;  // text 1092
    int32_t option1093 = 50;  // text 1093
    bool option1090 = false;  // text 1090
    int32_t option1091 = 50;  // text 1091
    int32_t option1077 = 0;  // text 1077
    bool option1068 = false;  // text 1068; set by the tracker's keyframe request
    bool option891 = true;  // text 891; external relative poses are accepted
    bool option1069 = false;  // text 1069; answered by a tracker query
    int32_t loopClosingValue1 = 15;
    int32_t loopClosingValue2 = 20;
    bool option1102 = false;  // text 1102
    int32_t option1111 = 50;  // text 1111
    bool option1112 = false;  // text 1112
    // Loop closing in the World (slam/backend LoopClosure.h): the steps after detection, the
    // global adjustment's settings, the keyframe window-optimisation stage (switched by
    // keyframeOptimizationStageEnabled) and the verification switch of the loop search; the
    // other loop settings are the options above, named below.
    bool loopFusionEnabled = false;     // pending constraints are fused, else dropped
    bool loopKeepProtection = false;    // culling protection left on a consumed constraint's frames
    bool optimizeAfterLoopFusion = false;     // the loop-fusion pose graph runs
    bool loopGlobalAdjustmentEnabled = false; // the global adjustment runs after fusion
    bool loopAdjustmentSynchronous = true;    // it runs inline, not on the optimisation slot
    bool loopAdjustmentGlobalSwitch = true;   // its copy's optimizationGlobalSwitch
    std::array<int32_t, 2> loopAdjustmentPasses = {5, 5}; // its copy's optimizationPassList
    bool optimizeEveryKeyframe = true; // after every keyframe, not only on request
    // Largest lead (seconds) of a keyframe's time over the World's current frame time for which
    // the stage still optimises; NaN: no test.
    double keyframeOptimizationMaxLead = kNaN;
    bool recordOptimizationMetric = false; // the stage's metric even without its flag text
    bool loopKeepSearching = false; // keep verifying an older keyframe's pairs after a constraint
    BV_CONFIG_ALIAS(loopDetectionMethod, option1070) // 0 off, 1 to 5 the detection methods
    BV_CONFIG_ALIAS(loopOldestKeyframeCount, option1094)
    BV_CONFIG_ALIAS(loopNewestKeyframeCount, option1095)
    BV_CONFIG_ALIAS(loopRecentFrameCount, option1096)
    BV_CONFIG_ALIAS(loopViewAngle, option1097) // degrees
    BV_CONFIG_ALIAS(sweepRecentKeyframeCount, option1098)
    BV_CONFIG_ALIAS(sweepAnchorCount, option1099)
    BV_CONFIG_ALIAS(sweepViewAngleFilter, option1100)
    BV_CONFIG_ALIAS(sweepViewAngle, option1101) // degrees
    BV_CONFIG_ALIAS(loopMatchMaxDistance, option1078)
    BV_CONFIG_ALIAS(loopMatchRatio, option1079)
    BV_CONFIG_ALIAS(loopMinMatches, option1080)
    BV_CONFIG_ALIAS(loopUseReprojectionFit, option1071)
    BV_CONFIG_ALIAS(loopMinRansacInliers, option1081)
    BV_CONFIG_ALIAS(loopMinFitInliers, option1082)
    BV_CONFIG_ALIAS(loopMinInterval, option1083) // seconds after the last accepted constraint
    BV_CONFIG_ALIAS(loopGroupMinSize, option1086)
    BV_CONFIG_ALIAS(loopGroupMaxAngle, option1087) // degrees
    BV_CONFIG_ALIAS(loopGroupMaxDistance, option1088)
    BV_CONFIG_ALIAS(loopGroupMaxScaleDifference, option1089)
    BV_CONFIG_ALIAS(loopGroupRecentOnly, option1092)
    BV_CONFIG_ALIAS(loopGroupRecentCount, option1093)
    BV_CONFIG_ALIAS(loopGroupTruncate, option1090)
    BV_CONFIG_ALIAS(loopGroupMaxSize, option1091)
    BV_CONFIG_ALIAS(loopMinVisiblePoints, option1077)
    // The window optimisation as the loop closing sets it: inline or on the optimisation slot,
    // at all, its global request, its rounds' iterations and its window kind (members declared
    // further down, so the types are spelt out).
    bool& windowOptimizationSynchronous() { return localBaSynchronous; }
    bool windowOptimizationSynchronous() const { return localBaSynchronous; }
    bool& windowOptimizationEnabled() { return option909; }
    bool windowOptimizationEnabled() const { return option909; }
    bool& optimizationGlobalSwitch() { return finalPassOptimization; }
    bool optimizationGlobalSwitch() const { return finalPassOptimization; }
    std::vector<int32_t>& optimizationPassList() { return localBaIterationsPerRound; }
    const std::vector<int32_t>& optimizationPassList() const { return localBaIterationsPerRound; }
    int32_t& optimizationWindowKind() { return localBaWindowKind; }
    int32_t optimizationWindowKind() const { return localBaWindowKind; }
    bool relaxationValue1 = false;
    bool relaxationValue2 = true;
    int32_t relaxationValue3 = 3;
    bool option1437 = true;  // text 1437
    bool relaxationValue12 = false;
    // when set, an initialisation-deadline annotation sets the World's initialisation deadline to
    // its time plus relaxationValue4
    bool initialisationDeadlineEnabled = false;
    double relaxationValue4 = 0.25;  // initialisation deadline delay, seconds
    // when set, the tracker rewrites option1197 for each frame from relaxationValue5 and the depth
    // frame
    bool depthScaledThresholdEnabled = false;
    float relaxationValue5 = 50.0f;  // factor of the depth-scaled threshold
    bool relaxationValue6 = false;
    bool relaxationValue7 = false;
    bool relaxationValue8 = false;
    int32_t relaxationValue9 = 0;
    int32_t relaxationValue10 = 0;
    int32_t relaxationValue11 = 15;
    bool matchingValue1 = true;
    double option1128 = 1.959591;  // text 1128
    int32_t matchingValue2 = 50;
    int32_t matchingValue3 = 2;
    float matchingValue4 = std::numeric_limits<float>::max();
    bool option773 = false;  // text 773
    int32_t matchingValue5 = 10;
    int32_t matchingValue6 = 20;
    bool option889 = true;  // text 889
    bool option7 = false;  // text 7
    int32_t option1060 = 0;  // text 1060
    int32_t option1199 = 1;  // text 1199
    int32_t option1198 = 3;  // text 1198
    int32_t option1200 = 0;  // enumeration; text 1200
    float option1204 = 0.82f;  // text 1204
    float option1205 = 0.41f;  // text 1205
    int32_t option1206 = 525;  // text 1206
    float option1207 = 0.75f;  // text 1207
    float option1203 = 0.1f;  // text 1203
    bool option1065 = false;  // text 1065
    bool matchingValue18 = false;
    bool option1122 = false;  // text 1122
    double option1208 = 5.0;  // text 1208; stereo reprojection threshold, pixels
    double matchingValue7 = 0.99998;  // angle threshold of the two-view test
    double matchingValue8 = 0.1;  // minimum stereo depth, metres
    double matchingValue9 = 10.0;  // maximum stereo depth, metres
    bool matchingValue10 = false;
    bool option890 = true;  // text 890; external-pose switch
    float matchingValue11 = 0.4f;
    int32_t option984 = 50;  // text 984
    double option985 = 0.8;  // text 985
    int32_t matchingValue12 = 2;
    double option1007 = 1.0;  // text 1007
    double option1008 = 25.0;  // text 1008
    bool option192 = false;  // text 192
    bool matchingValue13 = false;
    bool matchingValue14 = false;
    int32_t matchingValue15 = 0;
    int32_t matchingValue16 = 80;
    // text 1197; maximum line depth in metres (the depth-scaled threshold); rewritten for each
    // frame when depthScaledThresholdEnabled is set
    double option1197 = 5.0;
    bool matchingValue17 = false;  // the line depth limit applies also to the World's current frame
    double keyframesValue1 = kNaN;
    int64_t keyframesValue2 = 16;
    int64_t keyframesValue3 = 5;
    int64_t keyframesValue4 = 5000;
    double keyframesValue5 = 0.3;
    // texts 1123 and 1124; the window optimisation's inlier gates at pyramid level 0 (scaled by
    // the level weight): sqrt(5.991) and sqrt(7.815), set by the constructor
    double chiSquareGate2c = kNaN;
    double chiSquareGate3c = kNaN;
    double keyframesValue6 = 1.0;
    int32_t keyframesValue7 = 3;
    bool keyframesValue8 = true;
    double keyframesValue9 = 1.6;
    double option1125 = 15.0;  // text 1125
    double option1126 = 7.5;  // text 1126
    double option1127 = 2.5;  // text 1127
    bool option1032 = false;  // text 1032
    int32_t option1033 = -1;  // text 1033
    // text 805; line segments are detected and their endpoint depths sampled only when set
    bool lineFeaturesEnabled = false;
    bool greyMapPointColours = false; // map mesh: point boxes in their image's grey, 0.05 m wide
    bool option806 = false;  // text 806; second line-feature switch
    bool option807 = false;  // text 807
    bool option808 = false;  // text 808
    bool option809 = false;  // text 809
    bool featuresValue32 = false;
    bool featuresValue33 = false;
    bool featuresValue34 = false;
    bool option815 = false;  // text 815
    bool option981 = false;  // text 981; stereo depth of line segments
    bool option982 = false;  // text 982
    bool option816 = true;  // text 816
    bool option817 = false;  // text 817
    int32_t option211 = 0;  // enumeration; text 211
    int32_t featuresValue1 = 3;
    // line error threshold mode: 1 selects featuresValue4, otherwise featuresValue3 applies
    int32_t featuresValue2 = 1;
    double featuresValue3 = 0.1;  // line error threshold
    double featuresValue4 = 0.001;  // line error threshold of mode 1
    double featuresValue5 = 25.0;
    double featuresValue6 = 40.0;
    bool featuresValue7 = true;
    bool featuresValue8 = false;
    bool option871 = true;  // text 871
    bool featuresValue9 = true;
    bool featuresValue10 = false;
    bool featuresValue11 = false;
    bool featuresValue12 = false;
    bool option1046 = false;  // text 1046; live-match refinement switch
    bool option1061 = false;  // text 1061; a switch of the front end's keypoint detection
    bool featuresValue35 = false;
    bool option991 = false;  // text 991
    bool featuresValue36 = false;
    bool featuresValue13 = false;  // heads-up text switch
    bool featuresValue37 = false;
    bool featuresValue14 = false;
    bool featuresValue15 = true;
    bool featuresValue16 = false;
    bool featuresValue17 = true;
    bool featuresValue18 = true;
    bool featuresValue19 = false;
    bool featuresValue20 = false;
    float featuresValue21 = 0.5f;
    float featuresValue22 = kNaNf;
    int32_t featuresValue23 = -1;
    bool featuresValue24 = false;
    bool featuresValue25 = false;
    bool option1030 = false;  // text 1030
    bool featuresValue26 = true;  // final-pose switch
    bool featuresValue38 = false;
    bool featuresValue27 = false;
    double featuresValue28 = 1e-06;
    bool featuresValue29 = false;
    bool featuresValue39 = false;
    bool featuresValue40 = false;
    bool featuresValue41 = false;
    bool recentStateQueriesEnabled = false;  // state-at-time queries use the recent-state buffer
    // The sparse tracker's frame outcome: the status report takes the World's pose state of the
    // frame (and, in pose-history mode, the prior asks the history for it); a lost frame is carried
    // on over the IMU from the newest keyframe.
    bool statusPoseFromWorld = false;
    bool recoverLostOverImu = false;
    // The status report also carries the inertial initialisation's statistics and the relative
    // pose of the input's first two cameras.
    bool reportInertialStatistics = false;
    bool option872 = false;  // text 872
    int32_t option895 = 0;  // text 895; multi-camera frame identifier
    bool option988 = false;  // text 988
    bool option964 = false;  // text 964
    bool option989 = false;  // text 989
    double option990 = 70.0;  // text 990
    bool featuresValue31 = false;
    bool option441 = false;  // text 441
    bool option126 = false;  // text 126
    std::vector<std::string> enabledFlags;  // texts of the enabled switches; tests membership
    bool option962 = false;  // text 962
    bool option1406 = false;  // text 1406
    // enumeration; text 169; which IMU biases are estimated: from 1 the gyroscope bias, from 2
    // also the accelerometer bias
    int32_t estimatedImuBiases = 0;
    BV_CONFIG_ALIAS(imuEstimationLevel, estimatedImuBiases)
    bool option170 = false;  // text 170
    bool inertialValue1 = true;
    int32_t inertialValue2 = 3;
    int32_t inertialValue3 = 6;
    double option576 = kNaN;  // text 576
    double inertialValue8 = 2.0;
    bool option577 = false;  // text 577
    bool option580 = false;  // text 580
    // text 581; the initialisation stage compares it with the time span of the inertial
    // initialisation result
    double option581 = 0.0;
    bool inertialValue9 = false;  // gravity-alignment switch of the tracker's motion prior
    bool option1001 = false;  // text 1001
    bool inertialValue10 = false;
    bool inertialValue11 = false;  // keep-saturated-samples switch
    bool inertialValue12 = false;
    bool option1004 = false;  // text 1004
    bool inertialValue13 = false;
    bool option905 = false;  // text 905
    // weight of the inertial factors in the sliding-window graph dump while the inertial state's
    // noise1IntervalConstant is set
    double inertialValue15 = 5.0;
    double inertialValue16 = 1.0;  // the same weight while noise1IntervalConstant is clear
    bool option167 = false;  // text 167
    bool option168 = false;  // text 168
    bool option1413 = false;  // text 1413
    // text 1414 (stationaryReset); when set, frame intake copies the post-tracking filter's pose
    // into the inertial state's imuFromColor while the device rests
    bool option1414 = false;
    // text 1415 (stationaryResetDistance); largest length of the filter's second 3-vector for
    // that copy
    double option1415 = 0.5;
    double option1002 = 0.10471975511965978;  // text 1002
    double option3 = 1.0;  // text 3
    double option1057 = 0.04363323129985824;  // text 1057
    double option1058 = 0.1;  // text 1058
    double diagnosticsValue1 = 1.0;
    bool option620 = false;  // text 620
    bool option864 = false;  // text 864
    bool option965 = false;  // text 965
    bool option862 = false;  // text 862
    bool option868 = true;  // text 868
    int32_t option867 = 0;  // text 867
    double option866 = 30.0;  // text 866
    std::string option870;  // text 870
    // when set, the metrics export walks the World's metric recorders
    bool exportRecorderMetrics = false;
    bool option863 = false;  // text 863
    std::string ganttDumpPath = kDefaultGanttDumpPath;  // text 865; path of the timing (Gantt) dump
    int32_t option869 = 500;  // text 869
    bool diagnosticsValue2 = false;
    // text 903; second-camera keypoints are detected on stereo frames only when set
    bool detectSecondCamera = true;
    bool option1066 = false;  // text 1066
    bool option910 = false;  // text 910
    int32_t option911 = 30;  // text 911
    bool option912 = false;  // text 912
    int32_t option913 = -1;  // text 913; IMU sample limit (-1: none)
    double option916 = kNaN;  // text 916
    std::string miscValue1;  // path of the reference mesh file (.ply or .obj)
    bool option1005 = false;  // text 1005
    double miscValue2 = kNaN;
    double miscValue3 = kNaN;
    double miscValue4 = kNaN;
    bool option1561 = true;  // text 1561
    bool option1000 = false;  // text 1000
    bool option998 = false;  // text 998
    bool option986 = false;  // text 986
    bool option987 = false;  // text 987
    bool option996 = false;  // text 996
    bool option997 = false;  // text 997
    bool option999 = false;  // text 999
    int32_t option840 = 2;  // enumeration; text 840
    bool option1298 = false;  // text 1298
    bool option1299 = false;  // text 1299
    bool option983 = false;  // text 983
    bool option993 = false;  // text 993; live-snapshot switch
    // text 1166; when set (and synchronousMode is clear), a background job's result is dispatched
    // on the World's queue; otherwise it is appended to the World's low-priority task list
    bool queueJobResults = false;
    // text 995; after stereo matching, keypoint depths come from the World's reference mesh at the
    // ground-truth pose instead of stereo triangulation
    bool depthFromReferenceMesh = false;
    double miscValue5 = 45.0;
    double miscValue6 = 1.0;
    bool miscValue7 = false;  // scene-depth switch (both miscValue7 and miscValue8 must be set)
    bool miscValue8 = false;  // scene-depth switch
    int32_t option1114 = 35;  // text 1114
    int32_t option1115 = 100;  // text 1115
    int32_t option1116 = 0;  // text 1116
    int32_t option1117 = 8;  // text 1117
    int32_t option1118 = 50;  // text 1118
    int32_t option1119 = 50;  // text 1119
    int32_t option1120 = 100;  // text 1120
    double option1121 = 2.0;  // text 1121
    int32_t miscValue9 = 0;
    std::string miscValue10;


    // Further members read by the World's stages, after the members above.
    // The frame pose optimiser's inlier gates: the single-camera and stereo reprojection
    // thresholds at pyramid level 0 (pixels; sqrt(5.991) and sqrt(7.815), set by the
    // constructor), the line inlier sigma (pixels), the five-sample line distance switch and
    // the weight of depth residuals.
    double poseMonoInlierThreshold = kNaN;
    double poseStereoInlierThreshold = kNaN;
    double poseLineInlierSigma = 1.0;
    bool poseFiveSampleLines = false;
    double poseDepthWeight = 1.0;
    // What camera set-up (front-end mode) 1 becomes when the map has no usable reference
    // (resolveForWorld, adjustedForLiveFrame): 1 set-up 2; 0 set-up 2 with the switch, else 0;
    // other values keep 1. Values of 2 and more also let set-up 1 probe the map initialisation.
    int32_t autoSetupOverride = 0;
    bool autoSetupPrefersMode2 = false;
    bool biasesFromFilterState = false;
    bool checkFrameInertial = false;
    bool estimateTimeOffset = false;
    int32_t featureJobMode = 0;
    std::array<double, 3> fixedGravity = {kNaN, kNaN, kNaN};
    bool forceKeepImages = false;
    bool forceMapMaintenance = false;
    bool forceTimeOffsetEstimation = false;
    bool forceWindowModeOne = false;
    bool fullResetOnLoss = false;
    int32_t holderWindow = 30;
    // The time-offset stage also fits the camera-IMU rotation and the gyroscope bias and publishes
    // the corrected IMU extrinsic instead of re-stamping the samples.
    bool imuCalibrationReportMode = false;
    int32_t intensityMode = 0;
    int32_t keepDescriptorOnRehost = 0;
    bool keepFrameImages = false;
    bool keepKindZeroLines = false;
    bool keepPoseOnLoss = false;
    bool keepShrunkSlotMatches = false;
    int32_t lineExtractionMode = 0;
    bool lineMatchBackEndStage = false;
    bool liveLineExtraction = false;
    std::vector<std::string> lowPriorityDeferredNames;
    double lowPriorityTimeLimitMs = kNaN;
    int32_t mapMaintenanceMode = 3;
    std::string maskingCacheRoot;
    std::string maskingEndpoint;
    int32_t maskingMode = 0;
    std::string maskingModel;
    int32_t maskingPersonLabel = -1;
    // How long the person mask waits for the inference service before detection goes on
    // unmasked (seconds).
    double maskingTimeoutSeconds = 1.0;
    // The inference service's CURVE public key that the person mask's client pins, and the
    // client's own secret key (40 Z85 characters each; empty: plaintext, accepted only on a
    // loopback endpoint, and a key pair made per client).
    std::string maskingServerKey;
    std::string maskingClientSecretKey;
    int32_t minKeypointsForCandidate = 0;
    bool optimiseLineMatches = false;
    bool orientationFromSecondAngle = false;
    int32_t pointTrackingFrames = -1;
    int32_t posePredictionPolicy = 0;
    // The motion model predicts the frame after a new keyframe from that keyframe and the frame
    // before it (its newest interval's last frame), not from the keyframe paired with itself,
    // which gives no velocity. Set by the sparse builder: without it each frame after a keyframe
    // is predicted standing still, in a fast turn a few degrees off, where a solve on a few
    // matches trades the missing turn for a shift (frame 70 of the TUM stretches taken three
    // frames at a time, 18 reference inliers, went 6 cm off from a prediction 1.2 cm off).
    bool motionModelAcrossNewKeyframe = false;
    // After a relocalisation the motion model keeps predicting motion: the frame after two
    // relocalised frames is extrapolated from the velocity between them (each was placed into the
    // map afresh, so their difference is the camera's motion), and the frame after a lone one is
    // turned on at the turn rate tracking last measured. Without it the extrapolation starts again
    // at every relocalised frame and holds its pose still; in a turn that goes on the next frame
    // is then lost and relocalised again (nine frames in a row from frame 44 of the TUM stretches
    // taken three frames at a time, each predicted 4 to 8 degrees off). Set by the sparse builder.
    bool motionModelAfterRelocalisation = false;
    bool predictionStrictMode = false;
    bool predictPoseFromHistory = false;
    bool preferPreviousFrameReference = true;
    bool refinementReturnToFrameTracking = false;
    bool rehostLineFeatures = false;
    bool rehostPointFeatures = false;
    int32_t relocalisationMode = 0;
    bool relocaliseFromPosePrior = true;
    bool relocaliseOnLoss = false;
    // The relocalisation of a lost frame also tries the map's keyframes that look most nearly
    // along the lost camera (kRelocalisationViewDirectionFrames of them, chosen by viewing
    // direction and favouring keyframes that see more points), after the keyframes nearest to
    // its guess: a keyframe far from the guess that looks at the same scene is otherwise tried
    // only when the rotating share of the search reaches it.
    bool relocaliseByViewDirection = false;
    // A frame whose solve against the reference keyframe failed stands on the local map only
    // when enough of its local-map matches are inliers (kLocalMapMinInlierShare), and a
    // relocalisation only when its local-map solve does; otherwise the map is searched for the
    // frame. On by default, as the sparse builder sets it with either recovery: without it a frame
    // predicted at the previous frame's pose that the reference keyframe no longer holds is posed
    // on a few chance matches of the local map (16 to 39 inliers at the end of the slow TUM
    // stretch, where the trajectory ran 80 cm off within 24 frames).
    bool checkLocalMapInlierShare = true;
    // With checkLocalMapInlierShare, a frame the reference keyframe held is searched for in the
    // map too when its local-map solve keeps under that share and moved it more than
    // kLocalMapMaxShiftOnSmallShare from its prediction. Set by the sparse builder with the
    // "restart" recovery only: the bare defaults, whose keyframes are sparser, lean on such solves
    // (on the slow TUM stretch 25 frames were relocalised with it and 70 of 171 "high" frames
    // went more than 5 cm or 3 degrees off).
    bool searchFarShiftOnSmallShare = false;
    // With checkLocalMapInlierShare, a frame the local-map solve alone holds surely enough is
    // offered as a keyframe along a turn. Set by the sparse builder with the "restart" recovery
    // only: in the depth-and-sparse set (recovery "relocalise") those keyframes cost the loop
    // closer every loop on the recorded TUM stretches.
    bool keyframesFromLocalMapHold = false;
    // With keyframesFromLocalMapHold, a frame within this many frames after a relocalised one is
    // not offered on the local map's hold alone: it needs the reference keyframe's high count of
    // inliers. Set by the sparse builder.
    int32_t localMapHoldKeyframeFramesAfterRelocalisation = 0;
    bool removeOldHolders = false;
    int32_t retainedFramesLimit = 100;
    int32_t retainMode = 0;
    float retirementBudgetMs = kNaNf;
    bool returnToFrameTracking = true;
    bool runDeferredTasksImmediately = false;
    bool runStage12 = false;
    bool runStage2 = false;
    bool runStage3 = false;
    bool runStage4 = false;
    bool runStage6 = false;
    bool runStage7 = false;
    bool shrinkOldHolders = false;
    bool skipInertialInitialisation = true;
    bool slidingWindowRefinement = false;
    bool smoothOutputPose = false;
    // The same switch under the name the tracker's run-time options and its post-frame copy
    // use (cleared in that copy; a dynamic option sets it negated).
    BV_CONFIG_ALIAS(featuresValue30, smoothOutputPose)
    bool statsIncludeSecondMatchList = false;
    bool stereoLineMatching = false;
    bool stopAtFirstValidPose = false;
    bool trackingJobFlag = false;
    int32_t trackingMethod = 0;
    int32_t trackingReferenceForced = 0;
    int32_t trackingReferenceMode = 0;
    int32_t trackingStateInit = 1;
    bool useFixedGravity = false;
    bool useGravityModel = false;
    int32_t windowMode = 0;
    int32_t windowRefinementResetMode = 0;
    int32_t windowRefinementResetPolicy = 2;

    // The per-frame decision policies and the values they read (tracking/dense/policies): the
    // World hands them a policy context over itself and this configuration. The keyframe policy
    // (consulted by the keyframe insertion) defaults to the criteria policy; no recovery policy
    // (the per-frame step's reference choice, text 918) and no status policy (its frame-mode
    // decision, text 919) by default (the World then uses status 1). The policy settings hold the
    // timestamp lists and the composite policies' members (texts 942, 943, 950).
    KeyframePolicy keyframePolicy;
    RecoveryPolicy recoveryPolicy;
    StatusPolicy statusPolicy;
    SparsePolicySettings policySettings;

    // Members the sparse tracker builder fills from a tracker configuration (its sparse rows,
    // named by their role there; defaults as in the tracker option catalogue). Words are stored
    // as the values of their accepted-word tables. Besides these, the builder writes the grid
    // size into gridCellWidth and gridCellHeight, the time-offset switch into
    // estimateTimeOffset, the keyframe frame gap, the window match-count mode and the ratio
    // policy's tracked-count limit into policySettings, the reference mesh path into miscValue1
    // and the reference mesh triple into miscValue2 to miscValue4.
    //
    // Eight of the rows that name the keyframe window are kept here for the configuration's
    // readers and nothing in the tracker acts on them: minKeyframes, windowKeyframes,
    // marginalise, fixedLag, globalBundle, refineStructure, robustKernel and depthPoints. The
    // window takes its frames, fixed landmarks, point kind and inertial terms from its own members
    // below (localBaWindowSize, localBaWindowKind, localBaFixLandmarks, sensorMode,
    // inertialWindow), which no tracker configuration row sets. In particular the
    // window holds localBaWindowSize keyframes whatever windowKeyframes says (12 in the
    // catalogue, 4 in the sparse defaults). Sized by windowKeyframes, the sparse defaults'
    // window of 4 keyframes made the preset's TUM road worse (every second frame: 4 frames
    // called high beyond 5 cm or 3 degrees instead of none, and a 6.2 cm jump).
    bool synchronousReferenceUpdate = true;
    bool withoutImu = false;  // the configuration's use-IMU switch, inverted
    bool depthCheck = false;
    bool ownFilter = false;
    bool holdOnLoss = false;
    double extrinsicsWeight = 1.0;  // single-precision value
    int64_t maxLandmarks = 16;
    int32_t descriptor = 0;
    int32_t cameraModel = 3;
    int32_t matcher = 1;
    bool timeOffsetEstimation = false;
    bool rollingShutter = false;
    bool firstCamera = true;
    bool secondCamera = true;
    bool thirdCamera = true;
    bool fourthCamera = false;
    bool trackLost = true;
    bool relocalisation = false;
    bool withRelocaliser = false;  // read only while relocalisation is set
    bool refinePose = true;
    bool fifthCamera = true;
    // An integer the builder does not read; the builder copies it into optionCopies.carriedMode.
    int32_t carriedMode = 0;
    bool depthInit = false;
    bool relocaliseLost = false;
    bool relocaliseInit = true;
    bool stereo = true;
    bool stereoRectified = false;
    bool stereoDepth = false;
    double baselineScale = 1.0;  // single-precision value
    bool lines = false;
    bool serialise = false;
    int32_t maxFrameGap = -1;
    int32_t minParallax = 3;
    int32_t biasMode = 1;
    double gyroscopeNoise = 0.10000000149011612;  // single-precision value
    double accelerometerNoise = 0.0010000000474974513;  // single-precision value
    double imuRate = 25.0;  // single-precision value
    int32_t optimiser = 2;
    int32_t optimiserSeed = 0;
    int32_t mapPoints = 80;
    bool estimateAccelerometerBias = false;
    int32_t initialiser = 1;
    int32_t featureMode = 3;
    int32_t featureCount = 0;
    int32_t inertialInit = 1;
    int32_t inertialLevels = 4;
    double pyramidScale = 1.600000023841858;  // single-precision value
    bool robustKernel = false;
    bool useGyroscope = true;
    bool useAccelerometer = true;
    bool useScale = true;
    bool backgroundMapping = true;
    bool useGravity = true;
    bool useVelocity = true;
    bool useBias = true;
    bool fuseLandmarks = true;
    bool depthPoints = false;
    double minInlierRatio = 0.33300000429153442;  // single-precision value
    bool marginalise = false;
    bool globalBundle = false;
    bool fixedLag = false;
    int32_t recoveryMode = 0;
    int32_t inertialMode = 0;
    int32_t maxKeyframes = 10000;
    int32_t statusMode = 0;
    double gravityWeight = 5.0;  // single-precision value
    double velocityWeight = 1.0;  // single-precision value
    bool planeDetection = false;
    bool mapSaving = true;
    bool mapLoading = false;
    bool mapMerging = false;
    bool resetOnJump = false;
    bool resetOnStill = false;
    bool resetOnLoss = false;
    bool trackRecover = true;
    bool outlierRejection = false;
    bool trackReset = false;
    bool sharedMap = false;
    bool cullKeyframes = true;
    bool cullPoints = true;
    bool estimateScale = false;
    float priorWeight = 0.5f;
    float maxPriorAge = kNaNf;
    bool weightedPrior = false;
    bool undistortPoints = true;
    bool subpixel = true;
    bool rotationInvariant = false;
    bool scaleInvariant = true;
    int32_t initialiserDepth = 1;
    int32_t threads = 0;
    bool localMapping = true;
    // Local keyframe selection: the mode (0 neighbourhood, 1 covisibility tree, 2 bounded,
    // 3 newest keyframes, 4 all keyframes; another value selects nothing), mode 2's neighbours
    // per observer, their minimum covisibility, whether observers are trimmed to the cap, the cap
    // (also the cap of the spatial top-up) and the least list size; the spatial top-up switch with
    // its largest optical-axis angle (degrees) and camera distance (metres).
    int32_t localKeyframeSelection = 0;
    int32_t localMapNeighbourCount = 10;
    int32_t localMapMinCovisibility = 15;
    bool localMapTrimObservers = false;
    int32_t localMapMaxKeyframes = 80;
    int32_t localMapMinKeyframes = 0;
    bool localMapSpatialTopUp = false;
    double localMapMaxAngle = 45.0;
    double localMapMaxDistance = 1.0;
    // Keyframe search by pose: a keyframe qualifies only with more point observations than this;
    // whether the view-direction search first compares the reference poses.
    int32_t minReferenceKeyframePoints = 0;
    bool useReferencePosesForKeyframeSearch = false;
    bool estimateGyroscopeBias = false;
    int32_t imuModel = 2;
    int32_t loopDetector = 0;
    int32_t loopInterval = 15;
    bool loopVerify = true;
    bool loopGlobal = false;
    int32_t maxMatches = 50;
    float maxReprojectionError = std::numeric_limits<float>::max();
    int32_t minKeyframes = 2;
    int32_t windowKeyframes = 12;
    int32_t minTracked = 20;
    bool loopClosure = true;
    bool debugMatches = false;
    int32_t motionPrior = 0;
    bool refineStructure = false;
    bool externalReady = false;
    bool lowLatency = false;
    double stillThreshold = 0.25;
    bool modelRenderOption = false;
    bool dropFrames = false;

    // Second copies of some of the members above, made by the builder right after it read them.
    struct OptionCopies {
        int32_t matcher = 1;
        bool timeOffsetEstimation = false;
        bool rollingShutter = false;
        bool firstCamera = true;
        bool secondCamera = true;
        bool thirdCamera = true;
        bool relocalisation = false;
        bool withRelocaliser = false;
        bool refinePose = true;
        int32_t carriedMode = 0;
    };
    OptionCopies optionCopies;

    // The local-map point searches (slam/matching).
    bool alignedCameraCandidates = false; // candidates only from the keyframe camera best aligned
    int32_t localMapCandidateLimit = -1;  // candidate limit of the local-map search, when positive
    bool projectionDistanceCheck = true;  // distance-range gate of the reference projection search

    // The descriptor-index matching and the list-driven point search (slam/matching).
    int32_t epipolarMatchMethod = 0; // 0 exhaustive, 1 keypoint grid, 2 descriptor index
    int32_t lshTableNumber = 12;     // stored descriptor indexes of the keypoint sets
    int32_t lshKeySize = 20;
    int32_t lshMultiProbeLevel = 0;
    bool lshUseBitset = true;
    uint64_t maxIndexMatches = std::numeric_limits<uint64_t>::max(); // descriptor matches kept
    double referenceSearchRadius = 15.0; // pixels, window half-size of the list-driven search
    bool rotationConsistencyCheck = false; // rotation filter of the list-driven search
    bool useSecondOrientation = false;     // rotation tests compare the second orientation
    // The small Ceres fits: the function tolerance of the Ceres pose refinement and the Huber
    // threshold of the loop-closure similarity fit (sqrt(5.991), pixels).
    double poseFitFunctionTolerance = 1e-6;
    double loopFitHuberThreshold = 2.4476519360399265;

    // The line matching into new keyframes (slam/matching): a segment already observed as another
    // line landmark fuses the two only when their observations lie on one line.
    bool lineFusionConflictCheck = true;
    // The first search of the live frame (slam/matching): the strategy and the reference-keyframe
    // variant the front end sets per frame, projection tracking from the previous frame, the hint
    // searches' limits for a frame whose keyframe decision was withdrawn, the line stages and the
    // match-count limit of the list-driven projection search.
    int32_t searchMode = 0;
    int32_t referenceSearchMode = 0;
    bool projectionTracking = false;
    int32_t keyframeMatchDistance = 50;
    double keyframeMatchRatio = 0.8;
    bool trackLines = false;
    bool referenceLineSearch = false;
    int32_t lineMatchMethod = 0; // 0 projection, 1 profile vote, 2 line tracking
    uint64_t maxProjectionMatches = std::numeric_limits<uint64_t>::max();
    // The local-map association of the live frame and of its camera records (slam/matching):
    // the point search's distance-range and first-radius switches, its two radii (pixels) and
    // oblique-view factor, the keyframe-by-keyframe variant, whole-map candidates, whether
    // provisional matches come back where their keypoint stayed free, and whether a camera
    // record's pose is offered to the World's viewpoint set.
    bool distanceRangeCheck = true;
    bool firstRadiusSwitch = false;
    double firstSearchRadius = 2.5;
    double secondSearchRadius = 7.5;
    double obliqueSearchFactor = 1.6;
    bool keyframeProjectionSearch = false;
    bool wholeMapSearch = false;
    bool keepProvisionalMatches = false;
    bool offerViewPoses = false;
    // The point fusion into keyframes (slam/matching): the search window's half-size per unit of
    // level scale (pixels) and the single-camera depth gate.
    double fusionSearchRadius = 3.0;
    bool fusionDepthCheck = false;
    // The line landmark refinement against the live frame (slam/matching): the error gate in
    // pixels (threshold of its line costs, doubled for two-camera costs, and the bound for
    // re-admitting an outlier match), the two-camera costs of stereo observations with known
    // segment depths, and whether refined lines get their endpoint spreads estimated. The
    // estimation's mode, thresholds and least sample count are lineUncertaintyMode,
    // lineRangeSpreadThreshold, lineLengthSpreadThreshold and lineUncertaintyMinObservations
    // (aliases below); its Monte Carlo trials use this Huber scale.
    double lineGate = 1.0;
    bool stereoLineResiduals = false;
    bool lineUncertaintyEnabled = false;
    double lineUncertaintyHuberScale = 1.0;
    // The stereo rotation check: when set, every tracked frame updates the sparse tracker's stereo
    // consistency monitor (slam/world/StereoEpipolarResiduals.h) and the frame's result carries
    // its estimate.
    bool stereoRotationCheck = false;
    // The dense tracking core's question whether the World's third job slot is busy is answered
    // with no while this is set.
    bool ignoreThirdJobBusy = true;
    // New-point triangulation between keyframes (slam/backend): what is triangulated, how many
    // covisible neighbours and of what weight, the interval-chain top-up and the neighbour order,
    // the holds that keep the frames of a running job alive, whether the job runs on its slot's
    // queue, and the observations a camera record needs before it counts as tracked.
    bool triangulatePoints = false;
    bool triangulateLines = false;
    int32_t minTriangulationCovisibility = 15;
    bool topUpTriangulationNeighbours = false;
    int32_t reverseTriangulationNeighbours = 0; // 1 reverses the neighbour order
    bool holdTriangulatedKeyframe = false;
    bool asyncTriangulation = false;
    bool triangulateEvenIfSlotBusy = true;
    uint64_t minTrackedPoints = 16;

    // The local bundle adjustment (slam/window). Sensor mode picks the point kind: 0 points with
    // measured depth, 1 plain points, 2 and 3 stereo points. A background solve's result stays in
    // its task slot until the World applies it (keepBackgroundResultInSlot), else it is posted on
    // the World's queue (postBackgroundResult) or appended to the World's low-priority task list.
    int32_t sensorMode = 0;
    bool keepBackgroundResultInSlot = true;
    bool postBackgroundResult = false;
    bool pruneDisconnectedGroups = false;
    bool localBaSynchronous = true;
    double localBaTimeBudget = 0.333; // seconds after the live frame's mid-exposure time
    int32_t localBaTrustRegion = 0;   // 1 dogleg, else Levenberg-Marquardt
    bool localBaLongSolve = false;    // 200 iterations in both rounds
    std::vector<int32_t> localBaIterationsPerRound; // empty: 5, then 10
    double localBaFunctionTolerance = 1e-6;
    int32_t localBaFixAllPoses = 0;
    int32_t localBaCorrectionMode = 0; // 0 newest node's correction, 1 nearest frame's, 2 none
    bool localBaFixLandmarks = false;
    bool localBaFrameTimeMetric = false;
    int32_t localBaPinning = 0; // 2 pins every free frame, 3 the anchor only
    bool localBaPinAnchor = false;
    // The default window: its size, selection kind and covisibility of WindowSelectionSettings.
    int32_t localBaWindowSize = 10;
    int32_t localBaWindowKind = 0;
    int32_t localBaMinCovisibility = 0;
    bool localBaFixLandmarkSharingFrames = false;
    // The newest keyframe is optimised in the default window, whose fixed neighbours then hold
    // its gauge, rather than held as the gauge. Set by the sparse builder: a keyframe taken in a
    // near-pure turn over a far scene carries a vertical shift that a tilt cancels in its image,
    // and held, it keeps the frames tracked on it off (frame 81 of the slow TUM stretch, taken
    // every frame, 3.1 degrees off in its fastest turn; 2.9 with the keyframe optimised).
    bool localBaNewestKeyframeFree = false;
    // Depth terms, in the window and in the live pose solve, also for depth cameras whose frames
    // carry no shift model (metric depth images), through the plain disparity model of
    // DepthModel.h.
    bool depthTermsWithoutShiftModel = false;
    bool allowDisconnectedWindow = false;
    bool keepLoopConstraints = false;
    int32_t poseGraphMinCovisibility = 0;
    bool windowCovariance = false;
    bool inertialWindowCovariance = false;
    bool covarianceFromSolver = false;
    std::array<bool, 2> gravityRealign = {false, false};
    bool globalBaInertialOptionOff = false;
    int32_t inertialWindow = 0;
    bool lineLandmarks = false;
    bool lineLandmarksGlobalOff = false;
    // The line landmarks of the local bundle adjustment: the line mode (0 refine each line alone,
    // 1 every line in the window, 2 refitted lines in the window and the others alone, 3 lines
    // whose two segment parameters are at most lineSegmentLimit in the window and the others
    // alone, another value neither), the factor of the window residuals' losses, the inlier
    // thresholds (pixels) of the single-line refinement and of the window residuals, whether end
    // points behind the camera are repaired, the infinite-line-end manifolds of the end points,
    // and whether a line whose anchor observation is rejected moves to an observing keyframe.
    int32_t lineMode = 3;
    double lineSegmentLimit = 0.1;
    double lineLossScale = 1.0;
    double lineRefineInlierThreshold = 1.0;
    double lineInlierThreshold = 1.0;
    bool lineClipBehindCamera = true;
    bool lineEndParameterisation = false;
    bool lineReanchorRejectedAnchor = false;
    bool smallWindowRefinement = false;
    // The small-window refinement of visual-inertial tracking: gravity estimated, frames kept,
    // whether the newest frame's information takes every factor, and its diagnostics (the window
    // covariance's check, the factor graph, the report of changes and costs). Its Huber deltas
    // (sqrt(5.991), sqrt(7.815), 1 and 0.005) are set by the constructor.
    bool smallWindowGravity = true;
    int32_t smallWindowSize = 3;
    bool smallWindowFullInformation = true;
    bool smallWindowStateCheck = false;
    bool smallWindowGraph = false;
    bool smallWindowCostReport = false;
    std::array<double, 4> smallWindowHuberThresholds = {kNaN, kNaN, 1.0, 0.005};
    // The inertial states of the local bundle adjustment: stored covariances become priors of
    // later runs; the live session takes part only once its entry's second flag is set, or never;
    // the newest per-frame bias pair is held; request-mode-3 runs leave fixed frames' biases or
    // gravity free.
    bool inertialStoredPriors = false;
    bool inertialRequireEntryFlag = false;
    bool inertialLiveGroupOff = false;
    bool inertialSeedFromLiveFrame = false;
    bool mode3FreeFixedBiases = false;
    bool mode3FreeFixedGravity = false;

    // The monocular map start (slam/backend). World mode 1 is a World without depth, whose map
    // starts from two views, known poses or a ground plane as mapInitMode chooses (0 and 1: the
    // per-frame step makes keyframes itself; 2 posed reference; 3 tracked and 4 matched two-view
    // correspondences; 5 a pool of candidate references; 6 ground plane; 7 a loaded start
    // record). The two-view start: the matching distance and the counts an attempt needs, the
    // statistics window (seconds), the gravity alignment of the reference and the bundle
    // adjustment's switch (its time budget is optimizationTimeBudget below); the model choice
    // (parallax in degrees, triangulated points per model, inliers a model needs, 0 off, the
    // homography's sample size, at most 8) and the triangulation (0 linear, 1 least-squares ray
    // intersection, 2 ray midpoint, 3 optimal correction then midpoint).
    int32_t worldMode = 0;
    int32_t mapInitMode = 0;
    int32_t initMatchMaxDistance = 35;
    int32_t minInitCorrespondences = 100;
    int32_t minInitLivePoints = 100;
    double initStatsWindow = 2.0;
    bool alignInitToGravity = false;
    bool initBundleAdjustFlag = true;
    float minInitParallax = 2.0f;
    int32_t minInitTriangulatedH = 50;
    int32_t minInitTriangulatedF = 50;
    int32_t minInitModelInliers = 0;
    bool disableFundamentalInit = false;
    int32_t homographySampleSize = 8;
    int32_t initTriangulationMethod = 0;
    bool keepLowParallaxBehind = true;
    bool rankHypothesesByGoodPoints = true;

    // Live tracking against the map (slam/backend). The reprojection gate: the squared line
    // cost bound's root (pixels), whether the point gates widen with the pyramid level, and the
    // recording of the camera centres a matched line is seen from (with the line refinement).
    // The tracking steps: the line count that ends a search (minTrackedPoints for points; a
    // retry doubles liveSearchRadius, or firstSearchRadius and secondSearchRadius, the local-map
    // refinement's windows, in its copy of the configuration), the association through
    // observations, the reference tracking's descriptor matching and line set-aside, the pose solve (its solver: 0 PnP, 1 Ceres refinement, 2 the frame pose
    // optimiser; its passes; resetting the pose when it fails; a retry without the prior), the
    // IMU coupling of the solve and the handling of initialisation candidates. New landmarks
    // from the live frame's close features: the depth limit (metres) past the 100 nearest and
    // whether matches flagged as provisional leave their keypoint free.
    double lineReprojectionGate = 1.0;
    bool levelScaledGates = true;
    bool lineRefinementEnabled = false;
    bool lineViewpointRecording = false;
    uint64_t minTrackedLines = 5;
    // Which line landmarks enter the live pose solve: 0 every one; 1 only those whose extent was
    // refined from their observations; 2 only those whose two segment parameters (the spreads of
    // the endpoints) are at most maxLineSegmentParameter. The others are carried unused.
    int32_t lineConstraintMode = 0;
    double maxLineSegmentParameter = 0.1;
    bool associateThroughObservations = false;
    bool matchReferenceByDescriptors = false;
    bool keepUnconfirmedLineMatches = false;
    bool resetPoseOnSolveFailure = true;
    int32_t liveSearchVariant = 0;
    bool retrySearchWithoutPrior = false;
    int32_t initCandidateMode = 0;
    int32_t inertialPoseCoupling = 0;
    bool noVelocityInPoseSolve = false;
    double newPointDepthLimit = 5.0;
    bool skipSourceFlaggedMatches = false;

    // Culling of the landmarks on probation (slam/backend): with this set the found-ratio test
    // applies only to landmarks of the combined camera or camera record 0 of a keyframe whose
    // reference record (or own keyframe status) qualifies.
    bool restrictPointRatioTest = false;

    // Multi-camera frames tracked camera by camera (slam/backend): the anchor camera returns to
    // camera 0 once a keyframe seen well through it asks for that, and only the anchor camera is
    // tracked (no fallback to the others).
    bool preferCameraZero = false;
    bool anchorCameraOnly = false;
    // The keyframe feature job (slam/backend): skipped altogether; skipped above this rotation
    // rate (degrees per second); camera 0 may be taken; one camera per job, alternating; the
    // keyframe cameras' poses offered to the viewpoint memory.
    bool skipKeyframeFeatureJob = false;
    double maxFeatureJobRotationRate = 70.0;
    bool includeCameraZeroInFeatureJob = false;
    bool oneCameraPerFeatureJob = false;
    bool recordViewpoints = false;
    // The World's line segment detector: gradient threshold and least segment length (pixels, at
    // up to 650 pixels of image width).
    float lineGradientThreshold = 400.0f;
    float lineMinLength = 20.0f;
    // Keyframe culling (slam/backend): the seeds (the oldest settled frame only), how many
    // covisible keyframes of what weight each seed offers, the redundancy rule (a close
    // observation is redundant once this many other keyframes see its landmark at the same or a
    // finer scale; a keyframe goes when the redundant share exceeds the ratio), sparing the
    // newest redundant keyframe, the time budget of a run (milliseconds, NaN none), pausing while
    // deferred removals wait, the keyframe limit's criterion (0 oldest, 1 fewest non-redundant
    // close observations, 2 fastest turning) and the newest keyframes it spares, releasing the
    // seeds' holds afterwards, and the inertial span rule (keyframes whose neighbours lie further
    // apart than the short span, in seconds, stay unless within the long one).
    bool seedWithOldestSettledFrame = false;
    int32_t cullingCovisibleMaxCount = 60;
    int32_t cullingCovisibleMinWeight = 15;
    float redundancyRatio = 0.9f;
    int32_t redundantObservationCount = 3;
    bool spareNewestRedundantKeyframe = false;
    float cullingTimeBudgetMs = kNaNf;
    bool pauseCullingWhilePending = false;
    int32_t keyframeLimitCriterion = 0;
    int32_t releaseSeedsAfterCulling = 1;
    bool keyframeOptimizationStageEnabled = false;
    bool spanRuleSwitch2 = true;
    float inertialCullSpanShort = 0.5f;
    float inertialCullSpanLong = kNaNf;
    // Fusion of a new keyframe's landmarks with its neighbours': second-order neighbours taken
    // per first-order one (the first-order counts are triangulationNeighbours and
    // triangulationNeighboursMono, the weight minTriangulationCovisibility).
    int32_t secondOrderNeighbours = 5;
    // The live frame's close-feature landmarks under reference tracking: made when the slot's
    // reference flag is set (clear) only with the matching switch.
    bool liveLandmarksWhenReferenceFlagSet = false;
    bool liveLandmarksWhenReferenceFlagClear = false;
    // The keyframe road (slam/backend). The insertion stage: the frame index at which mapping
    // stops (-1 never), whether a loop-hint keyframe is the live slot itself, the candidate maker,
    // culling protection until the IMU biases are known, the keypoint budget of a keyframe (-1 or
    // 0: keep all), keypoint depths from the reference mesh (both switches needed) and whether the
    // insertion's continuation is handed back like a background job's. The insertion: the length
    // of the recent-keyframe list, the keyframe counter without its flag, line depths from nearby
    // map points, the second match lists, the depth limit for the first keyframe too, depth lines
    // of stereo cameras and the IMU samples' retention limit (seconds, NaN none). The decision
    // keeps matches of landmarks whose keyframe left the map; the refresh of the live matches may
    // keep observations of every origin. The IMU-initialisation outcome: an uncoupled retry, the
    // least acceptance value (seconds covered) and the copy of the biases into every keyframe.
    int64_t stopMappingFrameIndex = -1;
    bool loopHintKeyframeUsesLiveSlot = false;
    KeyframeCandidateMaker keyframeCandidateMaker; // configuredKeyframeCandidate
    bool protectKeyframesUntilBiasInit = false;
    int32_t keypointBudget = -1;
    std::array<bool, 2> meshDepthForKeyframes = {false, false};
    bool asyncKeyframeInsertion = false;
    uint64_t recentKeyframeCount = 3;
    bool alwaysCountKeyframes = false;
    bool inferLineDepthFromPoints = false;
    bool useSecondMatchLists = false;
    bool depthLimitForFirstKeyframe = false;
    bool linesForStereoCameras = false;
    double imuSampleMargin = kNaN;
    bool keepMatchesOfRemovedKeyframes = true;
    bool refreshKeepsAllOrigins = false;
    bool retryInertialInitUncoupled = false;
    double minInertialEstimateValue = 0.0;
    bool propagateBiasesAfterInit = false;

    // Other names of the members above (same type, default and readers).
    BV_CONFIG_ALIAS(synchronousProcessing, synchronousMode)
    BV_CONFIG_ALIAS(deterministicMode, synchronousMode)
    BV_CONFIG_ALIAS(postResultsToWorldQueue, queueJobResults)
    BV_CONFIG_ALIAS(triangulationSearchMode, epipolarMatchMethod)
    BV_CONFIG_ALIAS(epipolarSigmaFactor, option1128)
    // Stereo partners by descriptor (else by block matching), with a five times wider row band.
    BV_CONFIG_ALIAS(stereoDescriptorMatching, matchingValue1)
    BV_CONFIG_ALIAS(stereoWideRowTolerance, option773)
    BV_CONFIG_ALIAS(triangulationMaxDescriptorDistance, matchingValue2)
    BV_CONFIG_ALIAS(triangulationIndexNeighbours, matchingValue3)
    BV_CONFIG_ALIAS(triangulationMaxDistanceRatio, matchingValue4)
    BV_CONFIG_ALIAS(triangulationNeighbours, matchingValue5)
    BV_CONFIG_ALIAS(triangulationNeighboursMono, matchingValue6)
    BV_CONFIG_ALIAS(maxTriangulationParallaxCosine, option1320)
    BV_CONFIG_ALIAS(triangulationMethod, option1028)
    // The local bundle adjustment runs only while this is set.
    BV_CONFIG_ALIAS(localBaEnabled, option909)
    BV_CONFIG_ALIAS(referenceMeshPath, miscValue1)
    BV_CONFIG_ALIAS(gridColumns, gridCellWidth)
    BV_CONFIG_ALIAS(gridRows, gridCellHeight)
    BV_CONFIG_ALIAS(multiCameraIndex, option895)
    BV_CONFIG_ALIAS(lineFeatures, lineFeaturesEnabled)
    BV_CONFIG_ALIAS(lineParamLimit, featuresValue3)
    BV_CONFIG_ALIAS(lineParamLimitAlt, featuresValue4)
    BV_CONFIG_ALIAS(lineParamLimitChoice, featuresValue2)
    BV_CONFIG_ALIAS(minLineObservations, featuresValue1)
    // The line endpoint uncertainty estimation reads the same four values: its mode (0 ranges by
    // Monte Carlo, 1 length ratio by Monte Carlo, 2 covariance), the spread thresholds below which
    // a line needs no estimate (ranges; length ratio in mode 1) and the least number of samples.
    BV_CONFIG_ALIAS(lineUncertaintyMode, featuresValue2)
    BV_CONFIG_ALIAS(lineRangeSpreadThreshold, featuresValue3)
    BV_CONFIG_ALIAS(lineLengthSpreadThreshold, featuresValue4)
    BV_CONFIG_ALIAS(lineUncertaintyMinObservations, featuresValue1)
    // Background job results are held in their slot for the World's apply step while this is set
    // (else posted on the World's queue with postBackgroundResult, else queued on its
    // low-priority list).
    BV_CONFIG_ALIAS(holdJobResults, keepBackgroundResultInSlot)
    BV_CONFIG_ALIAS(reprojectionGateMono, chiSquareGate2a)
    BV_CONFIG_ALIAS(minTrackedForJob, minReferenceObservations)
    // The tracking reference's per-level window is the patch of the patch tracking.
    BV_CONFIG_ALIAS(searchWindowMode, option928)
    BV_CONFIG_ALIAS(searchWindowRadius, option927)
    BV_CONFIG_ALIAS(posePriorMaxAgeSeconds, matchingValue11)
    BV_CONFIG_ALIAS(statePeriodSeconds, option1121)
    BV_CONFIG_ALIAS(windowRefinementMaxRotationDeg, option1008)
    BV_CONFIG_ALIAS(windowRefinementMaxTranslation, option1007)
    BV_CONFIG_ALIAS(retirementTimeParam, option916)
    BV_CONFIG_ALIAS(checkRetirementConnectivity, option915)
    // The map maintenance after each keyframe: culling of recent points and of recent lines (the
    // latter also needs the line features), retirement of fast-motion keyframes, deferral of
    // removals into the World's pending set (a number: the per-frame budget of draining it) and
    // retirement only while the keyframe graph stays connected.
    BV_CONFIG_ALIAS(pointCullingEnabled, runStage3)
    BV_CONFIG_ALIAS(lineCullingEnabled, runStage4)
    BV_CONFIG_ALIAS(fastMotionRetirement, runStage12)
    BV_CONFIG_ALIAS(deferredRemovalBudgetMs, retirementBudgetMs)
    // The gates of the keyframe tasks: loop detection, neighbour fusion and line association with
    // neighbours, the inertial refinement (the camera-IMU time offset) and its forced run, the
    // skip of the IMU-initialisation attempt, and the holds of a keyframe's tasks and triangulation
    // (0 none; 2 keyframe and neighbours, 3 the keyframe; also the keyframe culling's mode).
    BV_CONFIG_ALIAS(loopDetectionStageEnabled, runStage2)
    BV_CONFIG_ALIAS(neighbourFusionEnabled, runStage6)
    BV_CONFIG_ALIAS(lineNeighbourAssociation, runStage7)
    BV_CONFIG_ALIAS(inertialRefinementEnabled, estimateTimeOffset)
    BV_CONFIG_ALIAS(forceInertialRefinement, forceTimeOffsetEstimation)
    BV_CONFIG_ALIAS(skipImuInitOutcomeStage, skipInertialInitialisation)
    BV_CONFIG_ALIAS(triangulationHoldMode, mapMaintenanceMode)
    BV_CONFIG_ALIAS(keepKeyframeGraphConnected, option915)
    // Reference tracking's line step: 0 keeps the confirmed line matches, 2 re-tracks the
    // reference keyframe's lines (the line match method's line tracking).
    BV_CONFIG_ALIAS(lineTrackingMode, lineMatchMethod)
    BV_CONFIG_ALIAS(pointGraphRemovalSwitch, featuresValue17)
    BV_CONFIG_ALIAS(lineGraphRemovalSwitch, featuresValue18)
    BV_CONFIG_ALIAS(frontEndQueueEnabled, option620)
    BV_CONFIG_ALIAS(cameraSetup, frontEndMode)
    BV_CONFIG_ALIAS(frontEndFallbackMode, autoSetupOverride)
    BV_CONFIG_ALIAS(frontEndFallbackSwitch, autoSetupPrefersMode2)
    BV_CONFIG_ALIAS(stationaryReset, option1414)
    BV_CONFIG_ALIAS(stationaryResetDistance, option1415)
    BV_CONFIG_ALIAS(liveFrameSlotFactoryC, callbackC)
    // The pose optimiser's passes (only one while the switch is off), its squared-into-Huber
    // thresholds of single-camera, stereo and depth residuals, its depth switch, its patch
    // residuals (switch, half size, weight), its line weight and the start-state prior's sigmas
    // (radians, metres, metres per second).
    BV_CONFIG_ALIAS(poseOptimizerUsePassCount, windowValue2)
    BV_CONFIG_ALIAS(poseOptimizerPassCount, windowValue3)
    BV_CONFIG_ALIAS(poseMonoHuberThreshold, chiSquareGate2a)
    BV_CONFIG_ALIAS(poseStereoHuberThreshold, chiSquareGate3a)
    BV_CONFIG_ALIAS(poseDepthHuberThreshold, windowValue4)
    BV_CONFIG_ALIAS(poseUseDepth, windowValue6)
    BV_CONFIG_ALIAS(posePatchResiduals, windowValue9)
    BV_CONFIG_ALIAS(posePatchRadius, windowValue10)
    BV_CONFIG_ALIAS(posePatchWeight, windowValue11)
    BV_CONFIG_ALIAS(poseLineWeight, windowValue12)
    BV_CONFIG_ALIAS(poseStartPriorRotationSigma, windowValue15)
    BV_CONFIG_ALIAS(poseStartPriorPositionSigma, windowValue16)
    BV_CONFIG_ALIAS(poseStartPriorVelocitySigma, windowValue17)
    // The inertial weight of the pose optimiser and of its Ceres refinement while the inertial
    // state's noise1IntervalConstant is set, and otherwise.
    BV_CONFIG_ALIAS(poseInertialWeightInitialised, inertialValue15)
    BV_CONFIG_ALIAS(poseInertialWeightDefault, inertialValue16)
    // The local bundle adjustment's inertial states: the live session may start its missing
    // biases once it has enough intervals (gyroscope, full); the inertial factors' weight while
    // the inertial state's noise1IntervalConstant is set and otherwise; the bias drifts per
    // minute and the small-norm sigmas of the biases.
    BV_CONFIG_ALIAS(inertialBootstrapLiveGroup, inertialValue1)
    BV_CONFIG_ALIAS(inertialMinIntervalsGyro, inertialValue2)
    BV_CONFIG_ALIAS(inertialMinIntervalsFull, inertialValue3)
    BV_CONFIG_ALIAS(inertialFactorScaleOn, inertialValue15)
    BV_CONFIG_ALIAS(inertialFactorScaleOff, inertialValue16)
    BV_CONFIG_ALIAS(gyroBiasDriftPerMinute, option1002)
    BV_CONFIG_ALIAS(accelBiasDriftPerMinute, option3)
    BV_CONFIG_ALIAS(gyroBiasNormSigma, option1057)
    BV_CONFIG_ALIAS(accelBiasNormSigma, option1058)
    // The gates of live tracking: the single-camera and stereo reprojection gates (pixels), the
    // line switch and the live search window (pixels).
    BV_CONFIG_ALIAS(monoReprojectionGate, chiSquareGate2a)
    BV_CONFIG_ALIAS(stereoReprojectionGate, chiSquareGate3a)
    BV_CONFIG_ALIAS(linesEnabled, lineFeaturesEnabled)
    BV_CONFIG_ALIAS(liveSearchRadius, referenceSearchRadius)
    // The live pose solve: its solver (1 the small Ceres problem, 2 the frame pose optimiser's own
    // Levenberg-Marquardt solver) and whether it runs several passes.
    BV_CONFIG_ALIAS(livePoseSolver, windowValue1)
    BV_CONFIG_ALIAS(livePoseMultiPass, windowValue2)
    // The time budget of the map start's bundle adjustment.
    BV_CONFIG_ALIAS(optimizationTimeBudget, localBaTimeBudget)
    // How the live search starts (0 around the reference keyframe, 1 from the previous frame, 2
    // against the search hints).
    BV_CONFIG_ALIAS(liveSearchMode, searchMode)
};

} // namespace bv
