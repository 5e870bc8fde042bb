#include "inference/depth/LearnedDepthSource.h"

#include "inference/depth/LearnedDepthFrames.h"

#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameDisplay.h"

namespace bv {
namespace inference {

namespace {

// The frame of reference of the colour camera.
constexpr int32_t kColorSensor = 1;
// Verbosity from which the depth images are shown.
constexpr int kShowDepthVerbosity = 2;
// Metres per unit of a millimetre image.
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
    showMillimeterDepth(frame, window, kShowDepthVerbosity);
}

} // namespace inference
} // namespace bv
