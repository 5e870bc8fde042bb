// The plain functions over multi-camera colour frames with cameras, and the XR session's copies
// of its records into the plain ones.

#include "frames/color/MultiCameraColorFrameThat.h"

#include <KV/PlainApi.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Builds one camera's payload with constant luma, the given intrinsics and a position shifted
// along x.
std::shared_ptr<ColorFrameData> camera(const KV::Intrinsics& in, double time, float tx)
{
    auto payload = ColorFrameData::create();
    // The planes fall back to 8 pixels a side when the intrinsics carry no size, so the payload
    // always has pixels.
    payload->allocatePlanes(in.width > 0 ? in.width : 8, in.height > 0 ? in.height : 8);
    std::memset(payload->planes->luma.pixels.data(), 33, payload->planes->luma.pixels.size());
    ImageMetadata m;
    m.intrinsics = in;
    m.cameraKind = 6;
    m.timestamp = time;
    m.exposureDuration = 0.01;
    // Translation first, then a quaternion whose last component is 1: no rotation, only the shift
    // by tx.
    const float pose[7] = {tx, 0, 0, 0, 0, 0, 1};
    std::memcpy(m.cameraPose, pose, sizeof(pose));
    payload->setMetadata(m);
    return payload;
}

TEST(PlainMultiCameraFrames, AccessorsAnswerValidCamerasOnly)
{
    KV_MultiCameraColorFrame* plain = KV_MultiCameraColorFrame_new();
    // The handle is the class object itself, so the test can reach behind the plain API and plant
    // its own internal frame.
    auto& frame = *reinterpret_cast<KV::MultiCameraColorFrame*>(plain);
    KV::Intrinsics broken(16, 8, 10, 10, 8, 4, 0, 0, 0, 0, 0);
    // Size and all other intrinsics stay usable, and the payload has planes, so the NaN focal
    // length alone has to make this camera invalid.
    broken.fy = std::numeric_limits<float>::quiet_NaN();
    auto internal = std::make_shared<bv::MultiCameraColorFrame>();
    internal->addCamera(camera(KV::Intrinsics(32, 16, 20, 20, 16, 8, 0, 0, 0, 0, 0), 4.0, 0.f));
    internal->addCamera(camera(broken, 4.0, 0.5f));
    // The internal frame is shared, not moved, which lets the test compare pointers with it and
    // look at it again after the handle is deleted.
    frame.that()->frame = internal;

    EXPECT_EQ(KV_MultiCameraColorFrame_getImageWidthAtIndex(plain, 0), 32);
    EXPECT_EQ(KV_MultiCameraColorFrame_getImageHeightAtIndex(plain, 0), 16);
    EXPECT_EQ(KV_MultiCameraColorFrame_getImageSizeAtIndex(plain, 0), 32u * 16u);
    // Equal addresses prove that the accessor hands out the stored pixels and not a copy of them.
    EXPECT_EQ(KV_MultiCameraColorFrame_getImageAtIndex(plain, 0),
              internal->cameraAt(0)->planes->luma.pixels.data());
    // The reported time is the middle of the exposure: 4.0 + 0.01 / 2 = 4.005.
    EXPECT_DOUBLE_EQ(KV_MultiCameraColorFrame_getImageTimestampAtIndex(plain, 0), 4.005);
    KV_Intrinsics intrinsics;
    KV_MultiCameraColorFrame_getIntrinsicsAtIndex(plain, &intrinsics, 0);
    EXPECT_EQ(intrinsics.width, 32);
    EXPECT_EQ(intrinsics.fx, 20.f);
    KV_Matrix4 projection;
    KV_MultiCameraColorFrame_getGLProjectionMatrixAtIndex(plain, &projection, 0);
    EXPECT_TRUE(std::isfinite(projection.m[0]));

    // The invalid second camera, the index equal to the count and a negative index: neutral.
    for (int i : {1, 2, -1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(KV_MultiCameraColorFrame_getImageWidthAtIndex(plain, i), 0);
        EXPECT_EQ(KV_MultiCameraColorFrame_getImageAtIndex(plain, i), nullptr);
        EXPECT_EQ(KV_MultiCameraColorFrame_getImageTimestampAtIndex(plain, i), 0.0);
        KV_Matrix4 untouched;
        // A known byte pattern exposes any write to the output; comparing all the bytes afterwards
        // shows that a refused camera leaves the matrix alone.
        std::memset(&untouched, 0x11, sizeof(untouched));
        KV_MultiCameraColorFrame_getFirstCameraFromCameraExtrinsicAtIndex(plain, &untouched, i);
        unsigned char expected[sizeof(untouched)];
        std::memset(expected, 0x11, sizeof(expected));
        EXPECT_EQ(std::memcmp(&untouched, expected, sizeof(expected)), 0);
    }
    KV_MultiCameraColorFrame_delete(plain);
    // The internal frame outlives the handle while another holder keeps it.
    EXPECT_EQ(internal->cameraCount(), 2);
}

TEST(PlainXRSession, NotConnectedSessionFillsItsOutputs)
{
    KV_XRSession* session = KV_XRSession_new();
    ASSERT_NE(session, nullptr);
    KV_XRPose pose;
    // Bytes of 0x7F form a large but finite number, so the NaN time expected below can only come
    // from the call having written the record.
    std::memset(&pose, 0x7F, sizeof(pose));
    EXPECT_EQ(KV_XRSession_predictWorldFromCameraPose(session, 0, 2.0, &pose), KV_XRStatus_NotConnected);
    const KV_XRPose defaults = KV_XRPose_init();
    EXPECT_TRUE(std::isnan(pose.time));
    // Comparing bytes also works for NaN elements, which would never compare equal as floats.
    EXPECT_EQ(std::memcmp(pose.matrix, defaults.matrix, sizeof(pose.matrix)), 0);
    EXPECT_EQ(pose.flags[0], 0);
    int calls = 0;
    KV_XRSession_readLastStereoPairWithoutCopy(
        session, 0.0, 0,
        [](int status, const KV_MultiCameraColorFrame* frame, void* user) {
            EXPECT_EQ(status, KV_XRStatus_NotConnected);
            EXPECT_EQ(frame, nullptr);
            ++*static_cast<int*>(user);
        },
        &calls);
    // Checked straight after the call: the callback must have run exactly once, and before the
    // function returned, even though there was no frame to deliver.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(KV_XRSession_readWorldFromCameraPoses(session, 0, nullptr, nullptr),
              KV_XRStatus_NotImplemented);
    // This reads the message left by the call just above, so the two checks must stay in this
    // order.
    EXPECT_STREQ(KV_XRSession_lastSessionError(session),
                 "XRSession::readWorldFromCameraPoses is not yet implemented!");
    KV_XRSession_delete(session);
}

} // namespace
