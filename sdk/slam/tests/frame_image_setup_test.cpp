// Setting frames and their camera records up from camera images, and releasing the images.

#include "slam/records/Frame.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/images/CameraImage.h"

#include <KV/MultiCameraColorFrame.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::FrameImageData;

constexpr int32_t kSetupWidth = 8;
constexpr int32_t kSetupHeight = 6;
const FrameId kId{2, 7};

ImageMetadata metadataAt(float tx, float ty, float tz)
{
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(kSetupWidth, kSetupHeight, 100.0f, 101.0f, 4.0f, 3.0f, 0.1f, -0.2f, 0.01f,
                                  0.001f, 0.002f);
    const float pose[7] = {tx, ty, tz, 0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(m.cameraPose, pose, sizeof(pose));
    return m;
}

std::shared_ptr<CameraImage> imageAt(float tx, uint8_t fill = 9)
{
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(kSetupWidth, kSetupHeight);
    std::memset(image->pixels.data(), fill, static_cast<size_t>(kSetupWidth * kSetupHeight));
    image->metadata = metadataAt(tx, 0.0f, 0.0f);
    return image;
}

KV::MultiCameraColorFrame rigOf(int cameras)
{
    auto internal = std::make_shared<bv::MultiCameraColorFrame>();
    for (int i = 0; i < cameras; ++i) {
        auto payload = ColorFrameData::create();
        payload->allocatePlanes(kSetupWidth, kSetupHeight);
        payload->setMetadata(metadataAt(0.1f * static_cast<float>(i), 0.2f, 0.0f));
        internal->addCamera(payload);
    }
    return KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(internal));
}

void expectUndistorted(const KV::Intrinsics& in)
{
    EXPECT_EQ(in.width, kSetupWidth);
    EXPECT_EQ(in.fx, 100.0f);
    EXPECT_EQ(in.fy, 101.0f);
    EXPECT_EQ(in.cx, 4.0f);
    EXPECT_EQ(in.cy, 3.0f);
    EXPECT_TRUE(in.k1 == 0 && in.k2 == 0 && in.k3 == 0 && in.p1 == 0 && in.p2 == 0);
}

TEST(FrameImageSetup, OneImageGivesAFrameWithoutDepth)
{
    Frame frame;
    frame.pointFeatures.resize(3); // a used frame starts over
    const auto image = imageAt(0.0f);
    frame.setFromImage(kId, image);
    EXPECT_EQ(frame.cameraKind, 3);
    EXPECT_EQ(frame.id, kId);
    EXPECT_TRUE(frame.pointFeatures.empty());
    EXPECT_EQ(frame.primarySourceImage, image);
    EXPECT_EQ(frame.primaryImage, image); // no derived images: the image itself
    EXPECT_FALSE(frame.auxImageA);
    EXPECT_EQ(frame.primaryMetadata.intrinsics.k1, 0.1f); // the metadata as it is
    expectUndistorted(frame.primaryIntrinsics);
    EXPECT_THROW(frame.setFromImage(kId, nullptr), std::invalid_argument);
}

TEST(FrameImageSetup, WorkingImagesComeFromTheDerivedImages)
{
    const auto source = imageAt(0.0f);
    const auto prepared = imageAt(0.0f);
    const auto second = imageAt(0.0f);
    const auto auxiliary = imageAt(0.0f);
    int finished = 0;
    source->derived = std::make_shared<DerivedCameraImages>();
    source->derived->second = second;
    source->derived->auxiliary = auxiliary;
    EXPECT_EQ(bv::slam::workingImageOf(source), second);
    EXPECT_EQ(bv::slam::auxiliaryImageOf(source), auxiliary);
    EXPECT_EQ(finished, 0);

    source->derived->prepared = prepared;
    source->derived->finish = [&finished] { ++finished; };
    Frame frame;
    frame.setFromImage(kId, source);
    EXPECT_EQ(frame.primaryImage, prepared);
    EXPECT_EQ(frame.auxImageA, auxiliary);
    EXPECT_EQ(frame.primarySourceImage, source);
    EXPECT_EQ(finished, 1);

    EXPECT_FALSE(bv::slam::workingImageOf(nullptr));
    EXPECT_FALSE(bv::slam::auxiliaryImageOf(imageAt(0.0f)));
}

TEST(FrameImageSetup, AStereoPairStoresTheSecondCameraFromTheBody)
{
    Frame frame;
    frame.setFromStereoImages(kId, imageAt(0.0f), imageAt(0.1f));
    EXPECT_EQ(frame.cameraKind, 2);
    expectUndistorted(frame.secondaryIntrinsics);
    const float expected[7] = {-0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(frame.secondaryExtrinsics[static_cast<size_t>(i)], expected[i], 1e-6) << i;
    EXPECT_NEAR(frame.secondaryFromPrimary.m[9], -0.1, 1e-6);
    EXPECT_EQ(frame.secondaryFromPrimary.m[0], 1.0);
    EXPECT_THROW(frame.setFromStereoImages(kId, imageAt(0.0f), nullptr), std::invalid_argument);
}

TEST(FrameImageSetup, ARigGivesOneRecordPerCamera)
{
    const KV::MultiCameraColorFrame rig = rigOf(3);
    for (const bool recycled : {false, true}) {
        SCOPED_TRACE(recycled ? "recycled frame" : "new frame");
        Frame frame;
        if (recycled) {
            // A reset keeps the records' identity; record 1 must still come out default.
            frame.cameras.resize(3);
            frame.cameras[1].frameId = FrameId{1, 1};
            frame.cameras[1].cameraIndex = 1;
            frame.cameras[1].cameraKind = 3;
            frame.cameras[1].bodyFromCamera = Pose3d::identity();
        }
        frame.setFromMultiCameraFrame(kId, rig);
        EXPECT_EQ(frame.cameraKind, 2);
        ASSERT_EQ(frame.cameras.size(), 3u);

        const FrameImageData& pair = frame.cameras[0];
        EXPECT_EQ(pair.cameraKind, 2);
        EXPECT_EQ(pair.cameraIndex, 0);
        EXPECT_EQ(pair.frameId, kId);
        EXPECT_EQ(pair.bodyFromCamera.m[0], 1.0);
        EXPECT_EQ(pair.bodyFromCamera.m[10], 0.0); // identity, not the image's extrinsics
        EXPECT_TRUE(pair.primaryImage && pair.secondaryImage);
        EXPECT_NEAR(pair.secondaryExtrinsics[0], -0.1f, 1e-6);

        const FrameImageData& second = frame.cameras[1];
        EXPECT_EQ(second.cameraKind, 0);
        EXPECT_EQ(second.cameraIndex, -1);
        EXPECT_FALSE(second.frameId.isValid());
        EXPECT_TRUE(std::isnan(second.bodyFromCamera.m[0]));
        EXPECT_FALSE(second.primaryImage);

        const FrameImageData& third = frame.cameras[2];
        EXPECT_EQ(third.cameraKind, 3);
        EXPECT_EQ(third.cameraIndex, 2);
        EXPECT_NEAR(third.bodyFromCamera.m[9], 0.2, 1e-6);
        EXPECT_NEAR(third.bodyFromCamera.m[10], 0.2, 1e-6);
        expectUndistorted(third.primaryIntrinsics);

        for (const FrameImageData& record : frame.cameras)
            EXPECT_EQ(record.owner, &frame);
    }
}

TEST(FrameImageSetup, ARigOfFewerThanTwoCamerasIsRefused)
{
    Frame frame;
    EXPECT_THROW(frame.setFromMultiCameraFrame(kId, rigOf(1)), std::invalid_argument);
    EXPECT_THROW(frame.setFromMultiCameraFrame(kId, KV::MultiCameraColorFrame()),
                 std::invalid_argument);
}

// A frame of a stereo pair with two camera records (a pair and a single image), every handle set.
struct ReleaseRig {
    Frame frame;
    std::shared_ptr<CameraImage> first = imageAt(0.0f, 11);
    std::shared_ptr<CameraImage> second = imageAt(0.1f, 12);

    explicit ReleaseRig(bool retained)
    {
        first->retained = retained;
        frame.setFromStereoImages(kId, first, second);
        frame.auxImageA = imageAt(0.0f);
        frame.auxImageB = imageAt(0.0f);
        frame.auxHandle = std::make_shared<int>(0);
        frame.cameras.resize(2);
        frame.cameras[0].setFromStereoImages(first, second, kId, 0);
        frame.cameras[1].setFromImage(first, kId, 1);
        for (FrameImageData& record : frame.cameras) {
            record.secondaryImage = imageAt(0.0f);
            record.auxImageA = imageAt(0.0f);
            record.auxImageB = imageAt(0.0f);
        }
        frame.adoptCameraRecords();
    }
};

TEST(FrameImageSetup, ReleaseModesDropOrKeepImages)
{
    {
        ReleaseRig rig(false);
        const FrameImageData before = rig.frame.cameras[0];
        rig.frame.releaseImages(0, true);
        EXPECT_EQ(rig.frame.primaryImage, rig.first);
        EXPECT_EQ(rig.frame.secondaryImage, rig.second);
        EXPECT_TRUE(rig.frame.auxImageA && rig.frame.auxHandle);
        EXPECT_EQ(rig.frame.cameras[0].secondaryImage, before.secondaryImage);
    }
    {
        ReleaseRig rig(false);
        rig.frame.releaseImages(2, true);
        EXPECT_FALSE(rig.frame.primaryImage || rig.frame.secondaryImage || rig.frame.auxImageA ||
                     rig.frame.auxImageB || rig.frame.primarySourceImage ||
                     rig.frame.secondarySourceImage || rig.frame.auxHandle);
        for (const FrameImageData& record : rig.frame.cameras)
            EXPECT_FALSE(record.primaryImage || record.secondaryImage || record.auxImageA ||
                         record.auxImageB || record.primarySourceImage);
    }
    {
        // Mode 1, source not retained: the frame keeps private copies of its first images.
        ReleaseRig rig(false);
        const auto recordSecond = rig.frame.cameras[0].secondaryImage;
        const auto recordAux = rig.frame.cameras[0].auxImageA;
        rig.frame.releaseImages(1, true);
        ASSERT_TRUE(rig.frame.primaryImage);
        EXPECT_NE(rig.frame.primaryImage, rig.first);
        EXPECT_EQ(rig.frame.primaryImage->width, kSetupWidth);
        EXPECT_EQ(rig.frame.primaryImage->pixels.data()[0], 11);
        EXPECT_FALSE(rig.frame.secondaryImage || rig.frame.auxImageA || rig.frame.auxImageB ||
                     rig.frame.primarySourceImage || rig.frame.auxHandle);
        const FrameImageData& pair = rig.frame.cameras[0];
        ASSERT_TRUE(pair.primaryImage && pair.secondaryImage);
        EXPECT_NE(pair.primaryImage, rig.first);
        EXPECT_NE(pair.secondaryImage, recordSecond); // copied as well
        EXPECT_EQ(pair.auxImageA, recordAux);          // stays
        EXPECT_FALSE(pair.auxImageB || pair.primarySourceImage);
        EXPECT_FALSE(rig.frame.cameras[1].secondaryImage); // a single image drops its second
        // Without the records.
        ReleaseRig alone(false);
        alone.frame.releaseImages(1, false);
        EXPECT_EQ(alone.frame.cameras[0].primaryImage, alone.first);
    }
    {
        // Mode 1, retained source: the working image is kept as it is.
        ReleaseRig rig(true);
        rig.frame.releaseImages(1, true);
        EXPECT_EQ(rig.frame.primaryImage, rig.first);
        EXPECT_EQ(rig.frame.cameras[0].primaryImage, rig.first);
        EXPECT_FALSE(rig.frame.primarySourceImage);
    }
    ReleaseRig rig(false);
    EXPECT_THROW(rig.frame.releaseImages(3, false), std::invalid_argument);
    EXPECT_THROW(rig.frame.cameras[0].releaseImages(-1), std::invalid_argument);
}

TEST(FrameImageSetup, ImageSourcesMapToCalibrationSlots)
{
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, 0}, {3, 3}, {6, 5}, {4, -1}, {1, 2}, {2, 2}, {5, 2}, {7, 2}, {255, 2}};
    for (const auto& [source, slot] : cases)
        EXPECT_EQ(bv::slam::calibrationSlotForImageSource(source), slot) << source;
}

} // namespace
