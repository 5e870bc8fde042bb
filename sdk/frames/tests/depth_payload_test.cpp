// Depth kinds and the recorded depth-frame payload: every kind written and read back with equal
// millimetres, the record layout, the derived-frame operations and damaged payloads.

#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthKinds.h"
#include "frames/depth/DepthMetadataSerializers.h"
#include "frames/images/CameraImage.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>
#include <vector>

namespace {

// Records a frame into a local block and copies the bytes out, because the block ends with this
// function. A returned count of 0 would mean that nothing was written.
std::vector<uint8_t> bytesOf(const DepthFrameData& frame)
{
    bv::MemoryBlockBuffer buffer;
    EXPECT_GT(frame.writeTo(buffer), 0u);
    return std::vector<uint8_t>(buffer.block().data(), buffer.block().data() + buffer.block().size());
}

// Walks the flat record stream: each record is a 32-bit tag, a 32-bit payload length and then the
// payload. A record with 44 payload bytes therefore moves the position by 52. Fewer than 8
// remaining bytes end the walk.
std::vector<std::pair<uint32_t, uint32_t>> recordsOf(const std::vector<uint8_t>& bytes)
{
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (size_t p = 0; p + 8 <= bytes.size();) {
        uint32_t header[2];
        // Copied rather than cast, because headers need not be aligned: the metadata records take
        // 289 bytes together, so the record after them starts at an odd offset.
        std::memcpy(header, bytes.data() + p, 8);
        records.emplace_back(header[0], header[1]);
        p += 8 + header[1];
    }
    return records;
}

// Takes the frame non-const because the first request converts the kind and stores the result in
// the frame. Rows are copied one at a time, so the list is packed whatever the stride.
std::vector<float> millimetresOf(DepthFrameData& frame)
{
    EXPECT_TRUE(frame.prepareMillimeters());
    const DepthImage& mm = frame.millimeterImage;
    std::vector<float> values;
    for (int32_t y = 0; y < mm.height; ++y)
        values.insert(values.end(), mm.row(y), mm.row(y) + mm.width);
    return values;
}

// Equal element by element, NaN matching NaN.
void expectSameDepth(const std::vector<float>& a, const std::vector<float>& b)
{
    // A size mismatch leaves this helper before the loop could index past the end of b; the
    // calling test itself goes on.
    ASSERT_EQ(a.size(), b.size());
    // Differences are counted and checked once, so a wrong 640 × 480 image gives one failure
    // instead of 307200.
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differing += !(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])));
    EXPECT_EQ(differing, 0u);
}

// A constant 640 × 480 shift frame with timestamp 5. The value 835 used by most tests converts to
// about 1000.56 mm.
std::unique_ptr<DepthFrameData> shiftPlane(uint16_t value)
{
    auto frame = std::make_unique<DepthFrameData>();
    frame->resetToShiftFrame(640, 480, 5.0);
    // The cast is unchecked and relies on resetToShiftFrame having just installed a ShiftDepthKind
    // with its raw plane sized.
    auto& kind = static_cast<ShiftDepthKind&>(*frame->kind);
    kind.raw.fill(value);
    kind.exportMetadata(frame->metadata);
    return frame;
}

// A flat stereo plane at 1 m with gaps. The depth focal length 500, block[1] = 80 and a disparity
// of 40 px fit together as 500 × 80 / 40 = 1000 mm, so changing one of them moves the plane.
std::unique_ptr<StereoDisparityDepthKind> stereoPlane()
{
    auto kind = std::make_unique<StereoDisparityDepthKind>();
    StereoCalibration& c = kind->primary.calibration;
    c.depthIntrinsics = KV::Intrinsics(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0);
    c.leftIntrinsics = KV::Intrinsics(320, 240, 250, 250, 160, 120, 0, 0, 0, 0, 0);
    c.rightIntrinsics = c.leftIntrinsics;
    c.block[1] = 80;
    c.block[3] = 0;
    c.disparityOffsetA = 0;
    c.disparityOffsetB = 0;
    c.timestamp = 9.0;
    c.exposureDuration = 0.004;
    // Both references get the same pose: element 0 is 0.025, element 6 is 1 as in an identity
    // pose, and the rest are 0.
    for (int i = 0; i < 7; ++i)
        c.extrinsicsReference0[i] = c.extrinsicsReference2[i] = i == 6 ? 1.0f : (i == 0 ? 0.025f : 0.0f);
    kind->primary.allocate(640, 480);
    // One diagonal in fifty is invalid, for example pixel (30, 20). That exercises missing samples
    // and still leaves far more than half of the pixels with depth, which the round-trip test
    // demands.
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x)
            kind->primary.row(y)[x] = (x + y) % 50 == 0 ? kInvalidDisparity : 0x280F; // 40 px: 1 m
    return kind;
}

// A compact shift frame whose columns 7 and 8 hold the two values without depth, 0 and 2047. The
// other samples stay within 600 to 899, so they all convert; pixel (20, 5) holds 625.
std::unique_ptr<CompactShiftDepthKind> compactShift()
{
    auto kind = std::make_unique<CompactShiftDepthKind>();
    kind->intrinsics = KV::Intrinsics(320, 240, 285, 285, 160, 120, 0, 0, 0, 0, 0);
    kind->model = {6.5f, 90.0f, 0.078f};
    kind->timestamp = 4.0;
    kind->secondTime = 4.5;
    const float pose[7] = {0, 0, 0, 0, 0, 0, 0};
    std::memcpy(kind->extrinsics, pose, sizeof(pose));
    kind->raw.allocate(320, 240);
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x)
            kind->raw.row(y)[x] = uint16_t(x == 7 ? 0 : x == 8 ? 2047 : 600 + (x + y) % 300);
    return kind;
}

// A ramp stored directly in millimetres: pixel (10, 2) holds 400 + 100 + 2 = 502, and the largest
// value, 3130, fits 16 bits easily. Column 3 is 0, meaning no measurement.
std::unique_ptr<bv::AppleLiDARRawDepth> lidarRamp()
{
    auto kind = std::make_unique<bv::AppleLiDARRawDepth>();
    kind->intrinsics = KV::Intrinsics(255, 191, 210, 210, 127.5f, 95.5f, 0, 0, 0, 0, 0);
    kind->model = {6.5f, 90.0f, 0.078f};
    kind->timestamp = 6.0;
    kind->secondTime = 6.0;
    kind->raw.allocate(255, 191);
    kind->confidencePlane = std::make_shared<CameraImage>();
    kind->confidencePlane->allocate8bit(255, 191);
    for (int32_t y = 0; y < 191; ++y)
        for (int32_t x = 0; x < 255; ++x) {
            kind->raw.row(y)[x] = uint16_t(x == 3 ? 0 : 400 + 10 * x + y);
            // The confidence runs through 0 to 3 along each row. The index y * 255 + x relies on
            // the rows of the 8-bit plane being packed.
            kind->confidencePlane->pixels.data()[y * 255 + x] = uint8_t((x + y) % 4);
        }
    return kind;
}

// Wraps a kind in a frame with the metadata a recording needs. The kind exports into the metadata
// while it is still held here and is moved into the frame last, since the pointer is null after
// the move.
std::unique_ptr<DepthFrameData> frameOfKind(std::unique_ptr<DepthKind> kind, uint8_t source)
{
    auto frame = std::make_unique<DepthFrameData>();
    frame->metadata.depthSource = source;
    kind->exportMetadata(frame->metadata);
    // Valid exported intrinsics also become the recorded ones; otherwise the recorded ones stay as
    // they are.
    frame->metadata.recordedIntrinsics = frame->metadata.intrinsics.isValid()
                                             ? frame->metadata.intrinsics
                                             : frame->metadata.recordedIntrinsics;
    // Set again after the export, so that the caller's source holds whatever the kind wrote there.
    frame->metadata.depthSource = source;
    // The round trip compares this timestamp with ==, which a NaN would fail even if it were
    // stored correctly.
    if (std::isnan(frame->metadata.recordedTimestamp))
        frame->metadata.recordedTimestamp = 12.0;
    frame->kind = std::move(kind);
    return frame;
}

// Each frame is written before it is converted, so the original and the copy read back derive
// their millimetres separately. Equal results then show that the record kept everything the
// conversion needs.
TEST(DepthPayload, EveryKindRoundTripsWithEqualMillimetres)
{
    struct Case {
        const char* name;
        std::unique_ptr<DepthFrameData> frame;
        // Expected tag of the record that carries the kind's own data, at index 10 of the stream:
        // 7 for shift frames, 16 for the other kinds here.
        uint32_t kindTag;
    };
    std::vector<Case> cases;
    cases.push_back({"shift plane at 1 m", shiftPlane(835), 7});
    auto pattern = std::make_unique<DepthFrameData>();
    pattern->resetToShiftFrame(320, 240, 1.0);
    pattern->kind->fillTestPattern(pattern->metadata);
    cases.push_back({"shift test pattern", std::move(pattern), 7});
    cases.push_back({"stereo plane at 1 m", frameOfKind(stereoPlane(), 1), 16});
    cases.push_back({"compact shift", frameOfKind(compactShift(), 4), 16});
    cases.push_back({"LiDAR ramp", frameOfKind(lidarRamp(), 5), 16});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = bytesOf(*c.frame);
        const auto records = recordsOf(bytes);
        const std::vector<uint32_t> expectedTags = {1, 2, 3, 4, 5, 6, 8, 15, 17, 11, c.kindTag, 18};
        std::vector<uint32_t> tags;
        for (const auto& r : records)
            tags.push_back(r.first);
        EXPECT_EQ(tags, expectedTags);
        // Fatal, because the size check below reads records[10].
        ASSERT_EQ(records.size(), expectedTags.size());
        // The metadata records take 289 bytes with their headers. The kind record and the
        // reference list follow, each with an 8-byte header; the list holds eight references, 16 +
        // 8 × 109 = 888 bytes.
        EXPECT_EQ(bytes.size(), 289u + 8 + records[10].second + 8 + 888);

        DepthFrameData back;
        ASSERT_EQ(back.readFrom(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
        ASSERT_TRUE(back.kind);
        EXPECT_EQ(back.metadata.depthSource, c.frame->metadata.depthSource);
        // Compared as bytes, so a NaN that was copied exactly counts as equal, which == would
        // deny.
        EXPECT_EQ(std::memcmp(back.metadata.references, c.frame->metadata.references,
                              sizeof(back.metadata.references)), 0);
        EXPECT_EQ(back.metadata.recordedTimestamp, c.frame->metadata.recordedTimestamp);
        const std::vector<float> original = millimetresOf(*c.frame);
        expectSameDepth(millimetresOf(back), original);
        // expectSameDepth accepts NaN against NaN, so two images without any depth would match.
        // Requiring more than half of the pixels to be positive rules that out.
        EXPECT_GT(std::count_if(original.begin(), original.end(), [](float v) { return v > 0; }),
                  long(original.size() / 2))
            << original.size();
    }
}

TEST(DepthKinds, ConversionsOfEachKind)
{
    // Shift plane at 1 m through the tables.
    auto shift = shiftPlane(835);
    EXPECT_NEAR(millimetresOf(*shift)[1000], 1000.56, 0.01);
    // Filled by the same preparation as the millimetres, so no separate request is needed before
    // reading it.
    EXPECT_EQ(shift->shiftImage.row(3)[3], 835);

    // Compact shift: 0 and 2047 have no depth but keep their shift value.
    auto compact = compactShift();
    DepthImage mm, shifts;
    // Called on the kind directly with default metadata: the compact kind converts with its own
    // model and writes both output images.
    compact->convert(DepthImageMetadata(), mm, shifts, 0);
    EXPECT_TRUE(std::isnan(mm.row(5)[7]) && std::isnan(mm.row(5)[8]));
    EXPECT_EQ(shifts.row(5)[7], 0);
    EXPECT_EQ(shifts.row(5)[8], 2047);
    const ShiftConversion c({6.5f, 90.0f, 0.078f}, 1, 0);
    // The raw value here is 600 + 25 = 625. The expected depth comes from a separate
    // ShiftConversion built with the same model as the kind.
    EXPECT_FLOAT_EQ(mm.row(5)[20], float(c.depthOfShift(shifts.row(5)[20])));

    // LiDAR: millimetres as they are; 0 is no measurement in both images.
    auto lidar = lidarRamp();
    // Reuses the two images from the 320 × 240 conversion, so convert has to resize its outputs to
    // 255 × 191.
    lidar->convert(DepthImageMetadata(), mm, shifts, 0);
    EXPECT_EQ(mm.row(2)[10], 502);
    EXPECT_NEAR(shifts.row(2)[10], c.shiftOfDepth(502), 1e-3);
    EXPECT_TRUE(std::isnan(mm.row(2)[3]) && std::isnan(shifts.row(2)[3]));

    // The test pattern is fixed: 400-1069 with a hundred zeroed draws.
    ShiftDepthKind a, b;
    // One plane is filled once and the other twice. Their equality shows that the pattern depends
    // neither on earlier contents nor on generator state carried from one call to the next.
    const DepthImageMetadata record = DepthImageMetadata::forShiftFrame(320, 240, 0);
    a.fillTestPattern(record);
    b.fillTestPattern(record);
    b.fillTestPattern(record);
    int zeros = 0;
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x) {
            const uint16_t v = a.raw.row(y)[x];
            zeros += v == 0;
            EXPECT_TRUE(v == 0 || (v >= 400 && v <= 1069));
            ASSERT_EQ(v, b.raw.row(y)[x]);
        }
    // Two draws can hit the same pixel, so the count may fall a little short of 100 but cannot
    // exceed it.
    EXPECT_GT(zeros, 90);
    EXPECT_LE(zeros, 100);

    // Copies, thresholds and sizes.
    auto stereo = stereoPlane();
    EXPECT_EQ(stereo->serializedSize(), 921992u);
    // Thresholds above the range are clamped to 7 rather than refused; 0 is accepted as it is.
    stereo->setConfidenceThreshold(16);
    EXPECT_EQ(stereo->confidenceThreshold, 7);
    stereo->setConfidenceThreshold(0);
    EXPECT_EQ(stereo->confidenceThreshold, 0);
    auto invalid = stereo->cloneInvalid();
    EXPECT_EQ(static_cast<StereoDisparityDepthKind&>(*invalid).primary.row(100)[100], kInvalidDisparity);
    auto half = stereo->cloneHalfResolution();
    EXPECT_EQ(static_cast<StereoDisparityDepthKind&>(*half).primary.width, 320);
    // Halving keeps pixel centres in place: (320 + 0.5) / 2 = 160.25, not 160. By the same rule a
    // centre of 319.5 becomes exactly 160.
    EXPECT_FLOAT_EQ(static_cast<StereoDisparityDepthKind&>(*half).primary.calibration.depthIntrinsics.cx, 160.25f);
}

TEST(DepthFrameData, DerivedFrames)
{
    // Half resolution: 640 × 480 with cx 319.5 gives cx 160.
    auto frame = shiftPlane(835);
    frame->metadata.recordedIntrinsics.cx = 319.5f;
    // Prepared explicitly because a pixel of frame->millimeterImage is read directly below.
    frame->prepareMillimeters();
    DepthFrameData half;
    frame->downsampleHalf(half);
    EXPECT_EQ(half.metadata.recordedIntrinsics.width, 320);
    EXPECT_EQ(half.metadata.recordedIntrinsics.height, 240);
    EXPECT_FLOAT_EQ(half.metadata.recordedIntrinsics.cx, 160.0f);
    EXPECT_EQ(half.millimeterImage.width, 320);
    EXPECT_EQ(half.millimeterImage.row(10)[10], frame->millimeterImage.row(20)[20]);

    // From millimetres: shift values by the model, 0 where there is none.
    DepthImage mm;
    mm.allocate(8, 2);
    // One case per column. With shift = 1134.8333 − 300000 / mm, 200 mm gives about −365, which is
    // too near, while 264.9 mm gives about 2.3 and 20000 mm about 1119.8, both still usable.
    const float values[8] = {1000, 0, -5, NAN, 200, 264.9f, 20000, 4000};
    for (int y = 0; y < 2; ++y)
        std::memcpy(mm.row(y), values, sizeof(values));
    mm.metadata = DepthImageMetadata::forIntrinsics(KV::Intrinsics(8, 2, 5, 5, 4, 1, 0, 0, 0, 0, 0), 2.0);
    DepthFrameData built;
    built.buildRegisteredShiftFromMillimeters(mm, 0, true);
    EXPECT_EQ(built.metadata.depthSource, 2);
    EXPECT_TRUE(built.metadata.isRegisteredTo(0));
    const auto& kind = static_cast<const ShiftDepthKind&>(*built.kind);
    EXPECT_NEAR(built.shiftImage.row(1)[0], 834.8333, 1e-3);
    // The raw plane holds whole numbers, so 834.8333 is rounded to 835, while the shift image
    // keeps the fraction.
    EXPECT_EQ(kind.raw.row(1)[0], 835);
    for (int x : {1, 2, 3, 4}) { // 0, negative, NaN and too near (20 m is a valid shift)
        // A missing value is NaN in the float image but 0 in the integer plane, which cannot hold
        // a NaN.
        EXPECT_TRUE(std::isnan(built.shiftImage.row(0)[x])) << x;
        EXPECT_EQ(kind.raw.row(0)[x], 0) << x;
    }
    built.computeShiftImage();
    // For 4000 mm the shift is 1134.8333 − 75 = 1059.8333.
    EXPECT_NEAR(built.shiftImage.row(0)[7], 1134.8333 - 300000.0 / 4000, 1e-3);

    // Without shift values the stored millimetres survive a recording, and the shift image is
    // derived from them.
    DepthFrameData plain;
    plain.buildShiftFromMillimeters(mm, false, 255, nullptr);
    // Marks the millimetre image as part of the recording. The frame read back then has depth to
    // derive its shift image from.
    plain.hasStoredMillimeterImage = true;
    const std::vector<uint8_t> bytes = bytesOf(plain);
    DepthFrameData back;
    ASSERT_EQ(back.readFrom(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    ASSERT_TRUE(back.prepareShiftImage());
    EXPECT_EQ(back.millimeterImage.row(1)[0], 1000);
    EXPECT_NEAR(back.shiftImage.row(1)[0], 834.8333, 1e-3);

    // Registration into reference 1 placed at the depth camera: the same depth, registered.
    auto source = shiftPlane(835);
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    source->metadata.setReference(1, identity, false);
    DepthFrameData registered;
    // With an identity pose and unchanged intrinsics each point projects back to its own pixel, so
    // the plane keeps its depth. Only the requested reference is marked as registered.
    source->registerDepthMetadata(registered, source->metadata.recordedIntrinsics, 1);
    EXPECT_TRUE(registered.metadata.isRegisteredTo(1));
    EXPECT_FALSE(registered.metadata.isRegisteredTo(0));
    EXPECT_NEAR(registered.millimeterImage.row(200)[300], 1000.56, 0.05);
    EXPECT_FALSE(std::isnan(registered.shiftImage.row(200)[300]));
}

TEST(DepthFrameData, ResamplingProjectionAndTiming)
{
    auto frame = shiftPlane(835);
    frame->prepareMillimeters();
    // A single marked pixel in a constant plane shows that positions are kept. Only the prepared
    // image is changed, not the raw shifts, so the 1234 expected below must come from that image.
    frame->millimeterImage.row(100)[200] = 1234;
    // The same intrinsics give the same images, pixel for pixel.
    DepthFrameData same;
    frame->resampleToIntrinsics(same, frame->metadata.recordedIntrinsics);
    EXPECT_EQ(same.millimeterImage.row(100)[200], 1234);
    EXPECT_EQ(same.millimeterImage.row(300)[500], frame->millimeterImage.row(300)[500]);
    // A target twice as large samples every source pixel twice; what lies outside is NaN.
    KV::Intrinsics wide = frame->metadata.recordedIntrinsics;
    wide.k1 = 0;
    // With the principal point 2000 pixels further right, target column 10 looks at about source
    // column −1990, far outside the image.
    wide.cx += 2000;
    DepthFrameData outside;
    frame->resampleToIntrinsics(outside, wide);
    EXPECT_TRUE(std::isnan(outside.millimeterImage.row(10)[10]));
    EXPECT_TRUE(std::isnan(outside.shiftImage.row(10)[10]));

    // Depth known only in millimetres (its shift image derived, NaN without a shift model) is
    // resampled the same way: at half the focal lengths pixel (x, y) sees the source pixel
    // nearest its centre twice as far from the principal point, (2x − 31, 2y − 23), and the rim
    // sees nothing.
    const KV::Intrinsics small(64, 48, 40, 40, 32, 24, 0, 0, 0, 0, 0);
    DepthFrameData millimetres;
    millimetres.metadata = DepthImageMetadata::forIntrinsics(small, 1.0);
    millimetres.millimeterImage = DepthImage::createSized(64, 48, millimetres.metadata);
    // The value encodes the position: x stays below 100, so each pixel has its own number and a
    // resampled value names the pixel it came from.
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x)
            millimetres.millimeterImage.row(y)[x] = float(1000 + 100 * y + x);
    millimetres.hasStoredMillimeterImage = true;
    KV::Intrinsics halved = small;
    halved.fx = halved.fy = 20;
    DepthFrameData resampled;
    millimetres.resampleToIntrinsics(resampled, halved);
    ASSERT_EQ(resampled.millimeterImage.width, 64);
    // Target (32, 24) maps to source (2 × 32 − 31, 2 × 24 − 23) = (33, 25), hence 3533. Target
    // (24, 18) maps to (17, 13), hence 2317, and (0, 0) maps to (−31, −23), which is outside.
    EXPECT_EQ(resampled.millimeterImage.row(24)[32], 1000 + 100 * 25 + 33);
    EXPECT_EQ(resampled.millimeterImage.row(18)[24], 1000 + 100 * 13 + 17);
    EXPECT_TRUE(std::isnan(resampled.millimeterImage.row(0)[0]));

    const KV::Matrix4 p = frame->glProjectionMatrix();
    // A point 0.1 in front of the camera, along positive z, must land on the near plane, which is
    // −1 after the division by w.
    const KV::Vector4 near = p * KV::Vector4{0, 0, 0.1f, 1};
    EXPECT_NEAR(near.z / near.w, -1, 1e-4);
    EXPECT_FALSE(frame->hasMidExposureTimestamp()); // a shift frame has duration 0: start of exposure
    // The time lives both in the metadata and in the kind's sensor record. Both must move from 5
    // to 7, or the frame would contradict itself.
    frame->shiftTime(2.0);
    EXPECT_EQ(frame->metadata.recordedTimestamp, 7.0);
    EXPECT_EQ(static_cast<ShiftDepthKind&>(*frame->kind).sensorRecord.timestamp, 7.0);

    DepthFrameData prepared;
    // Builds a frame from finished images alone. It has no kind, so its images are all the depth
    // it has.
    prepared.prepareFromImages(frame->metadata, frame->millimeterImage, frame->shiftImage);
    EXPECT_FALSE(prepared.kind);
    EXPECT_EQ(prepared.millimeterImage.width, 640);
    EXPECT_EQ(prepared.shiftImage.pixelSizeFactor, frame->shiftImage.pixelSizeFactor);
}

TEST(DepthMetadataSerializer, FixedRecordsAndOlderStreams)
{
    DepthImageMetadata m = DepthImageMetadata::forShiftFrame(640, 480, 3.0);
    m.syncId = 77;
    m.recordedExposureDuration = 0.01;
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(DepthImageMetadataSerializer(m));
    ASSERT_EQ(bytes.size(), 289u);
    DepthImageMetadataSerializer back;
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 289u);
    EXPECT_EQ(back.value().syncId, 77);
    // Only the recorded duration was set before writing; reading also makes it the current
    // exposure duration.
    EXPECT_EQ(back.value().exposureDuration, 0.01);
    EXPECT_EQ(back.value().depthSource, 2);

    // An older stream without records 15 and 17 still reads; the source becomes 0.
    std::vector<uint8_t> older;
    for (const auto& r : recordsOf(bytes)) {
        (void)r;
    }
    size_t p = 0;
    // Copies whole records, header and payload, except the two left out. Every record carries its
    // own length, so the rest remains a valid stream; p has to advance past skipped records too.
    for (const auto& r : recordsOf(bytes)) {
        if (r.first != 15 && r.first != 17)
            older.insert(older.end(), bytes.begin() + long(p), bytes.begin() + long(p + 8 + r.second));
        p += 8 + r.second;
    }
    DepthImageMetadataSerializer old;
    EXPECT_EQ(old.deserialize(ByteBuffer::view(older.data(), older.size()), 0), older.size());
    EXPECT_EQ(old.value().depthSource, 0);

    // Reference lists: 16 + 109 per record, more than eight refused.
    std::vector<ExtrinsicsFullInfo> nine(9, m.references[0]);
    const std::vector<uint8_t> list = kvtest::serializedBytes(ExtrinsicsFullInfoListSerializer(nine));
    EXPECT_EQ(list.size(), 16u + 9 * 109);
    ExtrinsicsFullInfoListSerializer reader;
    EXPECT_EQ(reader.deserialize(ByteBuffer::view(list.data(), list.size()), 0), 0u);
}

TEST(DepthPayload, SelfContradictingPayloadsAreRefusedWithoutChange)
{
    auto frame = shiftPlane(835);
    frame->hasStoredMillimeterImage = true;
    frame->prepareMillimeters();
    const std::vector<uint8_t> bytes = bytesOf(*frame);

    // Appends one record to an otherwise good payload. The reader therefore meets the
    // contradiction after valid records, and must still leave its target as it was.
    auto withRecord = [&](uint32_t tag, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> out = bytes;
        const uint32_t header[2] = {tag, uint32_t(payload.size())};
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(header),
                   reinterpret_cast<const uint8_t*>(header) + 8);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    std::vector<uint8_t> nineReferences = kvtest::serializedBytes(
        ExtrinsicsFullInfoListSerializer(std::vector<ExtrinsicsFullInfo>(9, frame->metadata.references[0])));
    // Bytes 8 to 11 are the first payload field of record 1, just behind its 8-byte header: the
    // width.
    std::vector<uint8_t> zeroWidth = bytes;
    for (size_t i = 8; i < 12 && i < zeroWidth.size(); ++i)
        zeroWidth[i] = 0;
    std::vector<uint8_t> longLength = bytes;
    const uint32_t huge = 0x7FFFFFF0u;
    // Record 1 takes 8 + 44 = 52 bytes, so the header of record 2 starts at 52 and its length
    // field at 56. The huge length lies so close to the 32-bit signed limit that adding the offset
    // in that type would overflow.
    std::memcpy(longLength.data() + 4 + 52, &huge, 4); // record 2's length
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"nine references", withRecord(18, nineReferences)},
        {"short image record", withRecord(10, std::vector<uint8_t>(400, 0))},
        {"wrong fixed size", withRecord(8, std::vector<uint8_t>(5, 0))},
        {"zero width", zeroWidth},
        {"length past the end", longLength},
    };
    for (const Case& c : cases) {
        // A fresh target for each case, with shift 900 instead of the payload's 835, so that any
        // value taken over from a refused payload would show.
        auto target = shiftPlane(900);
        const std::vector<float> before = millimetresOf(*target);
        EXPECT_EQ(target->readFrom(ByteBuffer::view(c.bytes.data(), c.bytes.size()), 0), 0u) << c.name;
        expectSameDepth(millimetresOf(*target), before);
    }

    // Without record 15 a shift payload (record 7) still gives a shift kind of source 0.
    std::vector<uint8_t> noSource;
    size_t p = 0;
    for (const auto& r : recordsOf(bytes)) {
        if (r.first != 15)
            noSource.insert(noSource.end(), bytes.begin() + long(p), bytes.begin() + long(p + 8 + r.second));
        p += 8 + r.second;
    }
    DepthFrameData back;
    ASSERT_EQ(back.readFrom(ByteBuffer::view(noSource.data(), noSource.size()), 0), noSource.size());
    EXPECT_EQ(back.metadata.depthSource, 0);
    // The tag of the payload record alone is enough to choose the kind, even when the source is
    // unknown.
    EXPECT_TRUE(back.kind && back.kind->isShiftKind());
}

TEST(DepthPayload, DamagedPayloadsNeverCrash)
{
    std::vector<std::unique_ptr<DepthFrameData>> frames;
    auto small = std::make_unique<DepthFrameData>();
    small->resetToShiftFrame(64, 48, 1.0);
    small->kind->fillTestPattern(small->metadata);
    frames.push_back(std::move(small));
    auto stereo = stereoPlane();
    // The plane is shrunk to keep the payload small for many damaged copies. Calibration and plane
    // must change together, because the reader takes the frame size from the intrinsics.
    stereo->primary.calibration.depthIntrinsics.width = 64;
    stereo->primary.calibration.depthIntrinsics.height = 48;
    stereo->primary.allocate(64, 48);
    std::fill(reinterpret_cast<uint16_t*>(stereo->primary.disparity.data()),
              reinterpret_cast<uint16_t*>(stereo->primary.disparity.data()) + 64 * 48, 0x280F);
    frames.push_back(frameOfKind(std::move(stereo), 1));
    frames.push_back(frameOfKind(lidarRamp(), 5));
    for (auto& frame : frames) {
        const std::vector<uint8_t> bytes = bytesOf(*frame);
        kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
            DepthFrameData data;
            // Refusing a damaged payload is a valid outcome. One that is accepted must still give
            // an image whose buffer covers its stated size.
            if (data.readFrom(input, 0) == 0)
                return;
            if (data.prepareMillimeters()) {
                const DepthImage& mm = data.millimeterImage;
                // Widened to 64 bits before multiplying, so that large damaged dimensions cannot
                // overflow and make the check pass by accident.
                EXPECT_GE(mm.pixels.size(), uint64_t(mm.width) * uint64_t(mm.height) * 4);
            }
        }, 150, 60);
    }
}

// A shift stream too short to hold its frame even in the codec's longest runs (36 samples a
// byte) is damaged: no image is sized for it. A stream that could hold the frame but ends early
// still reads, its missing samples 0, and so does an empty one (no shift values recorded).
TEST(DepthPayload, ShiftStreamsTooShortForTheirFrameAreNotSized)
{
    struct Case {
        const char* name;
        int32_t width, height;
        std::vector<uint8_t> stream;
        bool image;
    };
    const std::vector<uint8_t> twoRuns = {0x5F, 0x5F}; // 010 11111 twice: 72 zeros
    // Two bytes reach 2 × 36 = 72 samples, enough for 9 × 8 but not for 73 × 1. Ten bytes reach
    // 360, while 4096 × 4096 needs 16777216.
    const Case cases[] = {
        {"two runs of 36 for 72 samples", 9, 8, twoRuns, true},
        {"two runs for 73 samples", 73, 1, twoRuns, false},
        {"ten bytes for the largest frame", 4096, 4096, std::vector<uint8_t>(10, 0), false},
        {"an early end within reach", 4, 4, {0x77, 0x08}, true}, // one value: 900
        {"an empty stream", 8, 2, {}, true},
    };
    for (const Case& c : cases) {
        ShiftDepthKind kind;
        kind.readPayload(DepthImageMetadata::forShiftFrame(c.width, c.height, 0), c.stream.data(),
                         c.stream.size());
        EXPECT_EQ(kind.hasRawImage(), c.image) << c.name;
        if (c.image) {
            EXPECT_EQ(kind.raw.width, c.width) << c.name;
        }
    }

    // The compact kind: its image record holds the samples of a 320 x 240 frame.
    for (const int32_t side : {320, 4096}) {
        auto compact = compactShift();
        // Only the intrinsics change; the raw plane stays at 320 × 240. For side 4096 the metadata
        // claims 4096 × 3072 pixels, while the record holds 76800 samples.
        compact->intrinsics = KV::Intrinsics(side, side * 3 / 4, 285, 285, 160, 120, 0, 0, 0, 0, 0);
        const std::vector<uint8_t> bytes = bytesOf(*frameOfKind(std::move(compact), 4));
        DepthFrameData back;
        const bool read = back.readFrom(ByteBuffer::view(bytes.data(), bytes.size()), 0) > 0;
        // For the oversized frame either a refusal or a kind without a raw image is accepted. The
        // kind is looked at only after a successful read, as it may be null otherwise.
        EXPECT_EQ(read && back.kind->hasRawImage(), side == 320) << side;
    }
}

TEST(DepthPayload, StereoPlaneWithoutPixelsReadsWithoutTouchingPixelMemory)
{
    // A side of 0 leaves the plane without pixel memory: clearing or filling it must not hand
    // the memory functions a missing buffer (undefined behaviour, stopped by the sanitizers).
    auto record = [](std::vector<uint8_t>& out, uint32_t tag, const void* bytes, uint32_t length) {
        const uint32_t header[2] = {tag, length};
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(header), reinterpret_cast<const uint8_t*>(header) + 8);
        out.insert(out.end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    };
    const KV::Intrinsics empty(0, 0, 500, 500, 0, 0, 0, 0, 0, 0, 0);
    const uint8_t zeros[44] = {};
    const double timestamp = 3.0;
    for (const uint32_t pixelTag : {6u, 7u}) { // raw, then split disparity, each of 0 bytes
        std::vector<uint8_t> payload;
        // The record is the object's own memory: eleven 4-byte values, 44 bytes, starting with the
        // width and height of 0.
        record(payload, 1, &empty, 44);
        record(payload, 2, zeros, 28);
        record(payload, 3, &timestamp, 8);
        record(payload, 4, zeros, 28);
        record(payload, 5, zeros, 28);
        record(payload, pixelTag, zeros, 0);
        StereoDisparityDepthKind kind;
        kind.readPayload(DepthImageMetadata(), payload.data(), payload.size());
        EXPECT_EQ(kind.primary.width, 0) << pixelTag;
        EXPECT_TRUE(kind.primary.disparity.empty()) << pixelTag;
    }
}

// A kind whose conversion takes a while and counts its runs.
class SlowCountingKind : public DepthKind
{
public:
    // Not owned. Clones share the same counter, which must outlive them all; it is atomic because
    // conversions may be started from several threads.
    std::atomic<int>* runs;
    explicit SlowCountingKind(std::atomic<int>* counter) : runs(counter) {}
    std::unique_ptr<DepthKind> clone() const override { return std::make_unique<SlowCountingKind>(runs); }
    void convert(const DepthImageMetadata& metadata, DepthImage& millimetres, DepthImage& shifts,
                 int) override
    {
        ++*runs;
        // Keeps the first conversion running while the other threads arrive, so that a missing
        // lock would show up as a second run.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        millimetres.allocate(4, 2);
        shifts.allocate(4, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                millimetres.row(y)[x] = shifts.row(y)[x] = 1000;
        millimetres.setConversion(metadata, {6.5f, 90.0f, 0.078f}, 1, 0, nullptr);
    }
};

TEST(DepthFrameData, FirstRequestsOnASharedFrameConvertOnce)
{
    // Declared before the frame and so destroyed after it, which keeps the kind's pointer valid
    // for the frame's whole life.
    std::atomic<int> runs{0};
    DepthFrameData frame;
    frame.kind = std::make_unique<SlowCountingKind>(&runs);
    std::vector<std::thread> threads;
    // Two threads ask for millimetres and two for shifts. One conversion fills both images, so
    // both kinds of request have to share the same guard.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&frame, i] {
            EXPECT_TRUE(i % 2 == 0 ? frame.prepareMillimeters() : frame.prepareShiftImage());
        });
    // All threads must finish before the count and the image are read, and before the frame they
    // hold by reference goes away.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(frame.millimeterImage.row(1)[3], 1000);
}

} // namespace
