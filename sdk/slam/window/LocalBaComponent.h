#pragma once

// The parts a local bundle adjustment is made of. A run is a list of components, one per kind of
// content (the window's poses, point landmarks plain, with depth or stereo, line landmarks,
// inertial states, relative-pose edges); the driver (LocalBaDriver.h) calls the same slot on every
// component in list order at fixed points of the run, always handing it the components before it
// in the list. The pose component is always first, so every other kind finds it there.
//
// Components come from per-class pools of the World's pool registry and go back when the run that
// holds them is released, after a reset that drops every per-run container (their capacity is
// kept). The problem of a round never owns what a component adds to it: the component keeps its
// cost functions, losses and manifolds alive until its reset.

#include "slam/records/FrameId.h"
#include "slam/window/WindowCovariance.h"

#include "base/pools/PoolRegistry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ceres {
class Problem;
} // namespace ceres

namespace bv {

struct SparseConfig;

namespace slam {

class World;
class LocalBaComponent;
class LocalBaPoseComponent;

using LocalBaComponentList = std::vector<std::shared_ptr<LocalBaComponent>>;

// Kind numbers the components report.
constexpr int32_t kLocalBaPointKind = 0;
constexpr int32_t kLocalBaDepthOrStereoPointKind = 1;
constexpr int32_t kLocalBaPoseKind = 2;
constexpr int32_t kLocalBaInertialKind = 3;
constexpr int32_t kLocalBaLineKind = 4;
constexpr int32_t kLocalBaRelativePoseKind = 6;

// Creation numbers: which class (and pool) a component comes from.
enum class LocalBaCreation : int32_t {
    Point = 0,
    DepthPoint = 1,
    Pose = 2,
    Inertial = 3,
    Line = 4,
    StereoPoint = 5,
    RelativePose = 6,
};

// Request modes of a run.
constexpr int32_t kLocalBaLocalWindow = 2;
constexpr int32_t kLocalBaGlobal = 3;
constexpr int32_t kLocalBaPoseGraph = 4;
constexpr int32_t kLocalBaFollowUp = 5;

// Pose block kinds of a run.
constexpr int32_t kLocalBaRigidPoses = 1;
constexpr int32_t kLocalBaSimilarityPoses = 2;

// What the set-up asks of the components and what they report while they gather.
struct LocalBaRequest {
    int32_t fixedCount = 0;    // written by the pose component
    int32_t freeCount = 0;     // written by the pose component
    int32_t intervalCount = 0; // written by the inertial component
    FrameId reference;         // the frame the run is about (unset: none)
    int32_t requestMode = kLocalBaLocalWindow;
    int32_t allFixed = 0;
    int32_t poseKind = kLocalBaRigidPoses;
    uint8_t scaleSwitch = 0; // the local bundle adjustment never estimates a scale
    int32_t correctionMode = 0;
};

// Residual counts of one pass: three triples of (total, kept, rejected). The point kinds fill
// the first, the line kind the second and the third.
struct LocalBaRoundStats {
    int32_t counts[9] = {};
};

// Carries the callable a component calls with its parameter blocks (visitParameterBlocks).
struct LocalBaBlockVisitor {
    std::function<void(double* block)> visit;
};

class LocalBaComponent
{
public:
    virtual ~LocalBaComponent() = default;

    // Drops everything of the last run so the object can serve the next one.
    virtual void reset() = 0;
    virtual int32_t kind() const = 0;
    // Reads what the run needs from the World, on the World's thread. False abandons the run.
    virtual bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                                 const SparseConfig& config, World& world) = 0;
    // Builds the solver inputs from what was gathered; once per run, possibly on a job's thread.
    virtual void prepareProblemData(const SparseConfig& config,
                                    const LocalBaComponentList& previous) = 0;
    // Appends the blocks whose covariance the component wants.
    virtual void listCovarianceBlocks(const LocalBaComponentList& previous,
                                      ceres::Problem& problem, CovariancePairList& pairs,
                                      std::vector<CovarianceBlockEntry>& blocks) = 0;
    virtual void visitParameterBlocks(const LocalBaComponentList& previous,
                                      const LocalBaBlockVisitor& visitor) = 0;
    // Adds blocks and residuals to a fresh problem of round 0 or 1.
    virtual void addToProblem(int32_t round, const LocalBaComponentList& previous,
                              ceres::Problem& problem) = 0;
    // Reads the solved values and classifies residuals; covariance is null when none was made.
    virtual void afterRound(const LocalBaComponentList& previous, ceres::Problem& problem,
                            LocalBaRoundStats& stats, const WindowCovariance* covariance) = 0;
    // Writes the solution into the World, on the World's thread.
    virtual void applyToWorld(const LocalBaComponentList& previous, LocalBaRoundStats& stats,
                              const SparseConfig& config, World& world) = 0;
};

// A component of the creation number from its pool in the registry; the handle resets the
// component and returns it to its pool when its last owner lets go. Empty for a number outside
// 0..6.
std::shared_ptr<LocalBaComponent> createLocalBaComponent(int32_t creation, PoolRegistry& pools);

// The creation numbers of a run of request mode requestMode, in list order: the pose component;
// then, in pose-graph mode, the relative-pose component only; otherwise the inertial component
// (with an inertial window), the point kind of config.sensorMode (0 depth points, 1 points, 2 and
// 3 stereo points) and the line component (with line landmarks, unless the run is global and
// they are off for global runs). Another sensor mode throws std::out_of_range.
std::vector<int32_t> composeLocalBaCreations(const SparseConfig& config, int32_t requestMode);

// The components of composeLocalBaCreations, each from its pool. Nothing is taken from a pool
// when the composition throws.
LocalBaComponentList createLocalBaComponents(const SparseConfig& config, int32_t requestMode,
                                             PoolRegistry& pools);

// The first component of kind 2 as the pose component; empty when there is none.
std::shared_ptr<LocalBaPoseComponent> findPoseComponent(const LocalBaComponentList& components);

} // namespace slam
} // namespace bv
