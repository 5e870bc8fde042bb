/*
 * Checks the internal multi-camera frame: its serialised form, deep copying, fisheye conversion
 * and stereo rectification. Small helpers build synthetic 64 by 48 cameras whose timestamp,
 * fisheye focal lengths and luma depend on a seed, so a test can tell which camera it got back.
 * The format tests write a frame to bytes, or assemble records by hand, then read them into a
 * fresh frame and compare the returned end offset, where 0 means refusal. The geometry tests
 * compare poses, intrinsics or the whole serialised bytes after the call under test.
 */
#include "frames/color/MultiCameraColorFrame.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "base/threads/ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace {

using bv::MultiCameraColorFrame;
using Coding = MultiCameraColorFrame::Coding;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A camera with a smooth test pattern that differs per seed, and a fisheye model.
std::shared_ptr<ColorFrameData> makeCamera(int seed, float x = 0.0f)
{
    auto camera = ColorFrameData::create();
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(kWidth, kHeight, 50.0f, 50.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0);
    // Timestamps 10, 11, 12 and so on identify a camera after a round trip or a copy,
    // independently of its lossy pixels.
    m.timestamp = 10.0 + seed;
    // Translation comes first, then a quaternion with its scalar last, so the final 1 is the
    // identity rotation and x alone places the camera.
    const float pose[7] = {x, 0, 0, 0, 0, 0, 1};
    std::memcpy(m.cameraPose, pose, sizeof(pose));
    // Focal lengths grow by one per seed, which keeps per-camera values apart from a value shared
    // by a pair: seeds 0 and 1 give fx 40 and 41, with a mean of 40.5.
    m.kannalaBrandt.fx = 40.0f + seed;
    m.kannalaBrandt.fy = 42.0f + seed;
    m.kannalaBrandt.cx = 32.0f;
    m.kannalaBrandt.cy = 24.0f;
    m.kannalaBrandt.k1 = m.kannalaBrandt.k2 = m.kannalaBrandt.k3 = m.kannalaBrandt.k4 = 0.0f;
    m.kannalaBrandt.width = kWidth;
    m.kannalaBrandt.height = kHeight;
    camera->setMetadata(m);
    camera->allocatePlanes(kWidth, kHeight);
    CameraImage& luma = camera->planes->luma;
    // Rows are addressed through the stride, which need not equal the width. The sum wraps in the
    // cast where it passes 255: seed 0 reaches 63 * 3 + 47 * 2 = 283 in the last corner, stored as
    // 27.
    for (int y = 0; y < kHeight; ++y)
        for (int xx = 0; xx < kWidth; ++xx)
            luma.pixels.data()[y * luma.stride + xx] = static_cast<uint8_t>(xx * 3 + y * 2 + seed * 40);
    // 128 is neutral chroma, so the image is grey and luma alone carries the pattern.
    std::memset(camera->planes->chroma.pixels.data(), 128, camera->planes->chroma.pixels.size());
    return camera;
}

// Camera i uses seed i and stands 0.05 * i along x. The index is passed on as given, which lets a
// test ask for one outside the list, such as 2 with two cameras.
std::unique_ptr<MultiCameraColorFrame> makeFrame(int cameras, int currentIndex)
{
    auto frame = std::make_unique<MultiCameraColorFrame>();
    for (int i = 0; i < cameras; ++i)
        frame->addCamera(makeCamera(i, 0.05f * i));
    frame->setCurrentCameraIndex(currentIndex);
    return frame;
}

// Two default option sets go in whatever the camera count, so a three-camera frame also covers a
// last camera that has no options of its own.
ByteBuffer serialized(const MultiCameraColorFrame& frame, Coding coding)
{
    ByteBuffer bytes;
    bv::MemoryBlockBuffer buffer(bytes);
    frame.serialize(buffer, std::vector<ImageEncodingOptions>(2), coding);
    return bytes;
}

std::vector<uint8_t> toVector(const ByteBuffer& bytes)
{
    return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

// Builds one record by hand: tag and payload length as two 32-bit words in native byte order, then
// the payload with no padding. The length leaves out the 8 header bytes, so a 4-byte value takes
// 12 bytes and a length of 0 leaves a bare header.
void appendRecord(std::vector<uint8_t>& out, uint32_t tag, const void* payload, uint32_t length)
{
    const uint32_t header[2] = {tag, length};
    const auto* h = reinterpret_cast<const uint8_t*>(header);
    out.insert(out.end(), h, h + 8);
    const auto* p = static_cast<const uint8_t*>(payload);
    out.insert(out.end(), p, p + length);
}

// The bytes one camera writes by itself. The multi-camera form embeds them unchanged after its own
// records, which is what lets the tests assemble whole forms from these pieces.
std::vector<uint8_t> cameraPayload(int seed)
{
    ByteBuffer bytes;
    bv::MemoryBlockBuffer buffer(bytes);
    makeCamera(seed)->serialize(buffer);
    return toVector(bytes);
}

// Reads from offset 0 and returns the end offset, or 0 when the form is refused. The decode
// records are dropped here; tests that need image positions call deserialize themselves.
uint64_t parse(const std::vector<uint8_t>& bytes, MultiCameraColorFrame& frame,
               Coding coding = Coding::Parallel)
{
    const ByteBuffer view = ByteBuffer::view(bytes.data(), bytes.size());
    std::vector<ColorImageDecodeRecord> records;
    return frame.deserialize(view, 0, records, coding);
}

} // namespace

// Pins the layout byte for byte: tag 1 holds the camera count, tag 2 the current index, and the
// camera's own records follow with no wrapper around them.
TEST(MultiCameraColorFrameSerializationTest, OneCameraIsTwoRecordsThenItsPayload)
{
    const auto frame = makeFrame(1, 0);
    const std::vector<uint8_t> bytes = toVector(serialized(*frame, Coding::Parallel));
    std::vector<uint8_t> expected;
    const int32_t count = 1, index = 0;
    appendRecord(expected, 1, &count, 4);
    appendRecord(expected, 2, &index, 4);
    const std::vector<uint8_t> payload = cameraPayload(0);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(bytes, expected);
}

TEST(MultiCameraColorFrameSerializationTest, ParallelAndSequentialCodingAgreeAndReadBack)
{
    for (const int cameras : {2, 3}) {
        SCOPED_TRACE(cameras);
        // The last camera is made current so that the index read back differs from the default of
        // 0.
        const auto frame = makeFrame(cameras, cameras - 1);
        const ByteBuffer parallel = serialized(*frame, Coding::Parallel);
        const ByteBuffer sequential = serialized(*frame, Coding::Sequential);
        // 24 bytes are the count and index records alone, 12 each, so anything larger holds camera
        // data too.
        ASSERT_GT(parallel.size(), 24u);
        EXPECT_EQ(toVector(parallel), toVector(sequential));

        MultiCameraColorFrame a, b;
        // Both reads share this vector, yet it must end with one entry per camera, so a read has
        // to replace earlier entries and not append to them.
        std::vector<ColorImageDecodeRecord> records;
        EXPECT_EQ(a.deserialize(parallel, 0, records, Coding::Parallel), parallel.size());
        EXPECT_EQ(b.deserialize(parallel, 0, records, Coding::Sequential), parallel.size());
        ASSERT_EQ(records.size(), static_cast<size_t>(cameras));
        ASSERT_EQ(a.cameraCount(), cameras);
        EXPECT_EQ(a.currentCameraIndex(), cameras - 1);
        for (int i = 0; i < cameras; ++i) {
            EXPECT_DOUBLE_EQ(a.cameraAt(i)->metadata.timestamp, 10.0 + i);
            EXPECT_GT(records[i].imageLength, 0u);
            const CameraImage& la = a.cameraAt(i)->planes->luma;
            const CameraImage& lb = b.cameraAt(i)->planes->luma;
            ASSERT_EQ(la.width, kWidth);
            ASSERT_EQ(la.height, kHeight);
            EXPECT_EQ(0, std::memcmp(la.pixels.data(), lb.pixels.data(), la.pixels.size()));
            // JPEG is lossy; the pattern of each camera comes back near its value.
            const int expected = (10 * 3 + 10 * 2 + i * 40) % 256;
            // Cameras 0, 1 and 2 expect 50, 90 and 130 at this pixel. The steps of 40 are far
            // wider than the tolerance, so swapped cameras would fail.
            EXPECT_NEAR(la.pixels.data()[10 * la.stride + 10], expected, 6);
        }
        EXPECT_EQ(a.currentCameraImage(), a.cameraAt(cameras - 1));
    }
}

TEST(MultiCameraColorFrameSerializationTest, OptionalIndexAndTrailingRecords)
{
    const std::vector<uint8_t> first = cameraPayload(0), second = cameraPayload(1);
    const int32_t two = 2, one = 1;
    const uint32_t stray = 7;

    // The index record is left out here, and the current camera then falls back to 0.
    std::vector<uint8_t> noIndex;
    appendRecord(noIndex, 1, &two, 4);
    noIndex.insert(noIndex.end(), first.begin(), first.end());
    noIndex.insert(noIndex.end(), second.begin(), second.end());
    MultiCameraColorFrame frame;
    EXPECT_EQ(parse(noIndex, frame), noIndex.size());
    EXPECT_EQ(frame.cameraCount(), 2);
    EXPECT_EQ(frame.currentCameraIndex(), 0);

    // Records that are not a camera's first record are skipped, between and after cameras.
    std::vector<uint8_t> withStrays;
    appendRecord(withStrays, 1, &two, 4);
    appendRecord(withStrays, 2, &one, 4);
    withStrays.insert(withStrays.end(), first.begin(), first.end());
    appendRecord(withStrays, 99, &stray, 4);
    withStrays.insert(withStrays.end(), second.begin(), second.end());
    appendRecord(withStrays, 98, &stray, 4);
    // A zero-length record at the very end checks that a bare header is still consumed, since the
    // returned offset must equal the full size.
    appendRecord(withStrays, 97, &stray, 0);
    MultiCameraColorFrame strays;
    EXPECT_EQ(parse(withStrays, strays), withStrays.size());
    ASSERT_EQ(strays.cameraCount(), 2);
    EXPECT_EQ(strays.currentCameraIndex(), 1);
    // 11.0 belongs to seed 1, which shows that the stray record did not take the place of the
    // second camera.
    EXPECT_DOUBLE_EQ(strays.cameraAt(1)->metadata.timestamp, 11.0);
}

TEST(MultiCameraColorFrameSerializationTest, RefusesBadCountsAndDamagedForms)
{
    const std::vector<uint8_t> camera = cameraPayload(0);
    // Count, index and the number of payloads are set independently, so the announced values can
    // contradict what follows them.
    auto form = [&](int32_t count, int32_t index, int cameras) {
        std::vector<uint8_t> out;
        appendRecord(out, 1, &count, 4);
        appendRecord(out, 2, &index, 4);
        for (int i = 0; i < cameras; ++i)
            out.insert(out.end(), camera.begin(), camera.end());
        return out;
    };
    // A bare camera payload starts with the camera's own records, so the count is missing.
    std::vector<uint8_t> noCount = camera;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no count record", noCount},
        {"negative count", form(-1, 0, 1)},
        {"count beyond the bytes", form(1000000, 0, 1)},
        {"two cameras announced, one present", form(2, 0, 1)},
        {"index outside the cameras", form(1, 3, 1)},
        {"negative index", form(1, -1, 1)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        MultiCameraColorFrame frame;
        EXPECT_EQ(parse(c.bytes, frame), 0u) << c.name;
        // Refusal must not leave a partial result: with two cameras announced and one present, the
        // one that could be read is not kept either.
        EXPECT_EQ(frame.cameraCount(), 0) << c.name;
    }

    // Truncations of a good two-camera form: refused until the last image is whole; after it,
    // only optional metadata records are missing and the form is read up to its last whole
    // record.
    const std::vector<uint8_t> good = toVector(serialized(*makeFrame(2, 1), Coding::Sequential));
    std::vector<ColorImageDecodeRecord> records;
    MultiCameraColorFrame whole;
    whole.deserialize(ByteBuffer::view(good.data(), good.size()), 0, records);
    ASSERT_EQ(records.size(), 2u);
    // The form was read from offset 0, so this end compares directly with the length of a prefix.
    const uint64_t lastImageEnd = records[1].imageOffset + records[1].imageLength;
    // A step of 7 shares no factor with the 8-byte header, so eight successive cuts land on every
    // offset modulo 8.
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        const std::vector<uint8_t> prefix(good.begin(), good.begin() + cut);
        MultiCameraColorFrame frame;
        const uint64_t end = parse(prefix, frame);
        if (cut < lastImageEnd) {
            EXPECT_EQ(end, 0u) << cut;
            EXPECT_EQ(frame.cameraCount(), 0) << cut;
        } else {
            // Past the last image a cut may still be refused. If it is accepted, fewer than 8
            // bytes stay unread, which is too little for another record header.
            EXPECT_TRUE(end == 0 || (end <= cut && cut - end < 8)) << cut << " " << end;
        }
    }
    // The fixed seed makes every run damage the same bytes, so a failing trial can be repeated.
    std::mt19937 random(3);
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<uint8_t> damaged = good;
        for (int k = 0; k < 4; ++k)
            damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        MultiCameraColorFrame frame;
        // Damage may hit pixel data and still parse, so neither success nor refusal is demanded,
        // just an end inside the input. Odd trials decode in parallel, even ones sequentially.
        EXPECT_LE(parse(damaged, frame, trial % 2 ? Coding::Parallel : Coding::Sequential),
                  damaged.size());
    }
}

TEST(MultiCameraColorFrameSerializationTest, SerializerNeedsACurrentCamera)
{
    MultiCameraColorFrame empty;
    ByteBuffer bytes;
    bv::MemoryBlockBuffer buffer(bytes);
    EXPECT_EQ(empty.serialize(buffer, {}), 0u);
    // Index 2 is one past the last of two cameras, so no current camera exists and nothing may be
    // written.
    const auto frame = makeFrame(2, 2);
    EXPECT_EQ(frame->serialize(buffer, {}), 0u);
    EXPECT_EQ(bytes.size(), 0u);

    // Fewer options than cameras: the others take the defaults.
    frame->setCurrentCameraIndex(1);
    // The refused calls left the buffer empty, so the end offset equals the total size.
    const uint64_t end = frame->serialize(buffer, {});
    EXPECT_EQ(end, bytes.size());
    EXPECT_EQ(toVector(bytes), toVector(serialized(*frame, Coding::Sequential)));
    // count × (h·s1 + h·s2) / 4 + 12, h the luma height, s1 and s2 the row strides of the planes.
    EXPECT_EQ(frame->serializedSize(), 2u * ((48u * 64u + 48u * 64u) / 4u) + 12u);
}

// Two threads serialise at once; each gets the bytes of a lone serialisation. Meant for TSan.
TEST(MultiCameraColorFrameSerializationTest, ConcurrentSerializationsDoNotShareScratch)
{
    // Different camera counts and current indices give the two frames different bytes, so mixed-up
    // working memory would show in the comparison.
    const auto a = makeFrame(2, 0);
    const auto b = makeFrame(3, 1);
    const std::vector<uint8_t> expectedA = toVector(serialized(*a, Coding::Sequential));
    const std::vector<uint8_t> expectedB = toVector(serialized(*b, Coding::Sequential));
    // Only the other thread writes this counter, and it is read after join, so it needs no atomic.
    // The expected bytes are likewise complete before the thread starts.
    int mismatches = 0;
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            if (toVector(serialized(*b, Coding::Parallel)) != expectedB)
                ++mismatches;
    });
    int mine = 0;
    for (int i = 0; i < 20; ++i)
        if (toVector(serialized(*a, Coding::Parallel)) != expectedA)
            ++mine;
    other.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(mine, 0);
}

TEST(MultiCameraColorFrameTest, CameraListDeepCopyAndPoses)
{
    const auto source = makeFrame(2, 0);
    MultiCameraColorFrame target;
    // The target starts with more cameras than the source and timestamps 15 to 17, so leftovers
    // would be noticed.
    target.addCamera(makeCamera(5));
    target.addCamera(makeCamera(6));
    target.addCamera(makeCamera(7));
    target.setCurrentCameraIndex(2);
    source->deepCopyTo(target);
    ASSERT_EQ(target.cameraCount(), 2);
    // The copy replaces the camera list but not the index. Index 2 now points past two cameras,
    // hence the throw on the next line.
    EXPECT_EQ(target.currentCameraIndex(), 2);
    EXPECT_THROW(target.currentCameraImage(), std::out_of_range);
    EXPECT_THROW(target.cameraAt(-1), std::out_of_range);
    EXPECT_NE(target.cameraAt(0), source->cameraAt(0));
    EXPECT_DOUBLE_EQ(target.cameraAt(1)->metadata.timestamp, 11.0);
    uint8_t& pixel = source->cameraAt(0)->planes->luma.pixels.data()[0];
    const uint8_t before = target.cameraAt(0)->planes->luma.pixels.data()[0];
    pixel = static_cast<uint8_t>(pixel + 1);
    EXPECT_EQ(target.cameraAt(0)->planes->luma.pixels.data()[0], before);

    // With an identity rectification pose the camera's own extrinsics are stored.
    MultiCameraColorFrame frame;
    auto camera = makeCamera(0, 0.07f);
    camera->rectification = std::make_shared<RectificationInfo>();
    camera->rectification->data = std::make_shared<RectificationData>();
    frame.addCameraWithPose(camera);
    EXPECT_EQ(frame.cameraCount(), 1);
    EXPECT_NEAR(camera->rectification->data->rectifiedPose[0], 0.07f, 1e-6f);
    // The absolute value is needed because a quaternion and its negative describe the same
    // rotation.
    EXPECT_NEAR(std::fabs(camera->rectification->data->rectifiedPose[6]), 1.0f, 1e-6f);

    std::vector<KV::Intrinsics> pinhole;
    std::vector<FisheyeIntrinsics> fisheye;
    std::vector<KV::Extrinsics> extrinsics;
    source->collectCameraGeometry(&pinhole, &fisheye, &extrinsics);
    ASSERT_EQ(extrinsics.size(), 2u);
    EXPECT_FLOAT_EQ(extrinsics[1].getTx(), 0.05f);
    EXPECT_FLOAT_EQ(fisheye[1].fx, 41.0f);
}

TEST(MultiCameraColorFrameTest, FisheyeToPinholeConversion)
{
    // Focal scale 0.5: every camera gets half its fisheye focal lengths and no distortion.
    const auto frame = makeFrame(2, 0);
    frame->convertFisheyeToPinhole(false, true, 0.5, nullptr, false, false);
    for (int i = 0; i < 2; ++i) {
        const KV::Intrinsics& k = frame->cameraAt(i)->metadata.intrinsics;
        // Camera 0 gets fx 20 and fy 21, camera 1 gets 20.5 and 21.5: without rectification each
        // keeps its own focal lengths.
        EXPECT_FLOAT_EQ(k.fx, (40.0f + i) * 0.5f);
        EXPECT_FLOAT_EQ(k.fy, (42.0f + i) * 0.5f);
        EXPECT_TRUE(k.k1k2k3p1p2AreZero());
        EXPECT_EQ(k.width, kWidth);
    }

    // A camera 0 without a usable fisheye model leaves the frame as it was.
    const auto untouched = makeFrame(2, 0);
    ImageMetadata m = untouched->cameraAt(0)->metadata;
    // Zero width is what makes the model unusable. Camera 1 still has a good one, but must stay
    // unchanged as well.
    m.kannalaBrandt.width = 0;
    untouched->cameraAt(0)->setMetadata(m);
    const std::vector<uint8_t> before = toVector(serialized(*untouched, Coding::Sequential));
    untouched->convertFisheyeToPinhole(true, true, 0.5, nullptr, false, true);
    EXPECT_EQ(toVector(serialized(*untouched, Coding::Sequential)), before);

    // Rectifying with a pool: the side-by-side pair keeps an identity rectification pose and
    // camera 1's pose becomes the baseline along x.
    auto pool = bv::ThreadPool::create("mccTest", 2);
    const auto rig = makeFrame(2, 0);
    rig->convertFisheyeToPinhole(true, true, 1.0, pool.get(), false, true);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(rig->rectificationPose().m[i], Pose3f::identity().m[i], 1e-6f);
    EXPECT_NEAR(rig->cameraAt(1)->metadata.cameraPose[0], 0.05f, 1e-6f);
    // Rectified cameras share one focal length, here the mean of 40 and 41 at scale 1.0.
    EXPECT_FLOAT_EQ(rig->cameraAt(1)->metadata.intrinsics.fx, 40.5f);
}

TEST(MultiCameraColorFrameTest, StereoRectificationOfTheFrame)
{
    const auto single = makeFrame(1, 0);
    const std::vector<uint8_t> before = toVector(serialized(*single, Coding::Sequential));
    // One camera has no partner, so the call changes nothing, while a frame with no cameras
    // throws.
    single->rectifyStereo(nullptr);
    EXPECT_EQ(toVector(serialized(*single, Coding::Sequential)), before);
    MultiCameraColorFrame empty;
    EXPECT_THROW(empty.rectifyStereo(nullptr), std::out_of_range);

    // Camera 1 placed on the left and lower: the rectification turns camera 0.
    const auto frame = makeFrame(2, 0);
    ImageMetadata m = frame->cameraAt(1)->metadata;
    m.cameraPose[0] = -0.05f;
    m.cameraPose[1] = 0.01f;
    frame->cameraAt(1)->setMetadata(m);
    frame->rectifyStereo(nullptr);
    EXPECT_FALSE(frame->rectificationPose().hasNaN());
    // The baseline (-0.05, 0.01) is tilted by about 11.3 degrees, with a cosine near 0.98, so this
    // diagonal element falls clearly below 1.
    EXPECT_LT(frame->rectificationPose().r(1, 1), 1.0f - 1e-5f);
    // Rectification keeps the baseline length, sqrt(0.0025 + 0.0001) or about 0.051, and moves all
    // of it onto x. The sign stays negative because camera 1 is still on the left.
    EXPECT_NEAR(frame->cameraAt(1)->metadata.cameraPose[0], -std::sqrt(0.05f * 0.05f + 0.0001f), 1e-5f);
    EXPECT_NEAR(frame->cameraAt(1)->metadata.cameraPose[1], 0.0f, 1e-6f);
}
