#include "engine/tracking/DenseTrackerThat.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/geometry/PoseGeometry.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include <KV/Scene.h>

namespace {

constexpr const char* kNeedsColorFrame = "The selected KVTracker type requires a valid color frame.";
constexpr const char* kNeedsDepthFrame = "The selected KVTracker type requires a valid depth frame.";
constexpr const char* kNeedsDeviceMotion = "KVTracker needs DeviceMotion input for tracking";
// Halvings of a colour frame at most: 2^8 × 1280 pixels is beyond any camera.
constexpr int kMaxColorHalvings = 8;
// Tracking against the model the scene holds (tracking mode), at quality mode 0.
constexpr int32_t kTrackAgainstModel = 1;
constexpr int32_t kQualityMode = 0;

} // namespace

namespace bv {

void configureFacadeTracker(Tracker& tracker, bool imuAvailable)
{
    tracker.setOptionModeB(kTrackAgainstModel);
    tracker.setOptionModeA(kQualityMode);
    tracker.configure(false, false, 0, false, imuAvailable);
    tracker.requestReset();
}

std::shared_ptr<ColorFrameData> trackedColorPayload(std::shared_ptr<ColorFrameData> colour)
{
    for (int i = 0; colour && colour->metadata.intrinsics.width >= kHalvedColorWidth && i < kMaxColorHalvings;
         ++i)
        colour = colour->halfSizePayload();
    return colour;
}

const DepthFrameData* trackedDepthPayload(DepthFrameData& frame, DepthFrameData& half)
{
    const int32_t width = frame.metadata.recordedIntrinsics.width;
    if (width == kTrackedDepthWidth)
        return &frame;
    if (width != kHalvedDepthWidth || !frame.prepareMillimeters())
        return nullptr;
    // The millimetres alone, every other sample of every other row; the metadata follows with
    // the halved intrinsics.
    half.reset();
    frame.millimeterImage.halfSizeInto(half.millimeterImage);
    const int32_t w = half.millimeterImage.width, h = half.millimeterImage.height;
    DepthImageMetadata metadata = frame.metadata;
    metadata.intrinsics = KV::Intrinsics::scaledToSize(frame.metadata.intrinsics, w, h, 0);
    metadata.recordedIntrinsics = KV::Intrinsics::scaledToSize(frame.metadata.recordedIntrinsics, w, h, 0);
    half.metadata = metadata;
    half.millimeterImage.setConversion(metadata, frame.millimeterImage.shiftModel,
                                       frame.millimeterImage.pixelSizeFactor, frame.millimeterImage.depthOffset,
                                       nullptr);
    half.markChanged();
    return &half;
}

} // namespace bv

KV::DenseTracker::That::That(std::shared_ptr<Scene> sceneIn, const DenseTrackerOptions& options,
                             std::unique_ptr<bv::Tracker> trackerIn)
    : scene(std::move(sceneIn)), tracker(std::move(trackerIn)), trackerType(options.trackerType)
{
    if (!tracker) {
        const bv::BigMesh* mesh = scene ? bv::sceneMeshOf(*scene).get() : nullptr;
        bv::MeshRendererVboGLES2* renderer = scene ? bv::sceneRendererOf(*scene) : nullptr;
        tracker = std::make_unique<bv::DenseDepthTracker>(mesh, renderer, bv::DenseDepthTrackerConfig());
    }
    // The facade takes no IMU input: a tracker waiting for it would never be ready.
    bv::configureFacadeTracker(*tracker, false);
}

KV::DenseTracker::That::~That()
{
    // The tracker reads the scene's mesh and renderer: it goes before the scene is released.
    tracker.reset();
    scene.reset();
}

namespace KV {

DenseTracker::DenseTracker(std::shared_ptr<Scene> scene, const DenseTrackerOptions& options)
    : m_that(new That(std::move(scene), options))
{
}

DenseTracker::DenseTracker(That* that) : m_that(that) {}

DenseTracker::~DenseTracker() { delete m_that; }

bool DenseTracker::updateCameraPoseWithSynchronizedDepthAndColorFrame(DepthFrame depthFrame, ColorFrame colorFrame,
                                                                      std::string& errorText)
{
    if (!colorFrame.isValid()) {
        errorText = kNeedsColorFrame;
        return false;
    }
    if (!depthFrame.isValid()) {
        errorText = kNeedsDepthFrame;
        return false;
    }
    if (!m_that->tracker->isReadyToTrack()) {
        errorText = kNeedsDeviceMotion;
        return false;
    }
    const std::shared_ptr<ColorFrameData> colour = bv::trackedColorPayload(colorFrame.that()->payload);
    const DepthFrameData* depth = bv::trackedDepthPayload(*depthFrame.that()->payload, m_that->halfDepth);
    if (!depth)
        return false;
    // A frame the tracker could not refine keeps the prior pose and is reported lost: that is no
    // pose to map at.
    return m_that->tracker->trackFrames(depth, colour, m_that->cameraPose) &&
           m_that->tracker->lastStatus() > bv::kDepthTrackingLost;
}

Matrix4 DenseTracker::initialCameraPose() const
{
    return bv::matrixOfPose(m_that->tracker->initialCameraPose().pose);
}

Matrix4 DenseTracker::lastFrameCameraPose() const
{
    Pose3f pose;
    m_that->tracker->lastFramePose(pose, nullptr);
    return bv::matrixOfPose(pose);
}

void DenseTracker::setInitialCameraPose(const Matrix4& cameraPose)
{
    m_that->tracker->setInitialCameraPose(toAffine3x4(cameraPose), 0);
}

void DenseTracker::reset() { m_that->tracker->reset(); }

} // namespace KV
