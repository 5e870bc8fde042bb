#pragma once

// The line landmarks of the local bundle adjustment (kind 4). Every line anchored in a keyframe of
// the run takes part by its two world end points (two blocks of three doubles). Trusted lines (by
// SparseConfig::lineMode) get one residual per observation on the observing frame's pose block and
// both end points in the window rounds; untrusted ones are re-estimated one at a time with every
// pose held, after the second round. The write-back removes rejected observations (and lines left
// with too little support, or re-anchors a line whose anchor observation failed), confirms the
// accepted ones and writes the moved lines into their anchor keyframes.
// LocalBaLineComponent.cpp gathers and builds the residuals; LocalBaLineRounds.cpp classifies,
// refines and writes back; LocalBaLineWorld.cpp holds the World operations on lines.

#include "slam/window/LocalBaComponent.h"
#include "slam/window/LocalBaPointData.h"

#include "slam/geometry/LineSegmentCosts.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"

#include <KV/Intrinsics.h>

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

class Frame;
struct LineFeature;

// One image of a frame that has line segments: its segments (pixels), pinhole and extrinsic
// (camera from body; all seven NaN when the camera sits at the body).
struct LineBaCamera {
    std::vector<std::array<float, 4>> segments; // x1, y1, x2, y2 in the image's segment order
    KV::Intrinsics intrinsics;
    float rotation[4] = {kPointBaNaNf, kPointBaNaNf, kPointBaNaNf, kPointBaNaNf};
    float translation[3] = {kPointBaNaNf, kPointBaNaNf, kPointBaNaNf};

    bool hasExtrinsic() const { return translation[0] == translation[0]; }
};

// A line anchored in a frame of the run; A and B (world, metres) are the solver's blocks.
struct LineBaLandmark {
    FeatureRef line;
    double a[3] = {kPointBaNaN, kPointBaNaN, kPointBaNaN};
    double b[3] = {kPointBaNaN, kPointBaNaN, kPointBaNaN};
    double segmentParameters[2] = {kPointBaNaN, kPointBaNaN}; // passed back unchanged
    bool trusted = false;
    int32_t freeViews = 0;
    int32_t fixedViews = 0;
    bool inProblem = false; // window residuals or an active refinement: written back
};

struct LineBaFrame {
    FrameId frameId;
    std::vector<Observation> observations; // line observations made in this frame
    std::unordered_map<FeatureRef, LineBaLandmark, FeatureRefHash> lines; // anchored here
    std::unordered_map<int32_t, LineBaCamera> cameras;
};

// An untrusted line queued for the single-line refinement. The state word of each observation
// copy is its outlier mark there: 1 after the last check rejected it.
struct LineBaRefinement {
    bool active = false;
    std::vector<Observation> observations;
};

// One window observation; owns its cost (and through it the functor) and its two scaled losses.
struct LineBaResidual {
    std::unique_ptr<ceres::LossFunction> robustLoss;
    std::unique_ptr<ceres::LossFunction> plainLoss;
    std::unique_ptr<ceres::CostFunction> cost;
    LinePoseEndpointsCost* functor = nullptr; // inside cost
    Observation observation;
    bool inlier = true;
    bool active = true;
    int32_t state = 0; // the observation's state word at creation
};

// Residuals of a line observation, and the loss-block entry of the window rounds' robust loss.
constexpr int32_t kLineSegmentResiduals = 2;
constexpr int kLineRobustHuber = 0;

// The trust rule and the two switches of a line mode.
struct LineModeRule {
    bool windowLines = false;
    bool refineLines = false;
};
LineModeRule lineModeRule(int32_t lineMode);
// Whether a line is trusted under the line mode (mode 2: refitted; mode 3: both segment
// parameters at most the limit, NaN failing).
bool isTrustedLine(int32_t lineMode, const LineFeature& feature, double segmentLimit);

class LocalBaLineComponent : public LocalBaComponent
{
public:
    using FrameTable = std::unordered_map<FrameId, LineBaFrame, FrameIdHash>;
    using RefinementTable = std::unordered_map<FeatureRef, LineBaRefinement, FeatureRefHash>;
    using Redirects = std::unordered_map<FeatureRef, FeatureRef, FeatureRefHash>;

    LocalBaLineComponent();
    ~LocalBaLineComponent() override;

    void reset() override;
    int32_t kind() const override { return kLocalBaLineKind; }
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
    void afterRound(const LocalBaComponentList& previous, ceres::Problem& problem,
                    LocalBaRoundStats& stats, const WindowCovariance* covariance) override;
    void applyToWorld(const LocalBaComponentList& previous, LocalBaRoundStats& stats,
                      const SparseConfig& config, World& world) override;

    FrameTable& frames() { return m_frames; }
    const RefinementTable& refinements() const { return m_refinements; }
    std::vector<LineBaResidual>& residuals() { return m_residuals; }
    bool windowLines() const { return m_windowLines; }
    bool refineLines() const { return m_refineLines; }
    int32_t afterRoundCount() const { return m_afterRoundCount; }

    // The landmark of a line in the run (its anchor frame's entry); null when not gathered.
    LineBaLandmark* landmarkOf(const FeatureRef& line);
    // At least two observations in the run, one of them from a free frame.
    static bool qualifies(const LineBaLandmark& landmark)
    {
        return landmark.freeViews > 1 || (landmark.freeViews == 1 && landmark.fixedViews > 0);
    }

private:
    // The camera of an observation in its observing frame's entry; null when the run has none.
    const LineBaCamera* cameraOf(const Observation& observation) const;
    // Re-estimates every active untrusted line with the poses held; writes the third triple.
    void refineSingleLines(const LocalBaPoseComponent& poses, LocalBaRoundStats& stats);
    // Attaches the infinite-line-end manifolds of a line's two blocks to the problem.
    void attachEndManifolds(LineBaLandmark& landmark, ceres::Problem& problem);
    // The rejection rule of the write-back for a rejected observation of line `line`.
    void rejectObservation(const SparseConfig& config, World& world, const FeatureRef& line,
                           const Observation& observation, Redirects& redirects);

    FrameTable m_frames;
    RefinementTable m_refinements;
    std::unique_ptr<PointBaLossBlock> m_losses;
    std::vector<LineBaResidual> m_residuals;
    bool m_windowLines = false;
    bool m_refineLines = false;
    bool m_lineEndParameterisation = false;
    bool m_clipBehindCamera = true;
    double m_singleLineThreshold = kPointBaNaN;
    int32_t m_afterRoundCount = 0;
    // Keeps the end-point manifolds alive (problems do not own them), by block address.
    std::unordered_map<const double*, std::shared_ptr<ceres::Manifold>> m_manifolds;
};

// World operations on line landmarks (LocalBaLineWorld.cpp).
// Removes a line: its observations, its feature slot and its entries in the recent-line list.
void removeLine(World& world, const FeatureRef& line);
// Moves a line away from the frame `leaving` (its anchor, whose observation of it failed) to the
// newest other keyframe that observes it: a new feature slot there (same world end points, kind,
// descriptor, segment parameters, flags and sample points), every observation but the leaving
// frame's re-keyed to it, the old slot freed; redirects[line] names the new reference. A line
// without its feature or without another observing keyframe is removed instead.
void reanchorLine(World& world, const FeatureRef& line, const FrameId& leaving,
                  LocalBaLineComponent::Redirects& redirects);
// Writes the window's solution back into a line of `keyframe` (its anchor): stores the segment
// parameters (without telling the listeners), then refits the line's extent along the window's infinite line through the world
// points a and b against all its observations (refitLineFeatureExtent): on success the end
// points, clipped at depth 0.1 in the keyframe's camera and ordered like its detected segment,
// are stored and the line's listeners told, and a segment parameter above the configured limit
// queues the line for re-estimation; a failed refit removes the line (`feature` is gone then).
// A line whose own observation is not among the accepted ones keeps its end points. True when
// the line was refitted.
bool updateLineFeatureFromWindow(const SparseConfig& config, World& world, LineFeature& feature,
                                 Frame& keyframe, const double* a, const double* b,
                                 double firstParameter, double secondParameter);
// Asks the background line job to refresh the map's line segments.
void scheduleLineRefinement(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv
