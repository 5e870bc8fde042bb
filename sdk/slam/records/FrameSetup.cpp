/*
 * Fills a frame or a camera record from one image, a pair or a multi-camera rig, and later drops
 * those images. The image setters keep the source image, pick the working image derived from it
 * and take metadata and undistorted intrinsics from the working image. A rig goes through the
 * frame's pair setter first and then fills the camera records. Kind 3 marks a single image and
 * kind 2 a pair, which a record consults on release to decide about its second image.
 */
#include "slam/records/Frame.h"

#include "frames/images/SharedGrayImage.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/CameraImage.h"

#include <KV/MultiCameraColorFrame.h>

#include <stdexcept>
#include <string>

// Setting a frame and its camera records up from the camera images of a new sample, and letting
// go of the images once the frame no longer needs them.

namespace bv {
namespace slam {

namespace {

// Release modes of releaseImages.
constexpr int32_t kKeepImages = 0;
constexpr int32_t kKeepWorkingImage = 1; // a frame that stays in the map
constexpr int32_t kDropImages = 2;       // a frame that leaves

// Image source codes and the device calibration slots they map to.
constexpr int32_t kNoCalibrationSlot = -1;
constexpr int32_t kOtherSourcesSlot = 2;

void checkReleaseMode(int32_t mode, const char* who)
{
    if (mode != kKeepImages && mode != kKeepWorkingImage && mode != kDropImages)
        throw std::invalid_argument(std::string(who) + ": unknown release mode " +
                                    std::to_string(mode));
}

const std::shared_ptr<CameraImage>& requireImage(const std::shared_ptr<CameraImage>& image,
                                                 const char* who)
{
    if (!image)
        throw std::invalid_argument(std::string(who) + ": no image");
    return image;
}

// The SLAM works on undistorted images: the image's intrinsics without distortion.
KV::Intrinsics undistortedIntrinsics(const ImageMetadata& metadata)
{
    KV::Intrinsics intrinsics = metadata.intrinsics;
    intrinsics.k1 = intrinsics.k2 = intrinsics.k3 = 0.0f;
    intrinsics.p1 = intrinsics.p2 = 0.0f;
    return intrinsics;
}

// Body-from-camera pose of an image's extrinsics (translation, unit quaternion x, y, z, w).
Pose3f bodyFromCameraOf(const ImageMetadata& metadata)
{
    const float* e = metadata.cameraPose;
    return Pose3f::fromTranslationAndQuaternion({e[0], e[1], e[2]}, {e[3], e[4], e[5], e[6]});
}

// The second camera of a pair: the inverse of its body-from-camera extrinsics, stored as
// translation and quaternion and as a double pose (second camera from body).
void setSecondCameraGeometry(const ImageMetadata& second, StoredExtrinsics& extrinsics,
                             Pose3d& secondFromBody)
{
    // Both outputs come from the one inverse, so they describe the same pose. A camera 0.1 along x
    // without rotation gives a translation of -0.1 along x.
    const Pose3f inverse = bodyFromCameraOf(second).inversed();
    inverse.toTranslationAndQuaternion(extrinsics.data());
    secondFromBody = inverse.toPose3d();
}

// A copy of the image that owns its pixels.
std::shared_ptr<CameraImage> privateCopy(const CameraImage& image)
{
    std::shared_ptr<CameraImage> copy = makeSharedGrayImage();
    copy->copyFrom(image);
    return copy;
}

// A missing source counts as not retained, so the release code then copies the working image.
bool sourceRetained(const std::shared_ptr<CameraImage>& source)
{
    return source && source->retained;
}

} // namespace

// Prefers the prepared image, then the derived second one, then the image itself. A null image
// gives a null result, so the setters check their input before they read the result's metadata.
std::shared_ptr<CameraImage> workingImageOf(const std::shared_ptr<CameraImage>& image)
{
    if (!image)
        return {};
    if (const std::shared_ptr<DerivedCameraImages> derived = image->derived) {
        if (derived->prepared) {
            // finish runs before the prepared image is handed out, and on each later call while it
            // is set. A rig asks twice for images 0 and 1, once for the frame and once for record
            // 0.
            if (derived->finish)
                derived->finish();
            return derived->prepared;
        }
        if (derived->second)
            return derived->second;
    }
    return image;
}

std::shared_ptr<CameraImage> auxiliaryImageOf(const std::shared_ptr<CameraImage>& image)
{
    if (!image || !image->derived)
        return {};
    return image->derived->auxiliary;
}

// Codes 0, 3 and 6 map to slots 0, 3 and 5, and code 4 to -1 for no slot. Other codes share slot
// 2, so 1, 5 and 99 all end there.
int32_t calibrationSlotForImageSource(int32_t sourceCode)
{
    switch (sourceCode) {
    case 0:
        return 0;
    case 3:
        return 3;
    case 4:
        return kNoCalibrationSlot;
    case 6:
        return 5;
    default:
        return kOtherSourcesSlot;
    }
}

void Frame::setFromImage(const FrameId& frameId, const std::shared_ptr<CameraImage>& image)
{
    // Checked ahead of reset, so a null image throws with the frame's old content still in place.
    requireImage(image, "Frame::setFromImage");
    reset();
    cameraKind = 3;
    id = frameId;
    primarySourceImage = image;
    primaryImage = workingImageOf(image);
    auxImageA = auxiliaryImageOf(image);
    primaryMetadata = primaryImage->metadata;
    primaryIntrinsics = undistortedIntrinsics(primaryMetadata);
}

void Frame::setFromStereoImages(const FrameId& frameId, const std::shared_ptr<CameraImage>& first,
                                const std::shared_ptr<CameraImage>& second)
{
    requireImage(first, "Frame::setFromStereoImages");
    requireImage(second, "Frame::setFromStereoImages");
    reset();
    cameraKind = 2;
    id = frameId;
    primarySourceImage = first;
    secondarySourceImage = second;
    primaryImage = workingImageOf(first);
    secondaryImage = workingImageOf(second);
    auxImageA = auxiliaryImageOf(first);
    auxImageB = auxiliaryImageOf(second);
    primaryMetadata = primaryImage->metadata;
    secondaryMetadata = secondaryImage->metadata;
    primaryIntrinsics = undistortedIntrinsics(primaryMetadata);
    secondaryIntrinsics = undistortedIntrinsics(secondaryMetadata);
    setSecondCameraGeometry(secondaryMetadata, secondaryExtrinsics, secondaryFromPrimary);
}

void Frame::setFromMultiCameraFrame(const FrameId& frameId, const KV::MultiCameraColorFrame& rig)
{
    const KV::MultiCameraColorFrame::That* that = rig.that();
    if (!that || !that->frame || that->frame->cameraCount() < 2)
        throw std::invalid_argument("Frame::setFromMultiCameraFrame: a rig of at least two "
                                    "cameras is needed");
    const bv::MultiCameraColorFrame& frame = *that->frame;
    const int32_t count = frame.cameraCount();
    std::vector<std::shared_ptr<CameraImage>> images(static_cast<size_t>(count));
    // All images are gathered before the frame is touched, so a camera without planes throws with
    // the frame unchanged.
    for (int32_t i = 0; i < count; ++i) {
        const auto& camera = frame.cameraAt(i);
        if (!camera || !camera->planes)
            throw std::invalid_argument("Frame::setFromMultiCameraFrame: camera " +
                                        std::to_string(i) + " has no image");
        images[static_cast<size_t>(i)] = camera->sharedImage();
    }

    // The pair setter resets the frame, so it has to run before the records are filled. With four
    // cameras, record 0 gets images 0 and 1, and records 2 and 3 get one image each.
    setFromStereoImages(frameId, images[0], images[1]);
    cameras.resize(static_cast<size_t>(count));
    cameras[0].setFromStereoImages(images[0], images[1], frameId, 0);
    // Replaces the pose the setter took from image 0's extrinsics, which makes camera 0 the rig's
    // body frame.
    cameras[0].bodyFromCamera = Pose3d::identity();
    // Camera 1 is the second image of record 0's pair; its record stays a default one, also in
    // a recycled frame whose reset kept the previous record's identity and poses.
    cameras[1] = FrameImageData();
    for (int32_t i = 2; i < count; ++i)
        cameras[static_cast<size_t>(i)].setFromImage(images[static_cast<size_t>(i)], frameId, i);
    adoptCameraRecords();
}

void Frame::releaseImages(int32_t mode, bool includeCameras)
{
    checkReleaseMode(mode, "Frame::releaseImages");
    if (mode == kKeepImages)
        return;
    // A working image that stays is copied unless its source is retained, so the frame then owns
    // its pixels. The flag is read through primarySourceImage, so this has to precede the reset of
    // that pointer below.
    if (mode == kDropImages)
        primaryImage.reset();
    else if (primaryImage && !sourceRetained(primarySourceImage))
        primaryImage = privateCopy(*primaryImage);
    depthFrame.reset();
    secondaryImage.reset();
    auxImageA.reset();
    auxImageB.reset();
    primarySourceImage.reset();
    secondarySourceImage.reset();
    auxHandle.reset();
    if (includeCameras)
        for (FrameImageData& record : cameras)
            record.releaseImages(mode);
}

// Unlike the frame's setter, this clears nothing first: members it does not assign, such as the
// second image, keep their values.
void FrameImageData::setFromImage(const std::shared_ptr<CameraImage>& image, const FrameId& id,
                                  int32_t index)
{
    requireImage(image, "FrameImageData::setFromImage");
    cameraKind = 3;
    frameId = id;
    cameraIndex = index;
    primarySourceImage = image;
    primaryImage = workingImageOf(image);
    auxImageA = auxiliaryImageOf(image);
    primaryMetadata = primaryImage->metadata;
    primaryIntrinsics = undistortedIntrinsics(primaryMetadata);
    bodyFromCamera = bodyFromCameraOf(primaryMetadata).toPose3d();
}

void FrameImageData::setFromStereoImages(const std::shared_ptr<CameraImage>& first,
                                         const std::shared_ptr<CameraImage>& second,
                                         const FrameId& id, int32_t index)
{
    // Only the second image is checked here, as setFromImage checks the first. The kind is set
    // after that call, which would otherwise overwrite 2 with 3.
    requireImage(second, "FrameImageData::setFromStereoImages");
    setFromImage(first, id, index);
    cameraKind = 2;
    secondarySourceImage = second;
    secondaryImage = workingImageOf(second);
    auxImageB = auxiliaryImageOf(second);
    secondaryMetadata = secondaryImage->metadata;
    secondaryIntrinsics = undistortedIntrinsics(secondaryMetadata);
    setSecondCameraGeometry(secondaryMetadata, secondaryExtrinsics, secondaryFromPrimary);
}

// Differs from the frame's release in the keep-working mode: a pair retains its second image, and
// auxImageA stays.
void FrameImageData::releaseImages(int32_t mode)
{
    checkReleaseMode(mode, "FrameImageData::releaseImages");
    if (mode == kKeepImages)
        return;
    if (mode == kDropImages) {
        primaryImage.reset();
        auxImageA.reset();
        secondaryImage.reset();
    } else if (primaryImage && !sourceRetained(primarySourceImage)) {
        primaryImage = privateCopy(*primaryImage);
        // The second image follows the decision made for the first: it is copied along with it for
        // a pair and dropped for a single image.
        if (cameraKind == 2 && secondaryImage)
            secondaryImage = privateCopy(*secondaryImage);
        else
            secondaryImage.reset();
    }
    depthFrame.reset();
    auxImageB.reset();
    primarySourceImage.reset();
    secondarySourceImage.reset();
    auxHandle.reset();
}

} // namespace slam
} // namespace bv
