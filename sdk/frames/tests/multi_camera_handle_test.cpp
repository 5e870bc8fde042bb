// The public multi-camera colour frame: validity and neutral answers, shared cameras, the
// shared-memory block, halving, the stacked PNG, and the capture-message payloads that carry it.

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/session/CaptureMessage.h"

#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The principal point sits at the image centre and distortion is zero. A width of 0 is passed
// through, which is how tests make a camera invalid.
KV::Intrinsics pinhole(int width, int height)
{
    return KV::Intrinsics(width, height, 400, 400, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
}

// Intrinsics go into the metadata exactly as given, valid or not, while the planes get a usable
// size of their own. That separates a camera with bad intrinsics from one without pixels.
std::shared_ptr<ColorFrameData> camera(const KV::Intrinsics& in, uint8_t seed, float tx)
{
    auto payload = ColorFrameData::create();
    // At least 2 by 2, so intrinsics with width 0 still come with allocated planes.
    const int w = std::max(in.width, 2), h = std::max(in.height, 2);
    payload->allocatePlanes(w, h);
    // The pattern runs over the whole plane buffer and wraps at 256: seed 1 gives 1, 4, 7 and so
    // on.
    for (uint64_t i = 0; i < payload->planes->luma.pixels.size(); ++i)
        payload->planes->luma.pixels.data()[i] = uint8_t(seed + i * 3);
    std::memset(payload->planes->chroma.pixels.data(), 128, payload->planes->chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = in;
    // Start of exposure. With the 0.02 duration below, the middle falls at 10.01 and the end at
    // 10.02, the values the timing checks rely on.
    m.timestamp = 10.0;
    m.arrivalTimestamp = 10.5;
    m.exposureDuration = 0.02;
    m.cameraKind = 6; // a camera of a multi-camera rig
    m.endOfPreprocessingTimestamp = 10.75;
    const float pose[7] = {tx, 0, 0, 0, 0, 0, 1};
    std::memcpy(m.cameraPose, pose, sizeof(pose));
    payload->setMetadata(m);
    return payload;
}

// Wraps an internal frame in a public handle. The local share is gone on return, so the use counts
// seen by the tests come from handles and messages, not from this helper.
KV::MultiCameraColorFrame frameOf(const std::vector<std::shared_ptr<ColorFrameData>>& cameras)
{
    auto internal = std::make_shared<bv::MultiCameraColorFrame>();
    for (const auto& c : cameras)
        internal->addCamera(c);
    return KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(internal));
}

// Seeds 1 and 90 give the cameras different luma, and the second stands 0.1 along x, so a test can
// tell them apart by pixels or by pose.
KV::MultiCameraColorFrame stereoPair(int width = 64, int height = 48)
{
    return frameOf({camera(pinhole(width, height), 1, 0.f), camera(pinhole(width, height), 90, 0.1f)});
}

// The directory comes from the environment, or /tmp when the variable is unset. Files outlive a
// run, so callers remove their target first when its existence or content matters.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames_multicamera";
    fs::create_directories(dir);
    return (dir / name).string();
}

TEST(MultiCameraColorFrameHandle, EmptyHandleAnswersNeutrally)
{
    const KV::MultiCameraColorFrame empty;
    EXPECT_EQ(empty.getNumberOfCameras(), 0);
    EXPECT_FALSE(empty.isValid(0));
    EXPECT_FALSE(empty.isValid(-1));
    EXPECT_EQ(empty.width(0), -1);
    EXPECT_EQ(empty.height(0), -1);
    EXPECT_FALSE(empty.getColorFrame(0).isValid());
    EXPECT_TRUE(empty.firstCameraFromCameraExtrinsic(0).hasNan());
    // A null block asks for the size. With no cameras that is the 8-byte count alone, even though
    // up to 4 would be accepted.
    EXPECT_EQ(empty.serializeToSharedMemory(nullptr, 0, 4, KV::OwnImage), 8u);
    const KV::Matrix4 raw = empty.firstCameraRawFromFirstCameraRectified();
    // Only the three rows that hold rotation and translation are checked; the bottom row is left
    // open.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(std::isnan(raw.atRowCol(r, c)));
    // These calls have no neutral answer for a missing camera and throw instead, unlike the
    // queries above.
    EXPECT_THROW(empty.timestamp(0), std::out_of_range);
    EXPECT_THROW(empty.undistorted(0), std::out_of_range);
    EXPECT_THROW(empty.convertKBToPH(false, false, 1.0, false, false), std::out_of_range);
}

TEST(MultiCameraColorFrameHandle, CamerasAreSharedNotCopied)
{
    const KV::MultiCameraColorFrame frame = stereoPair();
    ASSERT_EQ(frame.getNumberOfCameras(), 2);
    const KV::MultiCameraColorFrame copy = frame;
    EXPECT_EQ(copy.that()->frame, frame.that()->frame);
    // Each handle holds one share of the same internal frame, so copying the handle raises the
    // count from 1 to 2 without duplicating a camera.
    EXPECT_EQ(frame.that()->frame.use_count(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(frame.isValid(i));
        EXPECT_EQ(frame.width(i), 64);
        EXPECT_EQ(frame.height(i), 48);
        // The address is compared, not the content: the single-camera handle must expose the very
        // pixels of the internal frame.
        EXPECT_EQ(frame.getColorFrame(i).yData(),
                  frame.that()->frame->cameraAt(i)->planes->luma.pixels.data());
        // Timing: the stored time is the start of a 20 ms exposure.
        EXPECT_NEAR(frame.endOfExposureTimestamp(i) - frame.timestamp(i), 0.01, 1e-12);
        // The public timestamp is the middle of the exposure: 10.0 + 0.02 / 2.
        EXPECT_DOUBLE_EQ(frame.timestamp(i), 10.01);
        EXPECT_DOUBLE_EQ(frame.arrivalTimestamp(i), 10.5);
        EXPECT_DOUBLE_EQ(frame.endOfPreprocessingTimestamp(i), 10.75);
    }
    // Element 12 is the x translation, because the matrix is stored by columns: 3 * 4 + 0.
    EXPECT_FLOAT_EQ(frame.firstCameraFromCameraExtrinsic(1).m[12], 0.1f);
    // Index 2 is one past the end. The validity query answers false, while the timing query
    // throws.
    EXPECT_FALSE(frame.isValid(2));
    EXPECT_THROW(frame.arrivalTimestamp(2), std::out_of_range);
    // The internal frame starts unrectified: the identity.
    EXPECT_TRUE(frame.firstCameraRawFromFirstCameraRectified().isApprox(KV::Matrix4::identity()));
}

TEST(MultiCameraColorFrameHandle, InvalidCamerasKeepTheirPayload)
{
    struct Case {
        const char* name;
        KV::Intrinsics intrinsics;
    };
    KV::Intrinsics nanFocal = pinhole(64, 48);
    nanFocal.fx = kNan;
    KV::Intrinsics infinite = pinhole(64, 48);
    infinite.k3 = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{"NaN fx", nanFocal}, Case{"width 0", pinhole(0, 48)},
                          Case{"infinite k3", infinite}}) {
        SCOPED_TRACE(c.name);
        // Kept in a variable so that the last check can compare the payload by identity.
        const auto second = camera(c.intrinsics, 5, 0.2f);
        const KV::MultiCameraColorFrame frame = frameOf({camera(pinhole(64, 48), 1, 0), second});
        // A bad neighbour does not spoil camera 0, since validity is judged per camera.
        EXPECT_TRUE(frame.isValid(0));
        EXPECT_FALSE(frame.isValid(1));
        EXPECT_EQ(frame.width(1), -1);
        EXPECT_FALSE(frame.getColorFrame(1).isValid());
        EXPECT_TRUE(frame.firstCameraFromCameraExtrinsic(1).hasNan());
        // The ordinary accessor gives an invalid frame for this camera, but this one still hands
        // out the original payload object.
        EXPECT_EQ(frame.undistorted(1).that()->payload, second);
    }
}

TEST(MultiCameraColorFrameHandle, SharedMemoryRoundTrip)
{
    const KV::MultiCameraColorFrame frame = stereoPair();
    const uint64_t needed = frame.serializeToSharedMemory(nullptr, 0, 2, KV::OwnImage);
    const uint64_t perCamera = frame.getColorFrame(0).serializeToSharedMemory(nullptr, 0, KV::OwnImage);
    // 8 bytes hold the camera count, and each camera adds 8 more on top of its own single-frame
    // size.
    EXPECT_EQ(needed, 8 + 2 * (8 + perCamera));

    struct Case {
        const char* name;
        int maxCameras;
        KV::Ownership ownership;
        int expectedCameras;
    };
    // The limit is clamped at both ends: 8 yields the two cameras that exist, and -3 behaves like
    // 0, which leaves just the count.
    for (const Case& c : {Case{"copy", 2, KV::CopyPixels, 2}, Case{"borrow", 8, KV::BorrowPixels, 2},
                          Case{"one camera", 1, KV::CopyPixels, 1}, Case{"none", 0, KV::CopyPixels, 0},
                          Case{"negative", -3, KV::CopyPixels, 0}}) {
        SCOPED_TRACE(c.name);
        const uint64_t size = frame.serializeToSharedMemory(nullptr, 0, c.maxCameras, KV::OwnImage);
        // 16 extra bytes of 0xEE follow the needed size, so a write past the end shows up. The
        // block is declared before the frame that reads it and so outlives borrowed pixels.
        std::vector<uint8_t> block(size + 16, 0xEE);
        ASSERT_EQ(frame.serializeToSharedMemory(block.data(), block.size(), c.maxCameras, KV::OwnImage), size);
        EXPECT_EQ(block[size], 0xEE);
        KV::MultiCameraColorFrame read;
        // The result is the size of the content, not of the block, so the extra bytes are not
        // counted as used.
        EXPECT_EQ(read.deserializeFromSharedMemory(block.data(), block.size(), c.ownership), size);
        ASSERT_EQ(read.getNumberOfCameras(), c.expectedCameras);
        for (int i = 0; i < c.expectedCameras; ++i) {
            ASSERT_TRUE(read.isValid(i));
            const KV::ColorFrame in = frame.getColorFrame(i), out = read.getColorFrame(i);
            ASSERT_EQ(out.ySize(), in.ySize());
            EXPECT_EQ(std::memcmp(out.yData(), in.yData(), in.ySize()), 0);
            EXPECT_DOUBLE_EQ(read.arrivalTimestamp(i), 10.5);
            EXPECT_FLOAT_EQ(read.firstCameraFromCameraExtrinsic(i).m[12], i == 0 ? 0.f : 0.1f);
            // Borrowed pixels must point into the block and copied ones must not; this address
            // test tells the two modes apart.
            const bool inBlock = out.yData() >= block.data() && out.yData() < block.data() + block.size();
            EXPECT_EQ(inBlock, c.ownership == KV::BorrowPixels);
        }
    }
}

TEST(MultiCameraColorFrameHandle, SharedMemoryHonoursCapacityAndSize)
{
    const KV::MultiCameraColorFrame frame = stereoPair();
    const uint64_t size = frame.serializeToSharedMemory(nullptr, 0, 2, KV::OwnImage);
    // One byte short is enough to be refused, and the count below shows that not even a partial
    // block was written.
    std::vector<uint8_t> small(size - 1, 0xEE);
    EXPECT_EQ(frame.serializeToSharedMemory(small.data(), small.size(), 2, KV::OwnImage), 0u);
    EXPECT_EQ(std::count(small.begin(), small.end(), 0xEE), long(small.size()));

    std::vector<uint8_t> block(size);
    ASSERT_EQ(frame.serializeToSharedMemory(block.data(), block.size(), 2, KV::OwnImage), size);
    // A block cut short, or one whose count claims more cameras than it holds, is refused and
    // leaves the frame as it was.
    KV::MultiCameraColorFrame read = stereoPair(32, 16);
    EXPECT_EQ(read.deserializeFromSharedMemory(block.data(), size - 1, KV::CopyPixels), 0u);
    EXPECT_EQ(read.width(0), 32);
    // The count is the first 8 bytes of the block, so overwriting them announces 1000 cameras
    // where two are stored.
    uint64_t huge = 1000;
    std::memcpy(block.data(), &huge, 8);
    EXPECT_EQ(read.deserializeFromSharedMemory(block.data(), size, KV::CopyPixels), 0u);
    EXPECT_EQ(read.getNumberOfCameras(), 2);

    // Puts the count back to 2, lowest byte first, so the altered inputs derive from a well-formed
    // block.
    std::memcpy(block.data(), "\x02\0\0\0\0\0\0\0", 8);
    kvtest::fuzzReader(block, [](const ByteBuffer& bytes) {
        KV::MultiCameraColorFrame target;
        const uint64_t used = target.deserializeFromSharedMemory(
            const_cast<uint8_t*>(bytes.data()), bytes.size(), KV::CopyPixels);
        // Altered input may be accepted or refused. What matters is that the read never claims
        // more than it was given and that the resulting cameras can be queried.
        EXPECT_LE(used, bytes.size());
        for (int i = 0; i < target.getNumberOfCameras(); ++i)
            target.width(i);
    }, 200, 50);
}

TEST(MultiCameraColorFrameHandle, DownsamplingMakesANewFrame)
{
    KV::Intrinsics bad = pinhole(64, 48);
    bad.cy = kNan;
    const KV::MultiCameraColorFrame frame = frameOf({camera(pinhole(64, 48), 1, 0), camera(bad, 2, 0)});
    KV::MultiCameraColorFrame out = stereoPair(16, 16);
    // The second handle keeps the old internal frame alive, which makes it possible to see whether
    // downsampling wrote into it or replaced it.
    const KV::MultiCameraColorFrame previous = out;
    frame.downsampleColorFrames2x(out, false);
    EXPECT_NE(out.that()->frame, previous.that()->frame);
    EXPECT_EQ(previous.width(0), 16); // the released frame is not changed
    ASSERT_EQ(out.getNumberOfCameras(), 2);
    EXPECT_EQ(out.width(0), 32);
    EXPECT_EQ(out.height(0), 24);
    // The camera with a NaN principal point is carried along, so indices still match the source,
    // and halving does not make it valid.
    EXPECT_FALSE(out.isValid(1));
    EXPECT_EQ(frame.width(0), 64); // the source keeps its size

    KV::MultiCameraColorFrame inPlace = stereoPair();
    inPlace.downsample4x4InPlace(true);
    // A factor of 4 per side: 64 by 48 becomes 16 by 12.
    EXPECT_EQ(inPlace.width(1), 16);
    EXPECT_EQ(inPlace.height(1), 12);
}

TEST(MultiCameraColorFrameHandle, StackedPngReadsBack)
{
    const std::string path = scratchFile("stacked.png");
    fs::remove(path);
    const KV::MultiCameraColorFrame frame = stereoPair(32, 16);
    // Two 32 by 16 cameras stacked need exactly 32 by 32, so this is the tightest size that works;
    // 31 rows fail below.
    ASSERT_TRUE(KV::writeMultiCameraColorFrameAsPng(path, frame, 32, 32));
    uint8_t* pixels = nullptr;
    int width = -1, height = -1;
    KV::readPngImage(path, pixels, width, height);
    ASSERT_EQ(width, 32);
    ASSERT_EQ(height, 32);
    // Grey cameras come back as their luma, the second below the first.
    for (int i = 0; i < 2; ++i) {
        const uint8_t* luma = frame.getColorFrame(i).yData();
        // Both buffers are indexed with 32 bytes per row, so this comparison relies on luma rows
        // without padding. Camera 1 starts at byte 512 of the image.
        for (int p = 0; p < 32 * 16; ++p)
            ASSERT_NEAR(pixels[i * 32 * 16 + p], luma[p], 1) << "camera " << i << " pixel " << p;
    }
    // The reader hands over an array that the caller must release with delete[], and the pointer
    // is reused for another read further down.
    delete[] pixels;

    // Cameras that do not fit fail the export and write no file.
    const std::string tooSmall = scratchFile("too-small.png");
    fs::remove(tooSmall);
    EXPECT_FALSE(KV::writeMultiCameraColorFrameAsPng(tooSmall, frame, 32, 31));
    EXPECT_FALSE(fs::exists(tooSmall));
    EXPECT_FALSE(KV::writeMultiCameraColorFrameAsPng(tooSmall, frame, 0, 0));

    KV::readPngImage(scratchFile("missing.png"), pixels, width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    // A missing file gives size 0 by 0 but still a non-null array, which has to be released like
    // any other.
    EXPECT_NE(pixels, nullptr);
    delete[] pixels;
}

// NaN compares unequal even to itself, so checking for one particular NaN needs its bit pattern.
// Copying the bytes avoids reading a double through an integer pointer.
uint64_t bitsOf(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

TEST(CaptureMessageMatrixKinds, KindTwelveAndThirteen)
{
    using KV::CaptureMessage;
    // Kind 12 after a reset: identity, no cameras, invalid; a handle sharing its old frame keeps it.
    KV::MultiCameraColorFrameWithMatrix payload;
    payload.frame = stereoPair();
    // A NaN matrix does not make the message invalid: for this kind the cameras decide.
    payload.matrix = KV::Matrix4::nan();
    const KV::MultiCameraColorFrame other = payload.frame;
    CaptureMessage twelve = CaptureMessage::multiCameraColorFrameWithMatrix(payload);
    // Drops the local share of the frame, so what follows depends on the message and on the other
    // handle alone.
    payload = KV::MultiCameraColorFrameWithMatrix();
    EXPECT_EQ(twelve.index(), 12);
    EXPECT_TRUE(twelve.isValid());
    // Reset keeps the kind and installs a fresh payload. The shared frame is let go, not emptied,
    // which is why the other handle still has two cameras.
    twelve.reset();
    EXPECT_EQ(twelve.index(), 12);
    EXPECT_TRUE(twelve.asMultiCameraColorFrameWithMatrix()->matrix.isApprox(KV::Matrix4::identity()));
    EXPECT_EQ(twelve.asMultiCameraColorFrameWithMatrix()->frame.getNumberOfCameras(), 0);
    EXPECT_FALSE(twelve.isValid());
    EXPECT_EQ(other.getNumberOfCameras(), 2);
    EXPECT_TRUE(other.isValid(1));

    struct Case {
        const char* name;
        KV::Intrinsics second;
        bool valid;
    };
    KV::Intrinsics nanK1 = pinhole(64, 48);
    nanK1.k1 = kNan;
    for (const Case& c : {Case{"two valid cameras", pinhole(64, 48), true},
                          Case{"second width 0", pinhole(0, 48), false},
                          Case{"second NaN k1", nanK1, false}}) {
        SCOPED_TRACE(c.name);
        KV::MultiCameraColorFrameWithMatrix p;
        p.frame = frameOf({camera(pinhole(64, 48), 1, 0), camera(c.second, 2, 0)});
        // One invalid camera is enough to make the whole message invalid, with or without a
        // matrix.
        EXPECT_EQ(CaptureMessage::multiCameraColorFrameWithMatrix(p).isValid(), c.valid);
        EXPECT_EQ(CaptureMessage::multiCameraColorFrame(p.frame).isValid(), c.valid);
    }
    EXPECT_FALSE(CaptureMessage::emptyOfKind(12).isValid());
    EXPECT_FALSE(CaptureMessage::emptyOfKind(6).isValid());

    // Kind 13: NaN after a reset (sign bit set); one identity matrix makes it valid.
    CaptureMessage thirteen = CaptureMessage::emptyOfKind(13);
    EXPECT_EQ(thirteen.index(), 13);
    EXPECT_FALSE(thirteen.isValid());
    EXPECT_EQ(bitsOf(thirteen.asMatrixPair()->firstValue), 0xFFF8000000000000ull);
    uint32_t element;
    // The float is examined through its bytes for the same reason: its sign bit must be set as
    // well, giving 0xFFC00000.
    std::memcpy(&element, &thirteen.asMatrixPair()->secondMatrix.m[7], 4);
    EXPECT_EQ(element, 0xFFC00000u);
    thirteen.asMatrixPair()->secondMatrix = KV::Matrix4::identity();
    EXPECT_TRUE(thirteen.isValid());
    // The first value is still NaN and does not count against validity.
    EXPECT_TRUE(std::isnan(thirteen.asMatrixPair()->firstValue));
    thirteen.reset();
    EXPECT_FALSE(thirteen.isValid());
    // One NaN element makes a matrix NaN; infinities do not.
    KV::Matrix4 oneNan = KV::Matrix4::identity();
    oneNan.m[9] = kNan;
    KV::Matrix4 infinite = KV::Matrix4::identity();
    for (float& v : infinite.m)
        v = -std::numeric_limits<float>::infinity();
    // The reset left the second matrix NaN, so validity now depends on this one alone.
    thirteen.asMatrixPair()->firstMatrix = oneNan;
    EXPECT_FALSE(thirteen.isValid());
    thirteen.asMatrixPair()->firstMatrix = infinite;
    EXPECT_TRUE(thirteen.isValid());
}

TEST(CaptureMessageMatrixKinds, SwapCopyAndClearShareFrames)
{
    using KV::CaptureMessage;
    KV::MultiCameraColorFrameWithMatrix a, b;
    a.frame = stereoPair();
    a.matrix = KV::Matrix4::identity().translated(1, 0, 0);
    b.frame = frameOf({camera(pinhole(16, 16), 3, 0)});
    CaptureMessage first = CaptureMessage::multiCameraColorFrameWithMatrix(a);
    CaptureMessage second = CaptureMessage::multiCameraColorFrameWithMatrix(b);
    // These shares keep both internal frames alive and let the test watch their counts.
    const auto frameA = a.frame.that()->frame, frameB = b.frame.that()->frame;
    // Releases the shares held by the two payloads before the counts are taken, leaving those of
    // the messages and of the two local pointers.
    a = b = KV::MultiCameraColorFrameWithMatrix();
    const long countA = frameA.use_count(), countB = frameB.use_count();
    // The payloads trade places without gaining or losing a share, and each matrix travels with
    // its frame.
    first.swap(second);
    EXPECT_EQ(frameA.use_count(), countA);
    EXPECT_EQ(frameB.use_count(), countB);
    EXPECT_EQ(first.asMultiCameraColorFrameWithMatrix()->frame.that()->frame, frameB);
    EXPECT_EQ(second.asMultiCameraColorFrameWithMatrix()->frame.that()->frame, frameA);
    EXPECT_FLOAT_EQ(second.asMultiCameraColorFrameWithMatrix()->matrix.m[12], 1.f);

    // Copies share the internal frame; clearing releases one share.
    CaptureMessage copy = second;
    EXPECT_EQ(frameA.use_count(), countA + 1);
    EXPECT_EQ(copy.asMultiCameraColorFrameWithMatrix()->frame.that()->frame, frameA);
    // Unlike reset, destroy leaves the message with no kind at all, so it reports empty.
    copy.destroy();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(frameA.use_count(), countA);

    // Swapping with an empty message moves the payload across.
    CaptureMessage empty;
    empty.swap(second);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(empty.index(), 12);
    EXPECT_EQ(empty.asMultiCameraColorFrameWithMatrix()->frame.getNumberOfCameras(), 2);

    // Assigning another kind over a kind-13 message replaces it.
    CaptureMessage pair = CaptureMessage::emptyOfKind(13);
    // Despite its name, the source holds the kind 12 payload since the swap above.
    pair = empty;
    EXPECT_EQ(pair.index(), 12);
    EXPECT_TRUE(pair.isValid());
}

} // namespace
