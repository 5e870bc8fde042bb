// Loop candidate matching: the live view, rendered wide from the global model, relocalised
// against the far candidates' one-keyframe indexes; the nearest match confirmed densely.
#include "reloc/loop_closure/LoopDetector.h"

#include "base/dispatch/DispatchTime.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// Verbosity from which each relocalisation attempt's picture is shown.
constexpr int kMatchingPictureVerbosity = 2;

// The result's camera in the pose kind of the live view; NaN when the result holds none.
Pose3f resultPose(const Relocalization& result, int32_t poseKind)
{
    if (!result.isValid())
        return Pose3f();
    return bv::referencedPoseOf(result).poseForSensor(poseKind);
}

float distanceBetween(const Pose3f& a, const Pose3f& b)
{
    const BVVector3<float> p = a.translation();
    const BVVector3<float> q = b.translation();
    const double dx = double(p.x) - q.x, dy = double(p.y) - q.y, dz = double(p.z) - q.z;
    return float(std::sqrt(dx * dx + dy * dy + dz * dz));
}

} // namespace

// Starts a round only if the previous one leaves the group within kMatchingWaitNanoseconds; a
// timeout gives false and leaves the running job alone. True means the group was free, even when
// startMatching then finds nothing to match.
bool LoopDetector::tryStartMatching()
{
    if (cxx_dispatch_group_wait(m_closer.matchingGroup(), kMatchingWaitNanoseconds) != 0)
        return false;
    startMatching();
    return true;
}

void LoopDetector::waitForMatching()
{
    cxx_dispatch_group_wait(m_closer.matchingGroup(), kDispatchTimeForever);
}

// Prepares the live view on the calling thread, then hands the comparisons to the detection queue.
// Nothing is queued when there is no model, far candidate, current keyframe or usable depth.
void LoopDetector::startMatching()
{
    LoopCloser::GlobalModel* model = m_closer.globalModel();
    LoopClosureKeyframe* current = m_closer.currentKeyframe();
    if (!model || model->farCandidates.empty() || !current)
        return;
    PosedDepthFrame frame;
    {
        std::lock_guard<std::mutex> lock(current->lock);
        if (current->posedFrames.empty())
            return;
        // The copy lets the depth check and the rendering below run without the keyframe's lock.
        frame = current->posedFrames.back();
    }
    if (!frame.depthFrame || !frame.ensureDepthPixels())
        return;
    const Pose3f camera = frame.viewPose();
    auto live = std::make_shared<KeyframeSnapshot>();
    live->cameraPose = camera;
    live->indexPose = camera;
    live->colorFrame = frame.colorFrame;
    for (int i = 0; i < 3; ++i)
        live->gravity[i] = frame.gravity[i];
    live->keyframeId = 0;
    const DepthImage& millimetres = frame.depthFrame->millimeterImage;
    const KV::Intrinsics wide = LoopCloser::wideModelIntrinsics(millimetres.metadata.intrinsics);
    if (bv::MeshRendererVboGLES2* renderer = m_closer.modelRenderer()) {
        bv::ScopedGLContext bound(renderer->context());
        // The frame's camera pose is relative to its keyframe, so the keyframe pose in front takes
        // it to the world, where the model is rendered.
        renderModel(*renderer, millimetres, wide, current->pose * camera, live->depth);
    }
    // The job gets its own copy of the list, so later changes to farCandidates don't reach it. The
    // entries are still plain pointers: the keyframes and this detector have to outlive the job.
    std::vector<LoopClosureKeyframe*> candidates = model->farCandidates;
    cxx_dispatch_group_async(m_closer.matchingGroup(), m_closer.detectionQueue(),
                             [this, current, candidates, live] { matchCandidates(*current, candidates, live); });
    if (m_closer.mode() <= 2)
        waitForMatching();
}

// Entries with a false flag are passed over, and the strict comparison keeps the earlier of two
// equal distances. For (0.8, true), (0.3, false), (0.5, true) the result is 2; with no true flag
// it is -1.
int32_t LoopDetector::nearestMatch(const std::vector<std::pair<float, bool>>& distances)
{
    int32_t best = -1;
    float bestDistance = std::numeric_limits<float>::max();
    for (size_t i = 0; i < distances.size(); ++i) {
        if (distances[i].second && bestDistance > distances[i].first) {
            best = int32_t(i);
            bestDistance = distances[i].first;
        }
    }
    return best;
}

void LoopDetector::matchCandidates(LoopClosureKeyframe& current, const std::vector<LoopClosureKeyframe*>& candidates,
                                   const std::shared_ptr<KeyframeSnapshot>& live)
{
    if (m_matchingHook)
        m_matchingHook();
    if (!live)
        return;
    auto image = std::make_shared<CameraImage>();
    if (live->colorFrame)
        live->colorFrame->copyPixelsTo(*image);
    const int32_t poseKind = live->colorFrame ? bv::sensorCodeOfCameraKind(int32_t(image->metadata.cameraKind)) : -2;
    const BVVector3<float> down{live->gravity[0], live->gravity[1], live->gravity[2]};
    bv::VisualLogger& logger = bv::VisualLogger::instance();

    // Per candidate that has a snapshot, in list order: its result, its keyframe and its
    // (distance, relocalised) entry for nearestMatch.
    std::vector<Relocalization> results;
    std::vector<LoopClosureKeyframe*> tried;
    std::vector<std::pair<float, bool>> distances;
    // A position in the three lists above, not in candidates: if the first candidate has no
    // snapshot, the second one is entry 0.
    int32_t winner = -1;
    for (LoopClosureKeyframe* candidate : candidates) {
        const auto found = candidate ? m_snapshots.find(candidate) : m_snapshots.end();
        if (found == m_snapshots.end() || !found->second.index)
            continue;
        const KeyframeSnapshot& snapshot = found->second;
        auto picture = std::make_shared<CameraImage>();
        const Relocalization result = snapshot.index->relocalize(live->depth, image, nullptr, down, picture);
        const Pose3f pose = resultPose(result, poseKind);
        const bool relocalised = result.isValid() && !pose.hasNaN();
        // Failed attempts are stored too, with a false flag, so that one position picks matching
        // entries from all three lists.
        results.push_back(result);
        tried.push_back(candidate);
        distances.emplace_back(distanceBetween(snapshot.indexPose, pose), relocalised);
        // This candidate leads when it is the winner of the entries so far.
        const int32_t leader = nearestMatch(distances);
        // With distances 0.8, 0.5 and 0.6, all relocalised, the first two lead in their turn and
        // the third does not, leaving winner at 1. A leader of -1 equals no position.
        const bool leads = leader == int32_t(distances.size()) - 1;
        winner = leader;
        const std::string text = leads ? "VB Matching Success " + std::to_string(current.index) + " -> " +
                                             std::to_string(candidate->index)
                                       : "Reloc Failure ";
        if (logger.verbosity() >= kMatchingPictureVerbosity && picture->width > 0) {
            bv::VisualImage shown;
            shown.pixels = picture->pixels.data();
            shown.width = picture->width;
            shown.height = picture->height;
            shown.stride = picture->stride;
            // pixels is a bare pointer into picture, so the shared owner keeps that memory alive
            // while the image is held.
            shown.owner = picture;
            logger.showRgbaImage(shown, text);
        }
        if (m_registrationLog && m_registrationLog->isOpen()) {
            KeyframeRegistrationBlock target(*candidate);
            KeyframeRegistrationBlock source(current);
            m_registrationLog->logRegistration(1, relocalised, target, source);
        }
    }
    if (winner < 0)
        return;
    const size_t w = size_t(winner);
    // Only the nearest match is checked densely; if that fails, the round adds no loop and the
    // runner-up isn't tried.
    LoopCandidate confirmed = verifyCandidate(current, *tried[w], results[w], *live, poseKind);
    if (confirmed.kind == 0)
        return;
    // Nearer matches score higher: 0.5 away scores 0.3 more than 0.8 away.
    confirmed.score = kMatchScoreBase - distances[w].first;
    addLoopCandidate(confirmed);
}

// Refines the relocalised pose by dense depth alignment and turns it into a loop constraint. The
// live depth is tried first, then the model rendered from the predicted snapshot camera. Kind 0
// marks failure, which matchCandidates tests.
LoopDetector::LoopCandidate LoopDetector::verifyCandidate(LoopClosureKeyframe& current, LoopClosureKeyframe& matched,
                                                          const Relocalization& result, const KeyframeSnapshot& live,
                                                          int32_t poseKind)
{
    LoopCandidate failed;
    failed.kind = 0;
    const auto found = m_snapshots.find(&matched);
    if (found == m_snapshots.end())
        return failed;
    const KeyframeSnapshot& snapshot = found->second;
    const Pose3f& snapshotCamera = snapshot.cameraPose;
    const Pose3f& liveCamera = live.cameraPose;
    const Pose3f pose = resultPose(result, poseKind);
    if (pose.hasNaN())
        return failed;
    // Both poses are in the matched keyframe's frame, so this takes live camera coordinates to
    // snapshot camera coordinates.
    const Pose3f initial = snapshotCamera.inversed() * pose;

    // The model as the match says the snapshot camera sees it.
    DepthImage model;
    {
        bv::ScopedGLContext bound(m_closer.detectorContext());
        bv::MeshRendererVboGLES2* modelRenderer = m_closer.modelRenderer();
        // Built on first use and then kept; it draws the existing model renderer's mesh, but from
        // the detector's context.
        if (bound.bound() && modelRenderer && !m_modelOnDetector) {
            auto renderer = std::make_unique<bv::MeshRendererVboGLES2>();
            if (renderer->initialize(m_closer.detectorContext(), modelRenderer->gpuMesh()))
                m_modelOnDetector = std::move(renderer);
            bv::makeGLContextCurrent(m_closer.detectorContext());
        }
        // Read from the right: snapshot camera to matched keyframe, to live camera, to current
        // keyframe, to world. The matched keyframe's own world pose does not enter.
        const Pose3f view = current.pose * liveCamera * pose.inversed() * snapshotCamera;
        if (m_modelOnDetector)
            renderModel(*m_modelOnDetector, snapshot.depth, snapshot.depth.metadata.intrinsics, view, model);
    }

    Pose3f aligned = Pose3f::identity();
    if (!denseAlign(snapshot.depth, live.depth, initial, aligned)) {
        Pose3f step = Pose3f::identity();
        // A width of 0 means nothing was rendered. The model is already drawn from the predicted
        // camera, so this alignment starts from identity and yields just the remaining error.
        if (model.width <= 0 || !denseAlign(snapshot.depth, model, Pose3f::identity(), step))
            return failed;
        // step corrects within the snapshot camera's frame, so it is applied after initial.
        aligned = step * initial;
    }
    LoopCandidate confirmed;
    confirmed.kind = 1;
    confirmed.first = &current;
    confirmed.second = &matched;
    // The bracket maps the current keyframe's frame to the matched one's; inverted, it is the pose
    // of second in the frame of first, the direction PoseGraph::Edge uses for its two ends.
    confirmed.relativePose = (snapshotCamera * aligned * liveCamera.inversed()).inversed();
    confirmed.score = 0.0f;
    confirmed.correction = Pose3f::identity();
    return confirmed;
}
