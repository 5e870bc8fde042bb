#include "inference/depth/LearnedDepthSource.h"

#include "inference/depth/LearnedDepthFrames.h"

#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"

namespace bv {
namespace inference {

namespace {

// The frame of reference of the colour camera.
constexpr int32_t kColorSensor = 1;
// Verbosity from which the depth images are shown.
constexpr int kShowDepthVerbosity = 2;
// Metres per unit of a millimetre image.
constexpr float kMetresPerMillimetre = 0.001f;
// Reference index meaning "no reference camera".
constexpr int kNoReference = 255;

} // namespace

Pose3f colorCameraPose(const ReferencedPose& pose) { return pose.poseForSensor(kColorSensor); }

ReferencedPose learnedDepthResultPose(const ReferencedPose& trackedPose)
{
    ReferencedPose out;
    out.frameId = 0;
    out.pose = colorCameraPose(trackedPose);
    out.frameTransform1 = Pose3f::identity();
    out.frameTransform2 = trackedPose.frameTransform2;
    return out;
}

std::shared_ptr<DepthFrameData> makeLearnedDepthFrame(const DepthImage& millimetres,
                                                      uint8_t cameraIndex, bool registered)
{
    auto frame = makeDepthFrameData();
    const bool known = cameraIndex < DepthImageMetadata::kReferenceCount;
    if (registered && known) {
        frame->buildRegisteredShiftFromMillimeters(millimetres, cameraIndex, false);
    } else {
        float extrinsics[7];
        if (known)
            millimetres.metadata.references[cameraIndex].copyExtrinsicsTo(extrinsics);
        frame->buildShiftFromMillimeters(millimetres, false, known ? cameraIndex : kNoReference,
                                         extrinsics);
    }
    // The depth has no raw samples: recordings keep the millimetres themselves.
    frame->hasStoredMillimeterImage = true;
    return frame;
}

void showLearnedDepth(const std::shared_ptr<DepthFrameData>& frame, const std::string& window)
{
    VisualLogger& logger = VisualLogger::instance();
    if (!frame || logger.verbosity() < kShowDepthVerbosity)
        return;
    const DepthImage& image = frame->millimeterImage;
    VisualImage view;
    view.pixels = image.pixels.data();
    view.width = image.width;
    view.height = image.height;
    view.stride = image.stride;
    view.owner = frame;
    logger.showDepthImage(view, window, kMetresPerMillimetre);
}

} // namespace inference
} // namespace bv
