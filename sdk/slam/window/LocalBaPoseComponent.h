#pragma once

// The pose component of the local bundle adjustment (kind 2, always first in a run's list). It
// chooses the run's frames, free (optimised) and fixed (anchoring the problem), by the request
// mode's window builder, keeps one node per frame with the parameter blocks the solver moves, adds
// them to every round's problem and, after the solve, writes the poses back and carries the
// newest node's correction to the frames that were not in the problem (LocalBaPoseWriteBack.cpp).
//
// A node holds two blocks of the same frame: the rigid camera-from-world pose (Se3Pose, moved
// through LocalParamSe3Analytic) and the same seven values as a similarity (Sim3, seven free
// values whose quaternion norm carries the scale). Rigid runs solve the first, pose-graph runs of
// sensor mode 1 the second. Other kinds read the nodes (by id or by iterating) and may add fixed
// frames of their own through addNode.
//
// Set-up and write-back run on the World's thread, addToProblem on the solving thread; one run
// holds a component at a time.

#include "slam/window/LocalBaComponent.h"
#include "slam/window/LocalParameterisations.h"

#include "base/geometry/Pose3.h"
#include "base/pools/PooledHashContainers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

class Frame;
struct LiveFrameSlot;

struct LocalBaPoseNode {
    static constexpr int kBlockSize = 7;

    FrameId frameId;
    double se3[kBlockSize] = {};  // camera from world: unit quaternion x, y, z, w, translation
    double sim3[kBlockSize] = {}; // the same values as a similarity of scale 1
    int32_t free = 0;
    Pose3d correction;            // new pose times the old pose's inverse, from the write-back
    double correctionScale = 1.0;
    uint8_t variableInProblem = 0;
    uint8_t fromFrameTable = 0;   // found in the map's frame table (else in a World slot)
};

// The frame with this id among the World's live frame slot, previous (reference) frame slot and
// recent frame slots, in that order; empty when none holds it.
std::shared_ptr<Frame> findFrameAnywhere(const World& world, const FrameId& id);
// The slot holding that frame (with the observations made in it), searched the same way.
std::shared_ptr<LiveFrameSlot> findFrameSlotAnywhere(const World& world, const FrameId& id);

// The window builders of the request modes. Each appends to free and fixed and sets anchor.
// Global runs: every frame an IMU interval ends at is free; the chains' smallest last frame is the
// anchor and fixed. False without such a frame or, unless config.allowDisconnectedWindow, when
// covisibility table 0 splits into several groups (the World's disconnected-window counter then
// grows by one).
bool buildAllChainsWindow(const SparseConfig& config, World& world, std::vector<FrameId>& free,
                          std::vector<FrameId>& fixed, FrameId& anchor);
// Pose-graph runs: frames of covisibility groups smaller than the largest are dropped first
// (counted, and their observations unregistered when they lie inside an IMU chain and do not keep
// observations); then the frames intervals end at are free, or fixed when marked pose-graph fixed.
// False when the frames are still split.
bool buildPoseGraphWindow(const SparseConfig& config, World& world, std::vector<FrameId>& free,
                          std::vector<FrameId>& fixed, FrameId& anchor);
// Follow-up runs: the frames after reference along its IMU chain, newest first, then the live
// frame (else the previous frame) when it is a keyframe with a pose, newer than the chain's first.
void buildRecentChainWindow(const World& world, const FrameId& reference,
                            std::vector<FrameId>& free);

// Of covisibility groups, those smaller than the largest (none when there is one group): each of
// their frames adds 1 to the World's counter and, when it lies inside its IMU chain (an interval
// ends and another starts at it) and is a map frame that does not keep its observations, loses
// its observations. Groups as large as the largest stay.
void dropSmallerCovisibilityGroups(const std::vector<std::vector<FrameId>>& groups, World& world,
                                   const char* counter);

// Removes every point and line observation of the frame from the World's observation index.
void unregisterFrameObservations(World& world, const FrameId& id);

// Pinning policies: every free frame, or the anchor only.
constexpr int32_t kLocalBaPinEveryFreeFrame = 2;
constexpr int32_t kLocalBaPinAnchorOnly = 3;
// Whether a run pins frames at set-up (local-window runs with a pinning policy or the pin-anchor
// switch); the write-back releases them (the anchor under policy 3, every free frame under 2).
bool isLocalBaPinningRun(const SparseConfig& config, int32_t requestMode);

// The names of the component's counters in the World's metrics.
extern const char* const kDisconnectedWindowCounter;
extern const char* const kDroppedPoseGraphFrameCounter;

class LocalBaPoseComponent : public LocalBaComponent
{
public:
    using NodeMap = PooledHashMap<FrameId, LocalBaPoseNode, FrameIdHash>;

    LocalBaPoseComponent();
    ~LocalBaPoseComponent() override;

    void reset() override;
    int32_t kind() const override { return kLocalBaPoseKind; }
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig&, const LocalBaComponentList&) override {}
    void listCovarianceBlocks(const LocalBaComponentList&, ceres::Problem&, CovariancePairList&,
                              std::vector<CovarianceBlockEntry>&) override
    {
    }
    void visitParameterBlocks(const LocalBaComponentList& previous,
                              const LocalBaBlockVisitor& visitor) override;
    void addToProblem(int32_t round, const LocalBaComponentList& previous,
                      ceres::Problem& problem) override;
    void afterRound(const LocalBaComponentList&, ceres::Problem&, LocalBaRoundStats&,
                    const WindowCovariance*) override
    {
    }
    void applyToWorld(const LocalBaComponentList& previous, LocalBaRoundStats& stats,
                      const SparseConfig& config, World& world) override;

    // Adds the node of a frame (free or fixed): found in the map, else, with fallbackAllowed,
    // by findFrameAnywhere. No node without a frame (false); an id already present keeps its
    // first node (true).
    bool addNode(const FrameId& id, bool free, const SparseConfig& config, World& world,
                 bool fallbackAllowed);

    NodeMap& nodes() { return m_nodes; }
    const NodeMap& nodes() const { return m_nodes; }
    // The node of a frame; std::out_of_range ("invalid unordered_map<K, T> key") when absent.
    LocalBaPoseNode& node(const FrameId& id);
    // The block a frame's residuals attach to: se3, or sim3 in similarity runs.
    double* poseBlock(LocalBaPoseNode& node);

    // The newest node of the last write-back (unset before one and after a reset).
    const FrameId& newestNodeId() const { return m_newest; }
    const FrameId& anchor() const { return m_anchor; }

private:
    // Writes the correction (rotation, translation, scale) into frame, by the correction mode.
    void correctFrame(Frame& frame, const Pose3d& correction, double scale, World& world) const;

    NodeMap m_nodes;
    std::unique_ptr<LocalParamSe3Analytic> m_rigidManifold;
    int32_t m_requestMode = kLocalBaLocalWindow;
    int32_t m_allFixed = 0;
    int32_t m_poseKind = kLocalBaRigidPoses;
    FrameId m_anchor;
    int32_t m_correctionMode = 0;
    FrameId m_newest;
};

} // namespace slam
} // namespace bv
