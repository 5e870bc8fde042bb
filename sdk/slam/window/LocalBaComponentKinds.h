#pragma once

// The component classes of the local bundle adjustment besides the pose component
// (LocalBaPoseComponent.h), the inertial component (LocalBaInertialComponent.h) and the line
// component (LocalBaLineComponent.h). Each class has its own pool; the depth and stereo point
// classes derive the point class and report kind 1.

#include "slam/window/LocalBaComponent.h"
#include "slam/window/DepthModel.h"
#include "slam/window/LocalBaInertialComponent.h"
#include "slam/window/LocalBaLineComponent.h"
#include "slam/window/LocalBaPointData.h"

#include "base/geometry/Pose3.h"
#include "base/pools/PooledHashContainers.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

// The point landmarks of the window (kind 0): the map points the run's frames host, one block of
// three doubles each, and one reprojection residual per observation made in a frame of the run
// (LocalBaPointComponent.cpp gathers, LocalBaPointRounds.cpp builds, classifies and writes back).
// Round 0 uses level-scaled Huber losses, round 1 plain losses without round 0's outliers; a point
// with a single residual in a round stays out of it. The write-back moves the points, confirms
// accepted observations and removes rejected observations, or the whole point when its host frame
// rejected it or too little support is left.
class LocalBaPointComponent : public LocalBaComponent
{
public:
    using FrameMap = PooledHashMap<FrameId, PointBaFrame, FrameIdHash>;

    LocalBaPointComponent();
    ~LocalBaPointComponent() override;

    void reset() override;
    int32_t kind() const override { return kLocalBaPointKind; }
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig& config,
                            const LocalBaComponentList& previous) override;
    void listCovarianceBlocks(const LocalBaComponentList& previous, ceres::Problem& problem,
                              CovariancePairList& pairs,
                              std::vector<CovarianceBlockEntry>& blocks) override;
    void visitParameterBlocks(const LocalBaComponentList& previous,
                              const LocalBaBlockVisitor& visitor) override;
    void addToProblem(int32_t round, const LocalBaComponentList& previous,
                      ceres::Problem& problem) override;
    void afterRound(const LocalBaComponentList& previous, ceres::Problem& problem,
                    LocalBaRoundStats& stats, const WindowCovariance* covariance) override;
    void applyToWorld(const LocalBaComponentList& previous, LocalBaRoundStats& stats,
                      const SparseConfig& config, World& world) override;

    FrameMap& frames() { return m_frames; }
    std::vector<PointBaResidual>& residuals() { return m_residuals; }
    bool holdsFixedHostPoints() const { return m_holdFixedHostPoints; }
    // The Huber losses and the trivial loss of the last preparation (null before one).
    const PointBaLossBlock* lossBlock() const { return m_losses.get(); }

    // The landmark an observation names: its host's slot; null when the host is not in the run
    // or the slot index lies outside the host's slots.
    PointBaLandmark* landmarkOf(const PointObservation& observation);
    // Whether a landmark takes residuals: two free views, a free and a fixed one, or a held host
    // point with a free view.
    bool qualifies(const PointBaLandmark& landmark) const;
    // Whether a landmark's block is held constant (a fixed host's point while those are held).
    bool isHeld(const PointBaLandmark& landmark) const
    {
        return m_holdFixedHostPoints && !landmark.hostFree;
    }

private:
    // Whether the point lies closer than the distance limit to its host camera (the host's pose
    // node when it has one, else its pose at gathering).
    bool passesDistanceTest(const LocalBaPoseComponent& poses, const PointBaLandmark& landmark);

    FrameMap m_frames;
    std::unique_ptr<PointBaLossBlock> m_losses;
    std::vector<PointBaResidual> m_residuals;
    bool m_holdFixedHostPoints = false;
    int32_t m_requestMode = kLocalBaLocalWindow;
};

// The flag that asks local-window runs to append -1.0 to the metric series of the same name.
extern const char* const kLocalBaRunMarkerFlag;
// A point at this distance or farther from its host camera is no longer trusted.
constexpr double kLocalBaMaxPointDistance = 30.0;

// The point kind with measured depth (LocalBaDepthPointComponent.cpp): an observation whose
// keypoint has a measured depth also gets a depth residual through its camera's depth model on
// the same pose and point, counts twice for its point and is rejected when that depth disagrees
// (beyond kDepthInlierThreshold) even though its reprojection agrees. Depth residuals use the
// loss block's fourth Huber loss scaled by kDepthLossScale in both rounds.
class LocalBaDepthPointComponent : public LocalBaPointComponent
{
public:
    // The camera index of a frame's own single camera.
    static constexpr int32_t kOwnCamera = FeatureRef::kFrameCamera;
    static constexpr double kDepthLossScale = 40.0;
    static constexpr int kDepthHuber = 3;

    // The depth camera of one image record (or of the frame's own camera).
    struct DepthCamera {
        DepthModelParameters params{kPointBaNaNf, kPointBaNaNf, kPointBaNaNf, -1, kPointBaNaNf};
        double coefficients[3] = {kPointBaNaN, kPointBaNaN, kPointBaNaN}; // k0, k1, k2
        std::vector<double> depths; // per keypoint, NaN where none
        // Focal length (pixels) of a camera whose metric depth may come without a shift model.
        double focalLength = kPointBaNaN;
    };
    using CameraTable = std::unordered_map<int32_t, DepthCamera>;
    using DepthTable = PooledHashMap<FrameId, CameraTable, FrameIdHash>;

    int32_t kind() const override { return kLocalBaDepthOrStereoPointKind; }
    void reset() override;
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig& config,
                            const LocalBaComponentList& previous) override;
    void addToProblem(int32_t round, const LocalBaComponentList& previous,
                      ceres::Problem& problem) override;
    void afterRound(const LocalBaComponentList& previous, ceres::Problem& problem,
                    LocalBaRoundStats& stats, const WindowCovariance* covariance) override;

    const DepthTable& depthTable() const { return m_depthTable; }

private:
    DepthTable m_depthTable;
};

// The point kind of stereo pairs (LocalBaStereoPointComponent.cpp): an observation whose keypoint
// has a match in its image's second camera is measured in both cameras (a four-row cost with a
// level-scaled Huber loss of the loss block's second entry) and counts twice for its point.
// Everything else is the point kind's.
class LocalBaStereoPointComponent : public LocalBaPointComponent
{
public:
    // The second camera of one image record (or of the frame's own camera).
    struct StereoCamera {
        float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f}; // first camera into second, x, y, z, w
        float translation[3] = {0.0f, 0.0f, 0.0f};
        float intrinsics[4] = {kPointBaNaNf, kPointBaNaNf, kPointBaNaNf, kPointBaNaNf};
        std::shared_ptr<const KeypointPositions> keypoints; // index-aligned with the first
    };
    struct StereoKey {
        FrameId frame;
        int32_t camera = 0;
        bool operator==(const StereoKey& other) const
        {
            return frame == other.frame && camera == other.camera;
        }
    };
    struct StereoKeyHash {
        size_t operator()(const StereoKey& key) const;
    };
    using StereoTable = PooledHashMap<StereoKey, StereoCamera, StereoKeyHash>;

    int32_t kind() const override { return kLocalBaDepthOrStereoPointKind; }
    void reset() override;
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig& config,
                            const LocalBaComponentList& previous) override;

    const StereoTable& stereoTable() const { return m_stereoTable; }

private:
    StereoTable m_stereoTable;
};

// The edges of the pose graph (LocalBaRelativePoseComponent.cpp): relative transforms between the
// pose nodes of two frames, from the World's pending loop constraints (tight) and from the current
// poses of linked frames (loose): the covisibility spanning tree, the stored loop constraints and
// the neighbours above SparseConfig::poseGraphMinCovisibility. Each pair gives one edge; a pair
// with a frame that has no pose node gives none. Rigid edges in rigid runs, similarity edges in
// similarity runs; no loss, no write-back of its own (the pose component writes the poses). A run
// needs a pending loop constraint and the pose component; the pending list is used up (and kept
// in the accepted list with SparseConfig::keepLoopConstraints) only when the set-up succeeds.
class LocalBaRelativePoseComponent : public LocalBaComponent
{
public:
    static constexpr double kLoopRotationSigma = 0.01;
    static constexpr double kLoopTranslationSigma = 0.003;
    static constexpr double kLoopScaleSigma = 0.003;
    static constexpr double kPoseRotationSigma = 0.1;
    static constexpr double kPoseTranslationSigma = 0.03;
    static constexpr double kPoseScaleSigma = 0.03;

    struct Edge {
        FrameId first;
        FrameId second;
        // Quaternion x, y, z, w then translation: unit for pose-derived edges, the inverse of the
        // constraint's similarity for loop edges.
        double measured[7] = {};
        double rotationSigmas[3] = {};
        double translationSigmas[3] = {};
        double scaleSigma = kPointBaNaN; // NaN: a rigid edge
        bool isRigid() const { return scaleSigma != scaleSigma; }
    };
    struct Residual {
        std::shared_ptr<ceres::CostFunction> cost;
        bool rigid = true;
        FrameId first;
        FrameId second;
        Pose3d rigidMeasurement;       // a rigid edge's measured relative pose
        double similarityMeasurement[7] = {}; // a similarity edge's measured values
    };
    using EdgeMap = std::unordered_multimap<FrameId, Edge, FrameIdHash>;

    void reset() override {}
    int32_t kind() const override { return kLocalBaRelativePoseKind; }
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig& config,
                            const LocalBaComponentList& previous) override;
    void listCovarianceBlocks(const LocalBaComponentList&, ceres::Problem&, CovariancePairList&,
                              std::vector<CovarianceBlockEntry>&) override
    {
    }
    void visitParameterBlocks(const LocalBaComponentList&, const LocalBaBlockVisitor&) override {}
    void addToProblem(int32_t round, const LocalBaComponentList& previous,
                      ceres::Problem& problem) override;
    void afterRound(const LocalBaComponentList&, ceres::Problem&, LocalBaRoundStats&,
                    const WindowCovariance*) override
    {
    }
    void applyToWorld(const LocalBaComponentList&, LocalBaRoundStats&, const SparseConfig&,
                      World&) override
    {
    }

    const EdgeMap& edges() const { return m_edges; }
    const std::vector<Residual>& residuals() const { return m_residuals; }

private:
    // Whether an edge joins the two frames already, in either direction.
    bool hasEdge(const FrameId& a, const FrameId& b) const;

    EdgeMap m_edges;
    std::vector<Residual> m_residuals;
    int32_t m_requestMode = kLocalBaPoseGraph;
    int32_t m_allFixed = 0;
    int32_t m_poseKind = kLocalBaRigidPoses;
};

} // namespace slam
} // namespace bv
