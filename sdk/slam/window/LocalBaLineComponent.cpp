// The line landmark component: settings, gathering from the World, view counts, the window
// residuals and their addition to a round's problem.

#include "slam/window/LocalBaLineComponent.h"

#include "slam/window/LocalBaPoseComponent.h"
#include "slam/window/LocalParameterisations.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// Bucket count that the three address and reference tables of this component start from, both at
// construction and after a reset.
constexpr size_t kLineTableBuckets = 8;

using WindowLineCost =
    ceres::AutoDiffCostFunction<LinePoseEndpointsCost, kLineSegmentResiduals, 7, 3, 3>;

// Replaces the table instead of clearing it, since clear() usually keeps a bucket array that has
// grown during a large run. Pointers into the old entries are dead afterwards.
template <typename Table>
void resetLineTable(Table& table)
{
    table = Table(kLineTableBuckets);
    table.max_load_factor(1.0f);
}

// Copies one image's segments in their stored order. That order is a rule:
// Observation::keypointIndex is used directly as an index into camera.segments, so a skipped or
// sorted segment would pair observations with the wrong pixels.
void fillLineCamera(LineBaCamera& camera, const std::vector<LineSegment2D>& segments,
                const KV::Intrinsics& intrinsics, const Pose3d& bodyFromCamera)
{
    camera.segments.clear();
    camera.segments.reserve(segments.size());
    for (const LineSegment2D& s : segments)
        camera.segments.push_back({s.start.x, s.start.y, s.end.x, s.end.y});
    camera.intrinsics = intrinsics;
    cameraExtrinsicFromBody(bodyFromCamera, camera.rotation, camera.translation);
}

// World coordinates of a body point of the keyframe.
void lineEndToWorld(const Frame& frame, const Vector3& body, double* world)
{
    // Rotation times body point plus translation, with the translation in elements 9 to 11 of the
    // pose. With an identity rotation and translation (1, 0, 0), the body point (0, 0, 2) becomes
    // (1, 0, 2).
    for (int k = 0; k < 3; ++k)
        world[k] = frame.pose.r(k, 0) * body[0] + frame.pose.r(k, 1) * body[1] +
                   frame.pose.r(k, 2) * body[2] + frame.pose.m[9 + k];
}

} // namespace

// Mode 0 refines lines singly and mode 1 puts them in the window; modes 2 and 3 do both, split by
// isTrustedLine. With another mode both switches are off, so lines are gathered but neither solved
// nor written back.
LineModeRule lineModeRule(int32_t lineMode)
{
    switch (lineMode) {
    case 0:
        return {false, true};
    case 1:
        return {true, false};
    case 2:
    case 3:
        return {true, true};
    default:
        return {false, false};
    }
}

// Must agree with lineModeRule: mode 0 falls to the default here, so its lines all count as
// untrusted and are queued for refinement, while mode 1 trusts every line and queues none.
bool isTrustedLine(int32_t lineMode, const LineFeature& feature, double segmentLimit)
{
    switch (lineMode) {
    case 1:
        return true;
    case 2:
        return feature.extentRefined;
    case 3: {
        const double* g = feature.segmentParameters();
        // The limit itself still passes and both values must meet it: with a limit of 2.0,
        // parameters 1.5 and 2.0 are trusted, 1.5 and 2.1 are not.
        return g[0] <= segmentLimit && g[1] <= segmentLimit; // NaN fails
    }
    default:
        return false;
    }
}

LocalBaLineComponent::LocalBaLineComponent()
{
    resetLineTable(m_frames);
    resetLineTable(m_refinements);
    resetLineTable(m_manifolds);
}

LocalBaLineComponent::~LocalBaLineComponent() = default;

void LocalBaLineComponent::reset()
{
    resetLineTable(m_frames);
    resetLineTable(m_refinements);
    m_residuals.clear();
    // refineSingleLines waits for the second call of afterRound, so a reused component has to
    // count from zero again.
    m_afterRoundCount = 0;
    m_singleLineThreshold = kPointBaNaN;
    m_windowLines = m_refineLines = m_lineEndParameterisation = false;
    // The keys are addresses of end-point blocks stored inside m_frames. Those blocks were freed
    // above, and a later landmark could land on the same address and pick up an old manifold.
    resetLineTable(m_manifolds);
}

// A reference names its anchor frame, so the lookup goes through that frame's entry and then its
// lines. The pointer survives later insertions, because unordered_map does not move its elements
// on a rehash; the solver relies on this for a and b. Replacing m_frames ends it.
LineBaLandmark* LocalBaLineComponent::landmarkOf(const FeatureRef& line)
{
    const auto anchor = m_frames.find(line.frame);
    if (anchor == m_frames.end())
        return nullptr;
    const auto found = anchor->second.lines.find(line);
    return found == anchor->second.lines.end() ? nullptr : &found->second;
}

// A non-null result also means that keypointIndex is within the camera's segments, so callers
// index them without a check of their own.
const LineBaCamera* LocalBaLineComponent::cameraOf(const Observation& observation) const
{
    const auto frame = m_frames.find(observation.frameId);
    if (frame == m_frames.end())
        return nullptr;
    const auto camera = frame->second.cameras.find(observation.cameraIndex);
    if (camera == frame->second.cameras.end() || observation.keypointIndex < 0 ||
        static_cast<size_t>(observation.keypointIndex) >= camera->second.segments.size())
        return nullptr; // a segment index from tracking or a saved map that does not fit
    return &camera->second;
}

// Fills the frame and refinement tables from the map. The pose component must come earlier in the
// list and have its nodes ready, because they decide which frames take part. Without it the method
// still returns true, with no lines gathered.
bool LocalBaLineComponent::gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest&,
                                           const SparseConfig& config, World& world)
{
    const LineModeRule rule = lineModeRule(config.lineMode);
    m_windowLines = rule.windowLines;
    m_refineLines = rule.refineLines;
    m_lineEndParameterisation = config.lineEndParameterisation;
    m_clipBehindCamera = config.lineClipBehindCamera;
    m_singleLineThreshold = config.lineRefineInlierThreshold;
    resetLineTable(m_frames);
    std::vector<FeatureRef> queue;

    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return true;
    for (const auto& node : poses->nodes()) {
        const FrameId& id = node.first;
        // Only keyframes of the map carry lines; a live, reference or pending frame of a follow-up
        // run takes no part.
        const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(id);
        if (!keyframe)
            continue;
        // The entry is made even for a keyframe that anchors no line, since its observations may
        // belong to lines anchored in other frames of the run.
        LineBaFrame& frame = m_frames[id];
        frame.frameId = id;
        frame.observations.clear();
        world.observationIndex.lineGraph->observationsOfFrame(id, frame.observations);

        // A frame without a camera list has its segments on the frame itself; they go under
        // kFrameCamera with an identity pose. Otherwise the key is the camera's position in the
        // list. Images without segments get no entry, and cameraOf then returns null for them.
        if (keyframe->cameras.empty()) {
            if (!keyframe->lineSegments.empty())
                fillLineCamera(frame.cameras[FeatureRef::kFrameCamera], keyframe->lineSegments,
                           keyframe->primaryIntrinsics, Pose3d::identity());
        } else {
            for (size_t i = 0; i < keyframe->cameras.size(); ++i) {
                const FrameImageData& image = keyframe->cameras[i];
                if (!image.lineSegments.empty())
                    fillLineCamera(frame.cameras[static_cast<int32_t>(i)], image.lineSegments,
                               image.primaryIntrinsics, image.bodyFromCamera);
            }
        }

        frame.lines.reserve(keyframe->lineFeatures.size());
        for (const LineFeature& feature : keyframe->lineFeatures) {
            if (!isUsableFeatureRef(feature.ref))
                continue; // a free slot
            LineBaLandmark landmark;
            landmark.line = feature.ref;
            // The feature holds its ends in the keyframe's body coordinates. In world coordinates
            // the solved ends do not depend on the anchor's pose, so they stay usable if the
            // write-back gives the line another anchor.
            lineEndToWorld(*keyframe, feature.start(), landmark.a);
            lineEndToWorld(*keyframe, feature.end(), landmark.b);
            landmark.segmentParameters[0] = feature.segmentParameters()[0];
            landmark.segmentParameters[1] = feature.segmentParameters()[1];
            landmark.trusted = isTrustedLine(config.lineMode, feature, config.lineSegmentLimit);
            // Only queued here. Whether the line has enough views is not known until every frame
            // has been gathered, so prepareProblemData decides that and sets the active flag.
            if (!landmark.trusted && m_refineLines)
                queue.push_back(feature.ref);
            frame.lines.emplace(feature.ref, landmark);
        }
    }
    if (m_refineLines)
        for (const FeatureRef& line : queue) {
            LineBaRefinement& refinement = m_refinements[line];
            refinement.active = false;
            refinement.observations.clear();
            // Fetches the observations from all frames, including those outside the run;
            // prepareProblemData strips the latter for lines that qualify.
            world.observationIndex.lineGraph->observationsOfLandmark(line,
                                                                     refinement.observations);
        }
    return true;
}

void LocalBaLineComponent::prepareProblemData(const SparseConfig& config,
                                              const LocalBaComponentList& previous)
{
    m_residuals.clear(); // they wrap the old loss block
    m_losses = makeLocalBaLossBlock(config);
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;

    size_t total = 0;
    for (auto& entry : m_frames) {
        total += entry.second.observations.size();
        // Zeroed first, because the counting below adds to these values and a second preparation
        // would otherwise count each view twice.
        for (auto& line : entry.second.lines)
            line.second.freeViews = line.second.fixedViews = 0;
    }
    m_residuals.reserve(total);

    // Counting has to finish for all frames before qualifies() is asked, as a line's views are
    // spread over several frames. One free and one fixed view are enough; one free view alone, or
    // two fixed ones, are not.
    for (const auto& entry : m_frames) {
        const bool freeFrame = poses->node(entry.first).free == 1;
        for (const Observation& observation : entry.second.observations)
            if (LineBaLandmark* landmark = landmarkOf(observation.feature))
                ++(freeFrame ? landmark->freeViews : landmark->fixedViews);
    }

    for (auto& entry : m_refinements) {
        LineBaLandmark* landmark = landmarkOf(entry.first);
        if (!landmark || !qualifies(*landmark))
            continue;
        entry.second.active = true;
        // Marks the line for the write-back, which skips landmarks without this flag and so leaves
        // lines that were never solved as they were.
        landmark->inProblem = true;
        // Only observations made in frames of the run can be measured (the others have no pose
        // node and no camera here); the refinement neither judges nor confirms the rest.
        auto& observations = entry.second.observations;
        observations.erase(std::remove_if(observations.begin(), observations.end(),
                                          [&](const Observation& o) {
                                              return !poses->nodes().count(o.frameId) ||
                                                     !cameraOf(o);
                                          }),
                           observations.end());
    }

    if (!m_windowLines)
        return;
    for (const auto& entry : m_frames) {
        for (const Observation& observation : entry.second.observations) {
            LineBaLandmark* landmark = landmarkOf(observation.feature);
            // Untrusted lines stay out of the window problem, so a poor line cannot pull on the
            // poses; they have their own refinement.
            if (!landmark || !qualifies(*landmark) || !landmark->trusted)
                continue;
            const LineBaCamera* camera = cameraOf(observation);
            if (!camera)
                continue;
            landmark->inProblem = true;
            const auto& segment = camera->segments[static_cast<size_t>(observation.keypointIndex)];
            // The autodiff cost takes ownership of the functor. The raw pointer kept in the
            // residual remains valid when the residual is moved into the vector, since only the
            // owning pointer moves.
            auto* functor = new LinePoseEndpointsCost(
                ObservedEndpoint(segment[0], segment[1]), ObservedEndpoint(segment[2], segment[3]),
                camera->intrinsics, config.lineInlierThreshold, m_clipBehindCamera);
            LineBaResidual residual;
            residual.cost = std::make_unique<WindowLineCost>(functor);
            residual.functor = functor;
            // Both scaled losses borrow an entry of m_losses that is shared by every residual,
            // hence no ownership. The scale multiplies the loss value: with a scale of 0.5, a
            // squared residual of 4 under the plain loss counts as 2.
            residual.robustLoss = std::make_unique<ceres::ScaledLoss>(
                m_losses->huber[kLineRobustHuber].get(), config.lineLossScale,
                ceres::DO_NOT_TAKE_OWNERSHIP);
            residual.plainLoss = std::make_unique<ceres::ScaledLoss>(
                m_losses->trivial.get(), config.lineLossScale, ceres::DO_NOT_TAKE_OWNERSHIP);
            residual.observation = observation;
            // Kept apart from the inlier flag, because the write-back needs the state from before
            // the solve to tell which observations still await confirmation.
            residual.state = observation.outlier;
            m_residuals.push_back(std::move(residual));
        }
    }
}

void LocalBaLineComponent::attachEndManifolds(LineBaLandmark& landmark, ceres::Problem& problem)
{
    // This reference stays valid through the insertion for landmark.b below, even if the table
    // rehashes. Each end's manifold is built from the opposite end's block, so the two are created
    // as a pair.
    auto& forA = m_manifolds[landmark.a];
    if (!forA) {
        forA = std::make_shared<LocalParamInfiniteLineEndAnalytic>(landmark.b);
        m_manifolds[landmark.b] = std::make_shared<LocalParamInfiniteLineEndAnalytic>(landmark.a);
    }
    // Every round builds a fresh problem: the end points keep their manifold in each of them.
    problem.SetManifold(landmark.a, forA.get());
    problem.SetManifold(landmark.b, m_manifolds[landmark.b].get());
}

// Lends the residuals to a problem built by the caller. The unique_ptrs in m_residuals keep
// ownership, so that problem must be set not to delete costs or losses, and m_residuals must not
// change while it is in use.
void LocalBaLineComponent::addToProblem(int32_t round, const LocalBaComponentList& previous,
                                        ceres::Problem& problem)
{
    if (!m_windowLines)
        return;
    const std::shared_ptr<LocalBaPoseComponent> poses = findPoseComponent(previous);
    if (!poses)
        return;
    for (LineBaResidual& residual : m_residuals) {
        // Set by afterRound: an observation rejected after one round is left out of the next.
        if (!residual.active)
            continue;
        LocalBaPoseNode& observer = poses->node(residual.observation.frameId);
        LineBaLandmark* landmark = landmarkOf(residual.observation.feature);
        if (!landmark)
            continue;
        // The first round uses the robust loss because outliers are still among the residuals.
        // Later rounds have dropped those that failed the test and use the plain scaled loss.
        ceres::LossFunction* loss =
            round == 0 ? residual.robustLoss.get() : residual.plainLoss.get();
        // The block order must match the sizes 7, 3, 3 of WindowLineCost: pose, end A, end B.
        problem.AddResidualBlock(residual.cost.get(), loss, observer.se3, landmark->a,
                                 landmark->b);
        // Has to follow AddResidualBlock, since Ceres accepts a manifold only for a block the
        // problem already knows. A line with several observations comes here several times and
        // gets the same manifolds again.
        if (m_lineEndParameterisation)
            attachEndManifolds(*landmark, problem);
    }
}

} // namespace slam
} // namespace bv
