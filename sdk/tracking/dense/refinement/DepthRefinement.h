#pragma once

// The alignment of one frame of the dense depth tracker: coarse-to-fine Gauss-Newton for T, the
// pose of the tracker's frame reference seen from the live camera (reference depth-camera points
// to live depth-camera points). Every iteration sums up to five 6×6 terms: the frame term
// (intensity of the frame reference against the live image), the model depth term (live depth
// against a depth rendering of the scene model, point to plane), the model intensity term (while
// a stored keyframe textures the model), an IMU orientation prior and a gravity-direction prior.
// The frame term is weighted against the model depth term once per frame with a smoothed
// weight, an anchoring countdown and a forced low weight after an exposure change.
//
// Runs on the tracking thread; nothing is logged except the weight value at verbosity 2 and up.

#include "base/geometry/Pose3.h"
#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/photometric/PhotometricResiduals.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct DepthRefinementConfig {
    PhotometricKeyframeOptions keyframeOptions;
    uint8_t fixedTermScale = 0;
    float frameWeightGood = 1.0f;
    float frameWeightPoor = 2.0f;
    float frameWeightGoodAnchoring = 0.01f;
    float frameWeightPoorAnchoring = 0.1f;
    float modelNearLimit = NAN; // metres; NaN: off
    float exposureChangeWeight = 0.001f;
    int32_t anchorFrames = 80;
    uint8_t speedScaledWeight = 0;
    float maxDepth = 3.5f; // metres
    float minDepth = 0.3f;
    uint8_t useDistortion = 1;
    int32_t goodDepthCount = 1000;
    int32_t minDepthCount = 200;
    float outlierFraction = 0.15f;
    float depthNoiseScale = NAN;
    uint8_t useOrientationPrior = 0;
    uint8_t useGravityDirectionPrior = 0;
    float gravityDirectionSigma = 0.1f; // degrees
    float minUpdate = 1e-4f;
    float convergedUpdate = 0.0002f;
    float intensityMargin = 0.0f;
    std::vector<int32_t> iterationsPerLevel{3, 5, 10};
};

// One entry of the optional iteration trace: which iteration ran with which flags.
struct RefinementTraceEntry {
    int32_t level;
    uint8_t firstIteration;
    uint8_t lastIteration;
};

struct DepthRefinementState {
    const DepthRefinementConfig* config = nullptr;
    uint8_t exposureChanged = 0;
    Pose3f referencePoseA; // world pose of the frame reference
    Pose3f referencePoseB; // world pose at which the model view was rendered
    double frameTime = -1.0;
    uint8_t orientationAvailable = 0;
    float imuOrientation[4] = {0, 0, 0, 1}; // (x, y, z, w), camera in world
    uint8_t stateAvailable = 0;
    float stateGravity[3] = {NAN, NAN, NAN};
    float predictedGravity[3] = {NAN, NAN, NAN};
    Pose3f statePose = Pose3f::identity();
    uint8_t modelPoor = 0;
    int32_t anchorCountdown = 0;
    uint8_t modelTooNear = 0;
    uint8_t anchorReset = 0;
    float frameWeight = NAN;
    std::atomic<uint8_t> closeStoredKeyframe{0};
    // The depth aligner, made on first use and dropped by a reset.
    std::unique_ptr<DenseAligner> aligner;
    // When set, every iteration appends an entry (for diagnostics).
    std::vector<RefinementTraceEntry>* trace = nullptr;
};

struct RefinementInputs {
    PhotometricKeyframe* frameReference = nullptr; // always present
    PhotometricKeyframe* modelKeyframe = nullptr;
    const DenseTrackingFrame* modelDepth = nullptr;
    const PhotometricKeyframe* live = nullptr;
    const DenseTrackingFrame* liveDepth = nullptr;
    float angularVelocity[3] = {NAN, NAN, NAN}; // rad/s
};

struct DepthTermResult {
    uint8_t computed = 0;
    uint8_t wellConditioned = 0;
    double b[6] = {0, 0, 0, 0, 0, 0};
    double H[36] = {};
    double largestEigenvalue = NAN;
    int32_t accepted = 0;
    int32_t qualityClass = 0;
};

struct RefinementIterationResult {
    uint8_t valid = 0;
    uint8_t solved = 0;
    uint8_t anyModelInfo = 0;
    uint8_t converged = 0;
    double updateSize = 0;
    Pose3f increment = Pose3f::identity();
    double b[6] = {0, 0, 0, 0, 0, 0};
    double H[36] = {};
    double orientationB[6] = {0, 0, 0, 0, 0, 0};
    double orientationH[36] = {};
    double gravityB[6] = {0, 0, 0, 0, 0, 0};
    double gravityH[36] = {};
    PhotometricTermResult frameTerm;
    PhotometricTermResult modelTerm;
    DepthTermResult depthTerm;
};

class DepthRefinement
{
public:
    static constexpr double kMinDeterminant = 1e-5;
    static constexpr float kIdentityTolerance = 1e-5f;
    static constexpr int32_t kExposureAnchorFrames = 15;
    static constexpr float kCoverageLow = 0.1f;
    static constexpr float kCoverageHigh = 0.2f;
    static constexpr float kModelTermFloor = 0.001f;
    static constexpr float kWeightSmoothing = 0.9f;
    static constexpr float kSpeedWeightFactor = 5.0f;
    static constexpr int32_t kConvergedCountdownStep = 4;

    // Refines T from initialT; T is written only when the result is valid (never without a
    // configuration, a frame reference and a live keyframe).
    static RefinementIterationResult refine(DepthRefinementState& state,
                                            const RefinementInputs& inputs, const Pose3f& initialT,
                                            Pose3f& T);
    static RefinementIterationResult iterate(DepthRefinementState& state,
                                             const RefinementInputs& inputs,
                                             const PhotometricLevelRequest& request);
    static DepthTermResult depthTerm(const DenseTrackingFrame& modelDepth,
                                     const DenseTrackingFrame& liveDepth,
                                     const PhotometricLevelRequest& request, const Pose3f& B,
                                     std::unique_ptr<DenseAligner>& aligner,
                                     const DepthRefinementConfig& config);
    static PhotometricTermResult photometricTerm(PhotometricKeyframe& reference,
                                                 const PhotometricKeyframe& live,
                                                 const PhotometricLevelRequest& request,
                                                 bool centreResiduals, float intensityMargin);
    static void weightTerms(DepthRefinementState& state, const RefinementInputs& inputs,
                            PhotometricTermResult& frame, const DepthTermResult& depth,
                            PhotometricTermResult& model, const PhotometricLevelRequest& request);
};

// True when the gains or the exposure durations of the two images differ by more than 1 %.
bool exposureChanged(const CameraImage& reference, const CameraImage& live);

// The IMU orientation prior (weight 1e4, degrees) and the gravity-direction prior (weight w) of
// the rotation estimate q_ref · q_T⁻¹. Quaternions are (x, y, z, w).
void orientationPriorTerm(const float qRef[4], const float qT[4], const float qImu[4],
                          double H[36], double b[6]);
void gravityPriorTerm(const float qRef[4], const float qT[4], const float qState[4],
                      const float gState[3], const float gPredicted[3], double w, double H[36],
                      double b[6]);

// The unit quaternion (x, y, z, w) of a pose's rotation, projected onto the nearest rotation.
void quaternionOfPose(const Pose3f& pose, float q[4]);

// The match class of a depth term with n accepted samples: 0 below minCount, 1 below goodCount,
// 2 otherwise; each count is also compared after scaling by (1 - 2 borderFraction)².
int32_t depthTermClass(int32_t n, int32_t minCount, int32_t goodCount, float borderFraction);

// The footprint of a reference's level-0 depth (millimetres) in the live intensity camera
// through pose (reference depth camera to live intensity camera): mask gets the live image's
// size, 255 where a point lands and 0 elsewhere.
void rasterizeFootprint(CameraImage& mask, const DepthImage& depth, const CameraImage& liveImage,
                        const Pose3f& pose);
