#pragma once

// The inertial states of the local bundle adjustment (kind 3). For every frame of the run it keeps
// a velocity block and, by the frame's session (its inertial group), either the frame's own
// gyroscope-bias, accelerometer-bias and gravity blocks (per-frame sessions, tied together by
// change factors) or blocks the whole session shares. It pre-integrates the IMU intervals between
// consecutive frames, adds one inertial factor per pair with the priors and held-constant blocks
// the run asks for, reads the marginal covariances of its blocks after the last round and writes
// velocities, biases, gravity and covariances back to the frames and the session entries.
//
// Gathering and write-back run on the World's thread (LocalBaInertialGather.cpp,
// LocalBaInertialWriteBack.cpp); the factors are built from private copies of the
// pre-integrations and may be built on a job's thread (LocalBaInertialFactors.cpp).

#include "slam/window/LocalBaComponent.h"
#include "slam/window/MarginalRecords.h"
#include "slam/window/WindowFactor.h"

#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialState.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <limits>
#include <vector>

namespace bv {
namespace slam {

class Frame;
struct LocalBaPoseNode;

using InertialGroupKey = uint64_t;

// The covariances a frame keeps from a window: per block, in the blocks' tangent order, with one
// marker per part (-1 unset, 0 filled). NaN while unset; a prior is made from a part only when its
// first element is a number.
struct InertialCovariances {
    Eigen::Matrix3d gyro;
    Eigen::Matrix<double, 6, 6> accelGravity; // accelerometer bias, then gravity
    Eigen::Matrix3d velocity;
    Eigen::Matrix<double, 6, 6> pose; // pose tangent order: translation, then rotation
    int32_t biasMarker = -1;
    int32_t velocityMarker = -1;
    int32_t poseMarker = -1;

    InertialCovariances();
};

// The joint covariance of a frame's blocks (pose when included, velocity, gyroscope bias,
// accelerometer bias, gravity when included); marker -1 when empty, 0 when made by a window.
struct InertialJointCovariance {
    MarginalCovariance covariance;
    int32_t marker = -1;

    bool empty() const { return covariance.matrix.rows() == 0 || covariance.matrix.cols() == 0; }
};

// The frame's record of these values: the estimate block keeps the block covariances (values:
// gyroscope, blockA: accelerometer bias and gravity, blockB: velocity, blockC: pose; id the bias
// and velocity markers, indexA the pose marker), the joint covariance (matrixA with flags and
// indexB) and the newest-frame information of the small-window refinement (matrixB the 18 x 18
// square-root information, matrixC the 18 residuals, indexC the valid marker).
InertialCovariances readStoredCovariances(const Frame& frame);
void writeStoredCovariances(const InertialCovariances& covariances, Frame& frame);
InertialJointCovariance readStoredJointCovariance(const Frame& frame);
void writeStoredJointCovariance(const InertialJointCovariance& joint, Frame& frame);
// Stores the newest-frame information of the small-window refinement with its valid marker.
void writeNewestFrameInformation(const WindowMatrix& sqrtInformation, const WindowMatrix& residual,
                                 int32_t valid, Frame& frame);

// One frame of the run.
struct InertialFrameState {
    FrameId id;
    double timestamp;
    double frameVelocity[3];        // the frame's linear velocity, world
    double frameAngularVelocity[3]; // body
    double gyroBias[3];
    double accelBias[3];
    double gravity[3];
    double velocity[3]; // of the IMU origin, world
    InertialJointCovariance storedJointPrior;
    InertialJointCovariance newJointPrior;
    InertialCovariances storedCovariances;
    InertialCovariances newCovariances;
    WindowMatrix newestSqrtInformation; // 18 x 18 when set
    WindowMatrix newestResidual;        // 18 x 1 when set
    int32_t newestInformationValid = -1;
    std::vector<WindowFactor> factors;
    uint8_t jointPriorAdded = 0;
    uint8_t gyroPriorAdded = 0;
    uint8_t accelPriorAdded = 0;
    uint8_t gravityPriorAdded = 0;
    uint8_t velocityPriorAdded = 0;
    uint8_t posePriorAdded = 0;
    uint8_t longSpanAfterPrior = 0;
    uint8_t hasInertialFactor = 0;
    uint8_t newestOfGroup = 0;
    uint8_t gravityInUse = 0;
    uint8_t gyroInUse = 0;
    uint8_t accelInUse = 0;
    uint8_t velocityInUse = 0;

    InertialFrameState();
    // Fills the record from the frame (see LocalBaInertialGather.cpp).
    void fillFromFrame(const Frame& frame, const InertialState& state, bool withStoredPriors);
};

// The covariance block of a session entry: 3 x 3 gyroscope bias, 6 x 6 accelerometer bias and
// gravity.
struct InertialGroupCovariance {
    Eigen::Matrix3d gyro;
    Eigen::Matrix<double, 6, 6> accelGravity;

    InertialGroupCovariance();
};

// One inertial group (session) of the run.
struct InertialGroupState {
    bool perFrame = false;
    bool entryFlag = false;
    int32_t intervalCount = 0;
    double gyroBias[3];
    double accelBias[3];
    double gravity[3];
    InertialGroupCovariance storedCovariance;
    InertialGroupCovariance newCovariance;
    bool gravityFromOtherGroup = false;
    bool gyroInUse = false;
    bool accelInUse = false;
    bool gravityInUse = false;

    InertialGroupState();
};

struct InertialGroupStatus {
    bool active = false;
    bool used = false;
    bool gyroOnly = false;
};

struct InertialFactorRecord {
    WindowFactor factor; // frameId the start frame, otherFrameId the end frame
    double timeSpan = 0.0;
    uint8_t longGap = 0;
    uint8_t mediumGap = 0;
};

// One pre-integrated interval of the run, keyed by its start frame.
struct InertialIntervalEntry {
    std::shared_ptr<ImuPreintegration> record;
    FrameId endFrame;
    bool reintegrated = false; // integrated in this run from collected samples
};

using InertialFrameTable = std::unordered_map<FrameId, InertialFrameState, FrameIdHash>;
using InertialIntervalTable = std::unordered_multimap<FrameId, InertialIntervalEntry, FrameIdHash>;

// Thresholds and constants of the inertial factors.
constexpr double kInertialLongSpan = 10.0;        // s: rotation-only factor
constexpr double kInertialMediumSpan = 1.0;       // s: no end velocity when nothing follows
constexpr double kGravityDriftPerMinute = 0.1;    // m/s² per minute
constexpr double kGravityDriftSpanCap = 30.0;     // s
constexpr double kGravityMagnitudeSigma = 0.03;   // m/s²
constexpr double kBorrowedGravitySigma = 0.05;    // m/s², gravity taken from another session
constexpr double kSecondsPerMinute = 60.0;

class LocalBaInertialComponent : public LocalBaComponent
{
public:
    static constexpr uint8_t kDefaultFactorOption = 1;

    LocalBaInertialComponent();
    ~LocalBaInertialComponent() override;

    void reset() override;
    int32_t kind() const override { return kLocalBaInertialKind; }
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig& config,
                            const LocalBaComponentList& previous) override;
    void listCovarianceBlocks(const LocalBaComponentList& previous, ceres::Problem& problem,
                              CovariancePairList& pairs,
                              std::vector<CovarianceBlockEntry>& entries) override;
    void visitParameterBlocks(const LocalBaComponentList&, const LocalBaBlockVisitor&) override {}
    void addToProblem(int32_t round, const LocalBaComponentList& previous,
                      ceres::Problem& problem) override;
    void afterRound(const LocalBaComponentList& previous, ceres::Problem& problem,
                    LocalBaRoundStats& stats, const WindowCovariance* covariance) override;
    void applyToWorld(const LocalBaComponentList& previous, LocalBaRoundStats& stats,
                      const SparseConfig& config, World& world) override;

    // Handed to the inertial factor builders (weighted mode); a global run may clear it before
    // preparing. Back to 1 at every reset.
    uint8_t factorOption = kDefaultFactorOption;
    // The window's metric scale of its visual map, NaN while it estimates none. While it holds
    // one, every pair's full inertial factor is the scaled one over this value as its scale
    // block (poses and velocities unscaled); the solve moves it with the poses.
    double scaleEstimate = std::numeric_limits<double>::quiet_NaN();

    // What a run gathered and built, for the stages after it and for inspection.
    InertialFrameTable frames;
    InertialIntervalTable intervals;
    std::vector<FrameId> endpoints;
    std::unordered_map<InertialGroupKey, InertialGroupState> groups;
    std::unordered_map<InertialGroupKey, InertialGroupStatus> statuses;
    std::unordered_set<double*> heldConstant;
    std::vector<InertialFactorRecord> inertialFactors;
    std::vector<WindowFactor> perFrameFactors;
    std::vector<WindowFactor> globalFactors;
    std::vector<WindowFactor> groupPriorFactors;

    InertialState inertialState;  // copy of the World's
    ImuBiases liveEstimate;       // the World's live biases at gathering
    InertialGroupKey liveGroupKey = kNoGroup;
    int32_t requestMode = kLocalBaLocalWindow;
    bool covarianceWanted = false;
    bool storedPriors = false;
    FrameId selectedFrame;

    // Run flags of the factor construction.
    bool gyroPriorGiven = false;
    bool priorMode = false;
    bool seedFromLive = false;
    bool fixFrozenBiases = true;
    bool fixFrozenGravity = true;

    static constexpr InertialGroupKey kNoGroup = ~InertialGroupKey(0);

    // The record of a frame or null.
    InertialFrameState* frameState(const FrameId& id);
    // The group record or status; std::out_of_range ("invalid unordered_map<K, T> key") when
    // absent.
    InertialGroupState& group(InertialGroupKey key);
    InertialGroupStatus& status(InertialGroupKey key);

private:
    // The factor construction steps (LocalBaInertialFactors.cpp).
    void updateGroupStatus(const SparseConfig& config);
    void buildPairFactors(const SparseConfig& config, LocalBaPoseComponent& pose);
    void addInertialFactor(const SparseConfig& config, LocalBaPoseComponent& pose,
                           InertialGroupState& group, InertialGroupStatus& status,
                           InertialFrameState& i, InertialFrameState& j,
                           const std::shared_ptr<ImuPreintegration>& record);
    void addChangeFactors(const SparseConfig& config, InertialGroupStatus& status,
                          InertialFrameState& i, InertialFrameState& j,
                          const ImuPreintegration& record);
    void addGlobalNormPriors(const SparseConfig& config, InertialGroupState& group,
                             const InertialGroupStatus& status);
    void addSelectedFramePriors(LocalBaPoseComponent& pose, const FrameId& id,
                                InertialFrameState& r, const FrameId& modeFiveFrame,
                                InertialGroupState* g);
    void addGroupPriors();
    void holdBlocksConstant(LocalBaPoseComponent& pose);
    // Whether an interval of the table starts at id and the first such one spans less than the
    // long span.
    bool continuesShortly(const FrameId& id) const;

    void readFrameCovariances(InertialGroupState* g, InertialFrameState& r, LocalBaPoseNode& node,
                              double* poseBlock, const WindowCovariance& covariance);
};

// Pre-integrates the intervals around a map keyframe into table (forward: the interval starting at
// id; backward, with withPrevious: the one ending there), each once per start frame, appending the
// far ends to endpoints. The samples are collected now and integrated later (pending records)
// unless useCached hands out the interval's stored pre-integration. Returns how many were added.
int32_t preintegrateAroundFrame(World& world, const FrameId& id, InertialIntervalTable& table,
                                std::vector<FrameId>& endpoints, bool useCached,
                                bool withPrevious);
// Pre-integrates the intervals from the chain's first frame through the frames in id order (the
// chain of the smallest id's session), from one sample collection; a failed integration still
// moves the start on to its frame. Returns how many were added.
int32_t preintegrateFrameSequence(World& world,
                                  const std::map<FrameId, std::shared_ptr<Frame>>& frames,
                                  InertialIntervalTable& table);

} // namespace slam
} // namespace bv
