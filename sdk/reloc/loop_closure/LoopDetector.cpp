// Keyframe registration of the loop detector: snapshots of finished keyframes, dense checks of
// their candidates and the lists of verified loops.
#include "reloc/loop_closure/LoopDetector.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"

#include <cmath>
#include <limits>

namespace {

// Positions, triangles and normals of the uploaded keyframe view.
constexpr uint32_t kSnapshotUploadMask =
    bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals;
const std::vector<int32_t> kDenseIterations{20, 20};
constexpr int32_t kDenseLevels = 2;
// verifyDense and denseAlign share these limits, so a change here shifts both; apart from them the
// two differ in starting pose and in how strict the inlier ratio is.
constexpr float kSampleFraction = 0.6f;
constexpr int32_t kMinSamples = 2000;
constexpr float kMinRotationEigenRatio = 0.009f;
constexpr float kMinTranslationEigenRatio = 0.03f;

void fillNaN(DepthImage& image, const DepthImage& description)
{
    // The old image is replaced, not resized, so nothing of its former content or size survives.
    // NaN marks a pixel without depth.
    image = DepthImage::createSized(description.width, description.height, description.metadata);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t y = 0; y < image.height; ++y) {
        float* row = image.row(y);
        for (int32_t x = 0; x < image.width; ++x)
            row[x] = nan;
    }
}

// The aligner works in the live sensor's shift space: the rendered image takes the recorded
// frame's conversion.
void takeConversion(DepthImage& image, const DepthImage& from)
{
    image.shiftModel = from.shiftModel;
    image.pixelSizeFactor = from.pixelSizeFactor;
    image.depthOffset = from.depthOffset;
}

} // namespace

// The special members are defined here, where KeyframeIndex is a complete type: destroying the
// unique_ptr to it requires that. The same pointer makes a snapshot movable but not copyable.
LoopDetector::KeyframeSnapshot::KeyframeSnapshot() = default;
LoopDetector::KeyframeSnapshot::~KeyframeSnapshot() = default;
LoopDetector::KeyframeSnapshot::KeyframeSnapshot(KeyframeSnapshot&&) noexcept = default;
LoopDetector::KeyframeSnapshot& LoopDetector::KeyframeSnapshot::operator=(KeyframeSnapshot&&) noexcept = default;

LoopDetector::LoopDetector(LoopCloser& closer) : m_closer(closer) {}

LoopDetector::~LoopDetector() = default;

void LoopDetector::releaseRenderers()
{
    m_modelOnDetector.reset();
}

void LoopDetector::openRegistrationLog()
{
    const std::string& directory = m_closer.options().registrationLogDirectory;
    if (directory.empty())
        return;
    // Each call with a directory set replaces the previous report; with none set, the present one
    // stays as it is.
    m_registrationLog = std::make_unique<RegistrationReport>();
    m_registrationLog->open(directory);
}

// The caller must have the renderer's GL context bound, since a render target is created and
// released here. The result tells whether anything was drawn, but `out` is filled either way.
bool LoopDetector::renderModel(bv::MeshRendererVboGLES2& renderer, const DepthImage& description,
                               const KV::Intrinsics& intrinsics, const Pose3f& pose, DepthImage& out)
{
    const std::shared_ptr<bv::DoubleBufferedGLMesh>& mesh = renderer.gpuMesh();
    bool rendered = false;
    if (mesh && mesh->front().hasContent(bv::GLMeshBuffers::kUploadedTriangles) && !pose.hasNaN()) {
        bv::RenderTarget target;
        if (target.create(intrinsics.width, intrinsics.height, 1, 0, 1))
            rendered = renderer.renderDepthFromPose(&target, description, intrinsics, pose, kRenderRange, out);
        target.releaseGL();
    }
    // A missing mesh, a NaN pose or a failed render all end in a full-sized image of NaN, so a
    // width above zero says that a view was described, not that it shows anything.
    if (!rendered) {
        DepthImage sized = DepthImage::createSized(intrinsics.width, intrinsics.height, description.metadata);
        // verifyDense reads the intrinsics back from a snapshot's metadata to render the matching
        // view, so the NaN image must carry those asked for and not those of `description`.
        sized.metadata.intrinsics = intrinsics;
        fillNaN(out, sized);
    }
    // When `description` is itself a snapshot's depth, as in verifyDense, this hands on the
    // conversion first taken from the recorded frame.
    takeConversion(out, description);
    return rendered;
}

void LoopDetector::registerKeyframe(LoopClosureKeyframe& keyframe,
                                    const std::shared_ptr<LoopCloser::FinishedKeyframe>& finished)
{
    if (!finished || !finished->globalMesh)
        return;
    const bv::BigMesh& mesh = *finished->globalMesh;
    // The upload includes normals, so there must be one for each vertex. An empty mesh passes (0
    // equals 0) and takes the clearing branch below.
    if (mesh.normals.size() != mesh.vertices.size())
        return;
    bv::MeshRendererVboGLES2* renderer = m_closer.detectorRenderer();
    const std::shared_ptr<bv::DoubleBufferedGLMesh>& gpuMesh = m_closer.detectorMesh();
    // Stays bound to the end of the function, covering the upload, the snapshot render and the
    // checks.
    bv::ScopedGLContext bound(m_closer.detectorContext());
    if (!renderer || !gpuMesh || !bound.bound())
        return;
    if (!mesh.faces.empty()) {
        // The upload goes to the back buffers while renderModel looks at front(), so the swap must
        // come before any render below.
        bv::GLMeshBuffers& buffers = gpuMesh->lockBack();
        buffers.upload(mesh, kSnapshotUploadMask, bv::GLMeshBuffers::kStartOver);
        gpuMesh->swapAndUnlock();
    } else {
        // Clearing keeps the previous registration's mesh from being rendered as this one's.
        gpuMesh->clear();
    }

    PosedDepthFrame frame = finished->firstFrame;
    const Pose3f camera = frame.viewPose();
    // Camera to keyframe, then keyframe to world: a camera 0.1 m along x in a keyframe placed at x
    // = 2 m, without rotation, views from x = 2.1 m.
    const Pose3f viewPose = keyframe.pose * camera;

    KeyframeSnapshot snapshot;
    if (frame.depthFrame && frame.ensureDepthPixels()) {
        const DepthImage& millimetres = frame.depthFrame->millimeterImage;
        const KV::Intrinsics wide = LoopCloser::wideModelIntrinsics(millimetres.metadata.intrinsics);
        renderModel(*renderer, millimetres, wide, viewPose, snapshot.depth);
    }
    snapshot.cameraPose = camera;
    snapshot.indexPose = camera;
    snapshot.colorFrame = frame.colorFrame;
    if (frame.colorFrame) {
        snapshot.colorImage = std::make_shared<CameraImage>();
        frame.colorFrame->copyPixelsTo(*snapshot.colorImage);
    }
    for (int i = 0; i < 3; ++i)
        snapshot.gravity[i] = frame.gravity[i];
    snapshot.keyframeId = keyframe.index;
    const LoopCloserOptions& o = m_closer.options();
    // Made even when nothing can be inserted below, so a registered snapshot has an index, though
    // perhaps an empty one.
    snapshot.index = std::make_unique<bv::KeyframeIndex>(o.keyframeIndexSettings, o.keyframeRelocalizationSettings);
    // A colour image exists only if the frame had a colour frame, which is why colorFrame can be
    // dereferenced inside without another check.
    if (snapshot.colorImage && snapshot.depth.width > 0 && !camera.hasNaN()) {
        // The index is keyed by the 64-bit millisecond time: a 32-bit key overflows for epoch
        // times.
        const double seconds = frame.colorFrame->metadata.timestamp;
        // Fractions of a millisecond are cut off: 12.3456 s becomes key 12345. A time that is not
        // finite becomes key 0.
        const int64_t key = std::isfinite(seconds) ? int64_t(seconds * 1000.0) : 0;
        const BVVector3<float> down{snapshot.gravity[0], snapshot.gravity[1], snapshot.gravity[2]};
        snapshot.index->insertKeyframe(key, snapshot.depth, snapshot.colorImage, down, camera, nullptr, true);
    }
    // Keyed by the keyframe's address: registering the same keyframe again replaces its snapshot.
    // This snapshot serves the checks of keyframes registered later, as verifyDense skips the
    // keyframe itself.
    m_snapshots[&keyframe] = std::move(snapshot);

    if (o.verifyNearLoops) {
        for (const LoopCandidate& candidate : verifyDense(keyframe, *renderer, finished->nearCandidates, true))
            addNearLoop(candidate);
    }
    if (o.verifyFarLoops) {
        for (const LoopCandidate& candidate : verifyDense(keyframe, *renderer, finished->farCandidates, false))
            addLoopCandidate(candidate);
    }
}

// Renders the model from where the graph now puts each checked keyframe's camera and aligns that
// view with the stored snapshot. Where graph and model agree the step is near identity; any drift
// shows up as the step, which then corrects the relative pose of the loop. Keyframes that cannot
// be checked, or fail, are left out of the result.
std::vector<LoopDetector::LoopCandidate> LoopDetector::verifyDense(LoopClosureKeyframe& keyframe,
                                                                   bv::MeshRendererVboGLES2& renderer,
                                                                   const std::vector<LoopClosureKeyframe*>& list,
                                                                   bool gated)
{
    std::vector<LoopCandidate> out;
    const LoopCloserOptions& o = m_closer.options();
    for (LoopClosureKeyframe* checked : list) {
        if (!checked || checked == &keyframe)
            continue;
        const auto found = m_snapshots.find(checked);
        // The width is zero when registration had no depth pixels to take the view's description
        // from.
        if (found == m_snapshots.end() || found->second.depth.width <= 0)
            continue;
        const KeyframeSnapshot& snapshot = found->second;
        DepthImage model;
        {
            // Bound again for the renderer's own context, so that the function does not rely on
            // what its caller has bound.
            bv::ScopedGLContext bound(renderer.context());
            renderModel(renderer, snapshot.depth, snapshot.depth.metadata.intrinsics,
                        checked->pose * snapshot.cameraPose, model);
        }
        DenseAligner aligner(kDenseIterations);
        DenseTrackingFrame live, reference;
        const DepthImage noShifts;
        live.build(noShifts, model, model, kDenseLevels);
        reference.build(noShifts, snapshot.depth, snapshot.depth, kDenseLevels);
        Pose3f step = Pose3f::identity();
        if (!aligner.align(live, reference, step, Pose3f::identity(), true, kSampleFraction, kMinSamples, false, 0, kMinRotationEigenRatio, kMinTranslationEigenRatio,
                           gated ? o.minInlierRatioStrict : o.minInlierRatioLoose, o.minValidInlierRatio))
            continue;
        // A step of 0.12 m, for example, is dropped for a near keyframe but still counts for a far
        // one, where larger drift is expected.
        if (gated && !withinCorrectionGates(step))
            continue;
        LoopCandidate candidate;
        candidate.kind = 1;
        candidate.first = &keyframe;
        candidate.second = checked;
        candidate.relativePose = checkedRelativePose(keyframe.pose, checked->pose, snapshot.cameraPose, step);
        // A repeated check, also scored 0, replaces the earlier entry for the pair, while an entry
        // with a positive score outlasts it in mergeCandidate.
        candidate.score = 0.0f;
        candidate.correction = step;
        out.push_back(candidate);
    }
    return out;
}

// The inlier ratio is the loose one and no correction gate applies, so a caller needing tighter
// limits must test `out` itself, and only after a true result.
bool LoopDetector::denseAlign(const DepthImage& reference, const DepthImage& live, const Pose3f& initial, Pose3f& out)
{
    const LoopCloserOptions& o = m_closer.options();
    DenseAligner aligner(kDenseIterations);
    DenseTrackingFrame liveFrame, referenceFrame;
    const DepthImage noShifts;
    liveFrame.build(noShifts, live, live, kDenseLevels);
    referenceFrame.build(noShifts, reference, reference, kDenseLevels);
    return aligner.align(liveFrame, referenceFrame, out, initial, false, kSampleFraction, kMinSamples, false, 0,
                         kMinRotationEigenRatio, kMinTranslationEigenRatio, o.minInlierRatioLoose,
                         o.minValidInlierRatio);
}

void LoopDetector::mergeCandidate(std::vector<LoopCandidate>& list, const LoopCandidate& candidate)
{
    for (LoopCandidate& entry : list) {
        // The order of the pair counts: (A, B) and (B, A) are separate entries.
        if (entry.first == candidate.first && entry.second == candidate.second) {
            // Written as a negated "greater" so that equal scores, and a NaN on either side, let
            // the newer candidate in. An entry scored 8 stays against a new 0; an entry scored 0
            // gives way to a new 0.
            if (!(entry.score > candidate.score))
                entry = candidate;
            return;
        }
    }
    list.push_back(candidate);
}

bool LoopDetector::withinCorrectionGates(const Pose3f& step)
{
    // Translation in elements 0 to 2, the quaternion's vector part in 3 to 5 and its scalar part
    // in 6.
    float values[7];
    step.toTranslationAndQuaternion(values);
    const double vector = std::sqrt(double(values[3]) * values[3] + double(values[4]) * values[4] +
                                    double(values[5]) * values[5]);
    // A quaternion and its negative are the same rotation; the absolute value picks the shorter
    // way round. Without it a 1 degree turn stored with a negative scalar would measure 359
    // degrees. The arc tangent also stays accurate at the small angles tested here.
    const double angle = 2.0 * std::atan2(vector, std::fabs(double(values[6])));
    const double shift =
        std::sqrt(double(values[0]) * values[0] + double(values[1]) * values[1] + double(values[2]) * values[2]);
    // Both limits are inclusive and both must hold: a shift of (0.03, 0.04, 0) measures 0.05 m and
    // passes, (0.06, 0.09, 0) measures about 0.108 m and fails. NaN compares false, so a broken
    // step is refused.
    return float(angle) <= kMaxGatedRotation && float(shift) <= kMaxGatedTranslation;
}

Pose3f LoopDetector::checkedRelativePose(const Pose3f& keyframePose, const Pose3f& checkedPose, const Pose3f& camera,
                                         const Pose3f& step)
{
    // The camera pose and its inverse carry the step from the camera's frame into the keyframe's.
    // With an identity step they cancel and the graph's present relation remains, inverse(T_K) ·
    // T_B. With translations along x only, K at 1, B at 3 and a step of 0.05, the bracket is 0.05
    // - 3 + 1 = -1.95 and the result 1.95 instead of 2.
    return (camera * step * camera.inversed() * checkedPose.inversed() * keyframePose).inversed();
}

std::vector<LoopDetector::LoopCandidate> LoopDetector::nearLoops() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nearLoops;
}

std::vector<LoopDetector::LoopCandidate> LoopDetector::loopCandidates() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loopCandidates;
}

void LoopDetector::addNearLoop(const LoopCandidate& candidate)
{
    // mergeCandidate searches and then writes without locking, so the lock spans the whole call.
    // The mutex is not recursive: the caller must not hold it already.
    std::lock_guard<std::mutex> lock(m_mutex);
    mergeCandidate(m_nearLoops, candidate);
}

void LoopDetector::addLoopCandidate(const LoopCandidate& candidate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    mergeCandidate(m_loopCandidates, candidate);
}

// Near loops are not counted, and the number may be out of date as soon as the lock is released.
size_t LoopDetector::loopCandidateCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loopCandidates.size();
}
