// The recording reader: depth codec, shift conversions, metadata, packet framing, size checks,
// the nearest-colour pairing and random or cut input.

#include <marv/sensors/bvr_frame_synchronizer.h>
#include <marv/sensors/bvr_parser.h>
#include <marv/sensors/sensor_depth_frame.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>

#include <testsupport/BvrRecordingWriter.h>
#include <testsupport/LogCapture.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using testsupport::BvrCameraRecord;
using testsupport::BvrDepthPacket;
using testsupport::BvrRecordingWriter;

namespace {

// Writes codes most significant bit first.
class BitWriter
{
public:
    // Appends the lowest `bits` bits of value; higher bits are ignored, and bits must not exceed
    // 32 because value is shifted by up to bits - 1. Codes run on across byte borders: put(0b0111,
    // 4), put(0b011, 3) and the first bit of put(0xFF, 8) together give the byte 0x77.
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            // A new byte is opened only when a bit is about to go into it, so the output never
            // ends in a byte without code bits. The unused tail of the last byte stays zero, which
            // matters because two zero bits are themselves a code, "repeat".
            if (m_used == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1u)
                m_bytes.back() |= uint8_t(0x80u >> m_used);
            m_used = (m_used + 1) % 8;
        }
    }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    // Bits already taken in the last byte, 0 to 7. Zero means that the next bit opens a new byte,
    // which also covers the empty writer.
    int m_used = 0;
};

// Keeps copies of everything the parser hands out.
struct Recorder : ntk::BvrStreamerDelegate
{
    // The frame arrives by reference, so it is copied here; the tests look at the recorded frames
    // long after the callback has returned.
    void onDepthFrame(const ntk::BvrDepthFrame& f) override { depth.push_back(f); }
    void onColorFrame(const ntk::BvrColorFrame& f) override { color.push_back(f); }
    void onMotionEvent(const ntk::SensorMotion& m) override { motion.push_back(m); }
    std::vector<ntk::BvrDepthFrame> depth;
    std::vector<ntk::BvrColorFrame> color;
    std::vector<ntk::SensorMotion> motion;
};

// The sensorType -1 is also what the parser reports for a camera that has no record in the file,
// so passing this record to the writer describes a recording without that camera.
BvrCameraRecord absentCamera()
{
    BvrCameraRecord c;
    c.sensorType = -1;
    return c;
}

// A parser opened on the writer's bytes, with a recorder as delegate.
struct OpenedRecording
{
    // Saves and opens in one step, so whatever open() logs is written during construction: a test
    // that checks those messages has to create its LogCapture first. The parser keeps the address
    // of the recorder beside it, so the object must stay where it was built.
    explicit OpenedRecording(const BvrRecordingWriter& writer) : dir("bvr-reader")
    {
        writer.save(dir.file("take.bvr"));
        opened = parser.open(dir.fileUtf8("take.bvr"));
        // Set after open(), which reads the metadata; packets are handed out later, by
        // readNextPacket().
        parser.delegate = &recorder;
    }
    // Reads packets until one fails; returns how many succeeded.
    int readAll()
    {
        int n = 0;
        while (parser.readNextPacket())
            ++n;
        return n;
    }
    // Declared before the parser and therefore destroyed after it: the directory object outlives
    // the reader of the file inside it.
    testsupport::TempDir dir;
    ntk::BvrParser parser;
    Recorder recorder;
    bool opened = false;
};

// The decoded values, or none when the input does not hold `count` of them.
std::vector<uint16_t> decode(const std::vector<uint8_t>& bytes, size_t count)
{
    // Starts with leftovers on purpose. A refused input has to empty the vector, not just return
    // false, and the check below would fail if the 1, 2, 3 survived.
    std::vector<uint16_t> values{1, 2, 3};
    const bool whole = marv::decodeCompressedDepth(bytes.data(), bytes.size(), count, values);
    EXPECT_EQ(whole, !values.empty());
    return values;
}

TEST(DepthCodec, DecodesAbsoluteValuesStepsAndRuns)
{
    BitWriter w;
    // A code of 0111 is followed by the value itself in 11 bits, most significant first. The later
    // codes are relative to the value before them.
    w.put(0b0111, 4); // absolute: 011 + 11111111 = 1023
    w.put(0b011, 3);
    w.put(0xFF, 8);
    w.put(0b11, 2);    // + 1
    // A run repeats the previous value 5 to 36 times: the five bits after 010 hold the length less
    // 5. Here 0 + 5 gives five more copies of 1024, so seven values exist after this code.
    w.put(0b010, 3);   // run of 0 + 5
    w.put(0, 5);
    w.put(0b01100, 5); // - 2
    w.put(0b10, 2);    // - 1
    w.put(0b00, 2);    // repeat
    w.put(0b01101, 5); // + 2
    const std::vector<uint16_t> values = decode(w.bytes(), 11);
    const std::vector<uint16_t> expected{1023, 1024, 1024, 1024, 1024, 1024, 1024, 1022, 1021, 1021, 1023};
    EXPECT_EQ(values, expected);
    // The codes above take 39 bits and give 11 values. The single padding bit left in the fifth
    // byte is no complete code, so a twelfth value cannot be read. Two or more padding bits would
    // be taken for a "repeat", so changing the codes can change this result.
    EXPECT_TRUE(decode(w.bytes(), 12).empty()) << "an image whose last value is beyond the input is refused whole";
}

TEST(DepthCodec, CutsARunAtTheValuesStillMissingAndWrapsAtSixteenBits)
{
    BitWriter w;
    // The value before the first one counts as 0, so a step can open an image without an absolute
    // value.
    w.put(0b10, 2);   // 0 - 1 wraps to 65535
    w.put(0b010, 3);  // a run of 31 + 5 = 36, cut to the 2 values left
    w.put(31, 5);
    w.put(0b11, 2);   // never reached
    EXPECT_EQ(decode(w.bytes(), 3), (std::vector<uint16_t>{65535, 65535, 65535}));
    // No input for four values is a failure too, not an image of zeros.
    EXPECT_TRUE(decode({}, 4).empty());
}

// Each case stores one shift in a two-pixel frame and compares the converted depth. NaN stands for
// a chunk that is left out of the packet; a missing a or e makes the depth 0, while a missing
// recorded offset falls back to e.
TEST(RecordingReader, ConvertsShiftsOfBothDepthPacketsToMillimetres)
{
    struct Case
    {
        const char* name;
        float a;
        double e;
        float recordedOffset; // chunk 8
        uint16_t shift;
        uint16_t expected;
    };
    const Case cases[] = {
        {"shift 1000", 7.5f, 0.0, NAN, 1000, 3547},
        {"shift 1", 7.5f, 0.0, NAN, 1, 327},
        {"without chunk 2", std::nanf(""), 0.0, NAN, 1000, 0},
        {"without chunk 5", 7.5f, std::nan(""), NAN, 1000, 0},
        // The recorder's own offset, when stored, is the one its depth was converted with.
        {"offset of chunk 8", 7.5f, 3.0, 10.f, 1000, 3557},
        {"offset of chunk 5 only", 7.5f, 3.0, NAN, 1000, 3550},
        // Shifts that carry no depth, and one whose depth would lie behind the camera, stay empty
        // instead of becoming phantom distances.
        {"no shift measured", 7.5f, 0.0, NAN, 0, 0},
        {"the sensor's invalid shift", 7.5f, 0.0, NAN, 2047, 0},
        {"behind the camera", 7.5f, 0.0, NAN, 1500, 0},
    };
    for (const Case& c : cases) {
        BvrRecordingWriter writer;
        writer.writeMetadata(BvrCameraRecord(), absentCamera(), false);
        BvrDepthPacket packet;
        packet.width = 2;
        packet.height = 1;
        packet.a = c.a;
        packet.e = c.e;
        packet.recordedOffset = c.recordedOffset;
        packet.shifts = {c.shift, c.shift};
        writer.writeDepthPacket(packet);
        writer.writeEnd();
        OpenedRecording r(writer);
        ASSERT_TRUE(r.opened) << c.name;
        EXPECT_EQ(r.readAll(), 1) << c.name;
        ASSERT_EQ(r.recorder.depth.size(), 1u) << c.name;
        // Both pixels are compared, so a conversion that stops after the first value is noticed.
        EXPECT_EQ(r.recorder.depth[0].values, std::vector<uint16_t>(2, c.expected)) << c.name;
    }

    // The older packet's fixed disparity model.
    BvrRecordingWriter writer;
    writer.writeMetadata(BvrCameraRecord(), absentCamera(), false);
    // The same shift of 1000 gives 2225 here and 3547 above: this packet goes through its own
    // model and does not share the parameters of the newer one.
    writer.writeLegacyDepth(1, 1, 0.5, 1, {1000});
    OpenedRecording r(writer);
    ASSERT_TRUE(r.parser.readNextPacket());
    ASSERT_EQ(r.recorder.depth.size(), 1u);
    EXPECT_EQ(r.recorder.depth[0].values, std::vector<uint16_t>{2225});
    EXPECT_DOUBLE_EQ(r.recorder.depth[0].timestamp, 0.5);

    BvrRecordingWriter invalid;
    invalid.writeMetadata(BvrCameraRecord(), absentCamera(), false);
    // The two shifts without a measurement, 0 and 2047, have to become 0 in this model as well.
    invalid.writeLegacyDepth(2, 1, 0.5, 1, {0, 2047});
    OpenedRecording ri(invalid);
    ASSERT_TRUE(ri.parser.readNextPacket());
    ASSERT_EQ(ri.recorder.depth.size(), 1u);
    EXPECT_EQ(ri.recorder.depth[0].values, (std::vector<uint16_t>{0, 0}));
}

// The metadata of the sensor SDK's recorder: version, depth-sensor record (24) and colour-capture
// record (19, whose size counts every byte), without camera records 4 and 5.
TEST(RecordingReader, TakesTheDepthCameraOfTheDepthSensorRecord)
{
    // Builds one tagged record: four bytes of tag, four bytes of payload length, then the payload.
    // The length leaves out the eight bytes before it, so a 4-byte payload becomes a 12-byte
    // record.
    auto record = [](uint32_t tag, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> out(8 + payload.size());
        const uint32_t length = uint32_t(payload.size());
        std::memcpy(out.data(), &tag, 4);
        std::memcpy(out.data() + 4, &length, 4);
        std::memcpy(out.data() + 8, payload.data(), payload.size());
        return out;
    };
    // Lays out width, height, fx, fy, cx and cy at four bytes each, 24 bytes in all, and leaves
    // the other 20 of the 44 bytes zero. One focal length serves both axes.
    auto intrinsics = [](int32_t w, int32_t h, float fx, float cx, float cy) {
        std::vector<uint8_t> out(44, 0);
        const float values[4] = {fx, fx, cx, cy};
        std::memcpy(out.data(), &w, 4);
        std::memcpy(out.data() + 4, &h, 4);
        std::memcpy(out.data() + 8, values, sizeof(values));
        return out;
    };
    // Nests five records in the payload of packet 24. Record 1 carries the sensor type, 2, which
    // the test expects back in the metadata, and record 4 carries the intrinsics; the rest are
    // zero-filled but must be stepped over by their lengths.
    auto sensorInfo = [&](int32_t w, int32_t h, float fx) {
        std::vector<uint8_t> out;
        const int32_t code = 2;
        for (const auto& r : {record(1, std::vector<uint8_t>((const uint8_t*)&code, (const uint8_t*)&code + 4)),
                              record(2, std::vector<uint8_t>(28, 0)), record(3, std::vector<uint8_t>(4, 0)),
                              record(4, intrinsics(w, h, fx, 160, 120)), record(5, std::vector<uint8_t>(12, 0))})
            out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    // Assembles the whole recording, varying only the intrinsics in packet 24. The depth frame has
    // a different size and camera, 4 x 3 with a focal length of 3.5, so the calibration shows
    // which of the two sources was used.
    auto sdkFile = [&](int32_t w, int32_t h, float fx) {
        BvrRecordingWriter writer;
        writer.writePacket(1, {});
        writer.writePacket(3, {4, 0, 0, 0, 0, 0, 0, 0});
        writer.writePacket(24, sensorInfo(w, h, fx));
        // With the size counting every byte, the end packet follows straight after these 108
        // bytes. Skipping four more, as for the block that writeMetadata can add, would miss it.
        writer.writePacket(19, std::vector<uint8_t>(108, 0));
        writer.writePacket(2, {});
        BvrDepthPacket packet;
        packet.width = 4;
        packet.height = 3;
        packet.fx = packet.fy = 3.5f;
        packet.cx = 2;
        packet.cy = 1.5f;
        packet.shifts.assign(12, 900);
        writer.writeDepthPacket(packet);
        writer.writeEnd();
        return writer;
    };

    // Usable intrinsics in the record: they are the depth camera.
    OpenedRecording r(sdkFile(320, 240, 285));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.parser.metadata().depth.sensorType, 2);
    EXPECT_FALSE(r.parser.hasColor());
    // Called before any packet has been read. It must leave the read position alone, since
    // readAll() below still expects the one depth frame.
    auto calibration = r.parser.buildCalibration();
    EXPECT_EQ(calibration->depth_size, cv::Size(320, 240));
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(0, 0), 285.0);
    // The SDK's principal point (pixel centres at +0.5) in the toolkit's (centres at whole numbers).
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(0, 2), 159.5);
    EXPECT_EQ(r.readAll(), 1) << "the metadata was left where the first frame starts";

    // Placeholder intrinsics (no size): the first depth frame's camera.
    OpenedRecording placeholder(sdkFile(0, 0, 4000));
    ASSERT_TRUE(placeholder.opened);
    calibration = placeholder.parser.buildCalibration();
    EXPECT_EQ(calibration->depth_size, cv::Size(4, 3));
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(1, 1), 3.5);
    // The same half-pixel shift applies to the camera of a frame: 1.5 - 0.5 = 1.0.
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(1, 2), 1.0);
    EXPECT_FLOAT_EQ(calibration->raw_depth_unit_in_meters, 0.0002f);
    ASSERT_EQ(placeholder.readAll(), 1);
    // 8933 steps of 0.2 mm are 1786.6 mm. The finer unit goes together with
    // raw_depth_unit_in_meters: changing one without the other would scale the depth wrongly.
    EXPECT_EQ(placeholder.recorder.depth[0].values, std::vector<uint16_t>(12, 8933)) << "shifts in fifths of a millimetre";

    // A depth camera record (4) keeps precedence over the depth-sensor record.
    BvrRecordingWriter both;
    both.writePacket(1, {});
    both.writePacket(24, sensorInfo(320, 240, 285));
    // All zeros, so this record describes a camera of size 0 x 0. Seeing that size in the
    // calibration, and not 320 x 240, shows that record 4 won although the other one is filled in
    // and comes first.
    both.writePacket(4, std::vector<uint8_t>(118, 0));
    both.writePacket(2, {});
    both.writeEnd();
    OpenedRecording rb(both);
    ASSERT_TRUE(rb.opened);
    EXPECT_EQ(rb.parser.buildCalibration()->depth_size, cv::Size(0, 0));
}

TEST(RecordingReader, ReadsMetadataAndBuildsTheCalibration)
{
    {
        // Only begin, version and end: both cameras keep their defaults.
        BvrRecordingWriter writer;
        writer.writePacket(1, {});
        // The version bytes hold an arbitrary value, 7 in each, and the file must still open.
        writer.writePacket(3, std::vector<uint8_t>(8, 7));
        writer.writePacket(2, {});
        OpenedRecording r(writer);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.parser.metadata().depth.sensorType, -1);
        EXPECT_EQ(r.parser.metadata().color.width, -1);
        EXPECT_FALSE(r.parser.hasColor());
    }
    BvrCameraRecord depth;
    depth.width = 320;
    depth.height = 240;
    depth.fx = 285;
    depth.registeredToRgb = true;
    // Stream type 1 marks depth that is stored as distances, not shifts, so shiftDepth is expected
    // to be false below and the raw unit to be one millimetre.
    depth.depthStreamType = 1;
    BvrCameraRecord color;
    color.fx = color.fy = 570;
    color.cx = 320;
    color.cy = 240;
    BvrRecordingWriter writer;
    writer.writeMetadata(depth, color, true, 10);
    writer.writeEnd();
    OpenedRecording r(writer);
    ASSERT_TRUE(r.opened) << "the id-19 block is skipped as its size plus 4 bytes";
    EXPECT_TRUE(r.parser.hasColor());
    EXPECT_FALSE(r.parser.metadata().shiftDepth);
    // Also shows that the skipped block ended in the right place: if the position were off, the
    // parser would be reading from the middle of a packet.
    EXPECT_FALSE(r.parser.readNextPacket()) << "the end packet follows the metadata";

    const auto calibration = r.parser.buildCalibration();
    EXPECT_EQ(calibration->depth_size, cv::Size(320, 240));
    EXPECT_EQ(calibration->rgb_size, cv::Size(640, 480));
    // Registered depth: the colour intrinsics over the width ratio 2.
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(0, 0), 285.0);
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(1, 1), 285.0);
    EXPECT_DOUBLE_EQ(calibration->depth_intrinsics.at<double>(0, 2), 160.0);
    EXPECT_DOUBLE_EQ(calibration->rgb_intrinsics.at<double>(0, 0), 570.0);
    EXPECT_FLOAT_EQ(calibration->raw_depth_unit_in_meters, 0.001f);
    EXPECT_TRUE(calibration->zero_depth_distortion && calibration->zero_rgb_distortion);
    EXPECT_TRUE(calibration->depth_pose && calibration->rgb_pose);

    // Without metadata begin, nothing opens.
    BvrRecordingWriter wrong;
    wrong.writePacket(2, {});
    // Created before the recording because the message is logged by open(), inside the constructor
    // of OpenedRecording.
    testsupport::LogCapture log;
    OpenedRecording bad(wrong);
    EXPECT_FALSE(bad.opened);
    EXPECT_NE(log.text().find("ERROR: Metadata expected at beginning of file."), std::string::npos);
}

TEST(RecordingReader, EveryPacketResumesAtItsDeclaredEnd)
{
    BvrRecordingWriter writer;
    BvrCameraRecord depth;
    // Depth stored as distances, so the values written below must come back unchanged, from the
    // older packet and from the newer one.
    depth.depthStreamType = 1;
    writer.writeMetadata(depth, BvrCameraRecord());
    // Raw depth, raw colour, a colour codec nobody reads, an unknown packet, a chunk after the
    // depth chunk, then motion: each must leave the next header in place.
    writer.writeLegacyDepth(2, 1, 0.1, 0, {1500, 1600});
    writer.writeColor(1, 1, 0.1, 0, {10, 20, 30});
    writer.writeColor(1, 1, 0.2, 9, {1, 2, 3});
    writer.writePacket(77, std::vector<uint8_t>(13, 0x5A));
    BvrDepthPacket packet;
    packet.width = 1;
    packet.height = 1;
    packet.shifts = {700};
    packet.timestamp = 0.3;
    // Puts the timestamp behind the depth data. A reader that stopped at the depth chunk would
    // deliver the frame without its time of 0.3.
    packet.chunksAfterDepth = true;
    writer.writeDepthPacket(packet);
    ntk::SensorMotion motion;
    // Distinct values at indices other than 0, so a field read from a shifted offset gives a
    // visible difference and not another zero.
    motion.attitude[4] = 1.f;
    motion.gravity[1] = -9.81;
    motion.magneticFieldAccuracy = 3;
    motion.magneticField[2] = 42.0;
    motion.timestamp = 0.35;
    writer.writeMotion(motion);
    writer.writeEnd();

    OpenedRecording r(writer);
    ASSERT_TRUE(r.opened);
    // Counts packets read, not frames delivered: the unreadable colour codec and the unknown
    // packet 77 succeed without a callback, so six packets lead to two depth frames, one colour
    // frame and one motion event.
    EXPECT_EQ(r.readAll(), 6);
    ASSERT_EQ(r.recorder.depth.size(), 2u);
    EXPECT_EQ(r.recorder.depth[0].values, (std::vector<uint16_t>{1500, 1600})) << "raw depth is not converted";
    EXPECT_EQ(r.recorder.depth[1].values, std::vector<uint16_t>{700});
    EXPECT_DOUBLE_EQ(r.recorder.depth[1].timestamp, 0.3) << "chunks after the depth chunk are read";
    ASSERT_EQ(r.recorder.color.size(), 1u) << "the unreadable colour frame is passed over";
    EXPECT_EQ(r.recorder.color[0].pixels, (std::vector<uint8_t>{10, 20, 30}));
    ASSERT_EQ(r.recorder.motion.size(), 1u);
    const ntk::SensorMotion& m = r.recorder.motion[0];
    EXPECT_FLOAT_EQ(m.attitude[4], 1.f);
    EXPECT_DOUBLE_EQ(m.gravity[1], -9.81);
    EXPECT_EQ(m.magneticFieldAccuracy, 3);
    EXPECT_DOUBLE_EQ(m.magneticField[2], 42.0);
    EXPECT_DOUBLE_EQ(m.timestamp, 0.35);

    // Rewinding replays from the first packet after the metadata.
    ASSERT_TRUE(r.parser.rewind());
    ASSERT_TRUE(r.parser.readNextPacket());
    // The recorder keeps what it got before the rewind, so the replayed frame is its third; the
    // time 0.1 identifies it as the first depth frame again.
    EXPECT_EQ(r.recorder.depth.size(), 3u);
    EXPECT_DOUBLE_EQ(r.recorder.depth[2].timestamp, 0.1);
}

// Sizes that cannot be right are read errors with the step's line, before any allocation.
TEST(RecordingReader, RefusesImpossibleSizes)
{
    // The 18-byte header that starts the payload of packets 11 and 13: width, height, nine bytes
    // left zero here, and the codec in the last byte.
    auto frameHeader = [](int32_t w, int32_t h, uint8_t codec) {
        std::vector<uint8_t> out(18, 0);
        std::memcpy(out.data(), &w, 4);
        std::memcpy(out.data() + 4, &h, 4);
        out[17] = codec;
        return out;
    };
    struct Case
    {
        const char* name;
        int32_t id;
        std::vector<uint8_t> payload;
        // The marker has to differ from the sizes under test, which is why the negative size case
        // uses -5.
        int32_t declaredSize; // -2: the payload's size
        const char* error;
    };
    std::vector<uint8_t> bigRaw = frameHeader(100, 100, 0);
    // 20000 bytes would be needed and 100 are there. The size itself is plausible, so it takes a
    // comparison with the payload to refuse it.
    bigRaw.resize(bigRaw.size() + 100); // far fewer than 100 x 100 x 2 bytes
    const Case cases[] = {
        {"negative packet size", 11, {}, -5, "Could not read identifier and size."},
        {"packet past the end", 13, std::vector<uint8_t>(20, 0), 4000, "Could not read identifier and size."},
        {"negative width", 11, frameHeader(-4, 2, 0), -2, "Could not read depth frame header."},
        {"height beyond the cap", 13, frameHeader(4, 1 << 20, 2), -2, "Could not read rgb frame header."},
        {"raw depth larger than the payload", 11, bigRaw, -2, "Could not read depth frame header."},
        {"raw colour larger than the payload", 13, frameHeader(50, 50, 0), -2, "Could not read rgb frame header."},
        {"packed depth larger than the payload", 11, frameHeader(8000, 8000, 1), -2,
         "Could not read depth frame header."},
        {"motion shorter than its record", 10, std::vector<uint8_t>(40, 0), -2, "Could not read motion event."},
        {"depth packet without a size", 20, std::vector<uint8_t>(16, 0), -2, "Could not read depth data."},
    };
    for (const Case& c : cases) {
        BvrRecordingWriter writer;
        writer.writeMetadata(BvrCameraRecord(), absentCamera(), false);
        writer.writePacket(c.id, c.payload);
        // The declared size sits in the four bytes right before the payload, found by counting
        // back from the end of the file. This works only while the packet is the last one, so it
        // must come before writeEnd().
        if (c.declaredSize != -2)
            std::memcpy(writer.bytes().data() + writer.bytes().size() - c.payload.size() - 4, &c.declaredSize, 4);
        writer.writeEnd();
        testsupport::LogCapture log;
        OpenedRecording r(writer);
        ASSERT_TRUE(r.opened) << c.name;
        EXPECT_FALSE(r.parser.readNextPacket()) << c.name;
        // The messages are compared word for word, and each names the step that failed. A case
        // refused by a different check than intended therefore fails here.
        EXPECT_NE(log.text().find(std::string("ERROR: ") + c.error), std::string::npos) << c.name << ": " << log.text();
        EXPECT_TRUE(r.recorder.depth.empty() && r.recorder.color.empty()) << c.name;
    }
}

// A depth frame whose codes cannot hold, or do not reach, every value its size declares lost
// part of its depth: refused with the step's line, before anything is sized for a size the
// payload cannot hold, and never completed with zeros (by our reader or the SDK's).
TEST(RecordingReader, RefusesDepthFramesWithoutTheirWholeImage)
{
    const std::vector<uint8_t> oneValue = {0x77, 0x08}; // 0111 + 900, then a lone 0 bit
    // Codec 1 is the packed form, so the codes that follow the header are in the same format as in
    // packet 20.
    auto legacyPacked = [](int32_t w, int32_t h, const std::vector<uint8_t>& codes) {
        std::vector<uint8_t> out(18, 0);
        std::memcpy(out.data(), &w, 4);
        std::memcpy(out.data() + 4, &h, 4);
        out[17] = 1;
        out.insert(out.end(), codes.begin(), codes.end());
        return out;
    };
    struct Case
    {
        const char* name;
        int32_t width, height;
        std::vector<uint8_t> codes;
        bool legacy; // packet 11 instead of 20
    };
    const Case cases[] = {
        {"the largest frame in three bytes", 8192, 8192, {0x5F, 0x5F, 0x5F}, false},
        {"codes of one value for twelve", 4, 3, oneValue, false},
        {"no codes at all", 4, 3, {}, false},
        {"older packet, codes of one value for twelve", 4, 3, oneValue, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BvrRecordingWriter writer;
        writer.writeMetadata(BvrCameraRecord(), absentCamera(), false);
        if (c.legacy) {
            writer.writePacket(11, legacyPacked(c.width, c.height, c.codes));
        } else {
            BvrDepthPacket packet;
            packet.width = c.width;
            packet.height = c.height;
            packet.fx = packet.fy = 3.5f;
            packet.cx = 2;
            packet.cy = 1.5f;
            packet.packedDepth = c.codes;
            writer.writeDepthPacket(packet);
        }
        writer.writeEnd();
        testsupport::LogCapture log;
        OpenedRecording r(writer);
        ASSERT_TRUE(r.opened);
        EXPECT_FALSE(r.parser.readNextPacket());
        // Both packets report this step for missing values, so the older one is expected to log
        // the same line as the newer one.
        EXPECT_NE(log.text().find("ERROR: Could not read depth data."), std::string::npos) << log.text();
        EXPECT_TRUE(r.recorder.depth.empty());
    }

    // Whole frames read, also one whose last run ends it exactly.
    BvrRecordingWriter writer;
    writer.writeMetadata(BvrCameraRecord(), absentCamera(), false);
    BvrDepthPacket packet;
    packet.width = 9;
    packet.height = 8;
    // 1 + 36 + 35 = 72 values, exactly 9 x 8. The last zero bit is padding, which must not count
    // as an error once the image is complete.
    packet.packedDepth = {0x77, 0x08, 0xBE, 0xBC}; // 900, then runs of 36 and 35 copies
    writer.writeDepthPacket(packet);
    writer.writeLegacyDepth(4, 3, 0.5, 1, std::vector<uint16_t>(12, 900));
    writer.writeEnd();
    OpenedRecording r(writer);
    ASSERT_EQ(r.readAll(), 2);
    ASSERT_EQ(r.recorder.depth.size(), 2u);
    EXPECT_EQ(r.recorder.depth[0].values.size(), 72u);
    // The exact depth is not the point here. The first and the last value must agree and be other
    // than 0, which rules out an end filled up with zeros.
    EXPECT_EQ(r.recorder.depth[0].values[0], r.recorder.depth[0].values[71]);
    EXPECT_NE(r.recorder.depth[0].values[0], 0);
    EXPECT_EQ(r.recorder.depth[1].values, std::vector<uint16_t>(12, r.recorder.depth[1].values[0]));
}

TEST(RecordingReader, PassesOverAJpegOfAnotherSizeThanItsHeader)
{
    struct Case
    {
        const char* name;
        int32_t width, height; // written over the last packet's header; its JPEG stays 2 x 2
        bool garbage;          // the JPEG's bytes replaced by zeros
    };
    const Case cases[] = {
        {"a wider header", 4, 2, false},
        {"a header far larger than the picture", 8192, 8192, false},
        {"bytes that are no JPEG", 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BvrRecordingWriter writer;
        writer.writeMetadata(BvrCameraRecord(), BvrCameraRecord());
        // Codec 2 stores the picture as a JPEG. The three frames have different grey levels, so
        // the check below can tell which of them were delivered.
        writer.writeColor(2, 2, 0.0, 2, std::vector<uint8_t>(12, 200));
        writer.writeColor(2, 2, 0.1, 2, std::vector<uint8_t>(12, 50));
        writer.writeColor(2, 2, 0.2, 2, std::vector<uint8_t>(12, 90));
        std::vector<uint8_t>& bytes = writer.bytes();
        size_t pos = bytes.size();
        // Runs through the whole buffer without stopping at a hit: every later match replaces pos,
        // so it ends at the marker of the last packet. Writing the end packet before this loop
        // would put pos on that packet instead.
        for (size_t i = 0; i + 8 <= bytes.size(); ++i)
            if (std::memcmp(bytes.data() + i, "borvanel", 8) == 0)
                pos = i;
        // The marker takes 8 bytes, the identifier and the size 4 each, so the payload starts at
        // pos + 16 with the width, followed by the height at pos + 20. After the 18 bytes of frame
        // header the JPEG starts at pos + 34.
        std::memcpy(bytes.data() + pos + 16, &c.width, 4);
        std::memcpy(bytes.data() + pos + 20, &c.height, 4);
        if (c.garbage)
            std::fill(bytes.begin() + long(pos) + 34, bytes.end(), uint8_t(0));
        writer.writeEnd();

        testsupport::LogCapture log;
        OpenedRecording r(writer);
        ASSERT_TRUE(r.opened);
        // The packet is read and passed over; nothing is sized for the header's claim.
        EXPECT_EQ(r.readAll(), 3);
        ASSERT_EQ(r.recorder.color.size(), 2u);
        // JPEG is lossy, so the grey level is compared with a tolerance of 3.
        EXPECT_NEAR(r.recorder.color[1].pixels[0], 50, 3);
        EXPECT_EQ(r.recorder.color[1].pixels.size(), 2u * 2 * 3);
        EXPECT_NE(log.text().find("Skipping frame."), std::string::npos) << log.text();
    }
}

// Fetches the image inside the callback, while the synchronizer still holds the frame that it
// announces. Matched and unmatched frames end up in the same list, in the order of delivery.
struct Listener : ntk::BvrFrameSynchronizerDelegate
{
    void onFrameReady(ntk::BvrFrameSynchronizer& s) override
    {
        ntk::RGBDImage image;
        matched.push_back(s.colorMatched());
        s.fillImage(image);
        images.push_back(image);
    }
    void onUnmatchedFrame(ntk::BvrFrameSynchronizer& s) override
    {
        ++unmatched;
        // Goes through the same path, so images and matched keep one entry per delivered frame and
        // their indices agree.
        onFrameReady(s);
    }
    std::vector<ntk::RGBDImage> images;
    std::vector<bool> matched;
    int unmatched = 0;
};

ntk::BvrDepthFrame depthAt(double t, uint16_t value)
{
    ntk::BvrDepthFrame f;
    f.width = 2;
    f.height = 1;
    f.values = {value, value};
    f.timestamp = t;
    return f;
}

// The three channels differ and are given as R, G, B: the tests can see a swapped order, and the
// red value serves as the number of the frame.
ntk::BvrColorFrame colorAt(double t, uint8_t red)
{
    ntk::BvrColorFrame f;
    f.width = 1;
    f.height = 1;
    f.pixels = {red, 0, 255};
    f.timestamp = t;
    return f;
}

TEST(RecordingFrameSynchronizer, PairsTheNearestColourWithinTenMilliseconds)
{
    struct Case
    {
        const char* name;
        std::vector<double> colorTimes; // after the depth frame at 1.0
        bool delivered;
        uint8_t red; // of the colour delivered
    };
    const Case cases[] = {
        {"0.005 s away pairs", {1.005}, true, 1},
        {"0.01 s away does not", {1.01}, false, 0},
        {"the nearer of two", {1.02, 0.996}, true, 2},
        {"ties keep the first", {1.004, 0.996}, true, 1},
    };
    for (const Case& c : cases) {
        ntk::BvrFrameSynchronizer sync;
        Listener listener;
        sync.listener = &listener;
        sync.waitForColor = true;
        sync.onDepthFrame(depthAt(1.0, 800));
        // Numbers the colours in order of arrival, so the red value of the image names the colour
        // that was paired: 2 in the third case means the one at 0.996.
        uint8_t red = 1;
        for (double t : c.colorTimes)
            sync.onColorFrame(colorAt(t, red++));
        ASSERT_EQ(listener.images.size(), c.delivered ? 1u : 0u) << c.name;
        if (!c.delivered)
            continue;
        const ntk::RGBDImage& image = listener.images[0];
        // The image carries the time in milliseconds: 1.0 s becomes 1000.
        EXPECT_EQ(image.info().timestamp, 1000) << c.name;
        ASSERT_EQ(image.rawRgb().type(), CV_8UC3) << c.name;
        // Stored as the plane's B, G, R.
        EXPECT_EQ(image.rawRgb().at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, c.red)) << c.name;
        EXPECT_EQ(image.rawDepth16bits().at<uint16_t>(0, 1), 800) << c.name;
    }
}

// A depth frame dropped for its time takes its colour partner with it: the next depth frame waits
// for its own colour instead of going out with the dropped one's.
TEST(RecordingFrameSynchronizer, ADroppedDepthFrameTakesItsColourWithIt)
{
    struct Case
    {
        const char* name;
        double droppedTime;
    };
    const Case cases[] = {{"the same time", 1.0}, {"an earlier time", 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::BvrFrameSynchronizer sync;
        Listener listener;
        sync.listener = &listener;
        sync.waitForColor = true;
        sync.onDepthFrame(depthAt(1.0, 800));
        sync.onColorFrame(colorAt(1.004, 1));
        // Its time does not advance past the 1.0 already delivered, so it goes no further. The
        // colour sent next lies 4 ms from it and would have been its partner.
        sync.onDepthFrame(depthAt(c.droppedTime, 850)); // dropped
        sync.onColorFrame(colorAt(c.droppedTime + 0.004, 2));
        // 1.03125 has an exact binary form, so the 1031.25 ms becomes 1031 below without depending
        // on rounding noise.
        sync.onDepthFrame(depthAt(1.03125, 900));
        EXPECT_EQ(listener.images.size(), 1u) << "the next frame waits for its colour";
        sync.onColorFrame(colorAt(1.03525, 3));
        ASSERT_EQ(listener.images.size(), 2u);
        EXPECT_EQ(listener.unmatched, 0);
        EXPECT_EQ(listener.images[1].info().timestamp, 1031);
        EXPECT_EQ(listener.images[1].rawDepth16bits().at<uint16_t>(0, 0), 900);
        ASSERT_FALSE(listener.images[1].rawRgb().empty());
        // Red 3 is the colour sent for this frame; 2 would be the one that belongs to the dropped
        // frame.
        EXPECT_EQ(listener.images[1].rawRgb().at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 3));
        EXPECT_EQ(sync.clock().droppedFrames(), 1);
    }
}

TEST(RecordingFrameSynchronizer, HandsOverAnUnmatchedDepthFrameWhenTheNextArrives)
{
    ntk::BvrFrameSynchronizer sync;
    Listener listener;
    sync.listener = &listener;
    sync.waitForColor = true;
    ntk::SensorMotion motion;
    motion.timestamp = 0.9;
    motion.gravity[2] = 1.0;
    // Sent before any depth frame and kept by the synchronizer: the image of the following depth
    // frame carries it in its info.
    sync.onMotionEvent(motion);
    sync.onDepthFrame(depthAt(1.0, 800));
    // The second frame pushes out the first. During the callback the image must still show the old
    // depth, 800, and afterwards the new frame is the one pending.
    sync.onDepthFrame(depthAt(1.033, 900));
    ASSERT_EQ(listener.unmatched, 1);
    ASSERT_EQ(listener.images.size(), 1u);
    EXPECT_FALSE(listener.matched[0]);
    EXPECT_TRUE(listener.images[0].rawRgb().empty());
    EXPECT_EQ(listener.images[0].rawDepth16bits().at<uint16_t>(0, 0), 800);
    EXPECT_DOUBLE_EQ(listener.images[0].info().sensorMotion.gravity[2], 1.0);
    EXPECT_TRUE(sync.depthPending());

    // Without colour to wait for, every depth frame is ready at once.
    ntk::BvrFrameSynchronizer depthOnly;
    Listener direct;
    depthOnly.listener = &direct;
    depthOnly.onDepthFrame(depthAt(2.0, 1));
    depthOnly.onDepthFrame(depthAt(2.033, 2));
    EXPECT_EQ(direct.images.size(), 2u);
    EXPECT_EQ(direct.unmatched, 0);
}

// Random bytes, and a valid recording cut at every length, never crash or read out of bounds.
TEST(RecordingReader, SurvivesRandomAndTruncatedFiles)
{
    BvrRecordingWriter writer;
    writer.writeMetadata(BvrCameraRecord(), BvrCameraRecord(), true, 6);
    BvrDepthPacket packet;
    packet.width = 4;
    packet.height = 3;
    packet.shifts.assign(12, 900);
    writer.writeDepthPacket(packet);
    writer.writeColor(2, 2, 0.004, 2, std::vector<uint8_t>(12, 128));
    writer.writeLegacyDepth(2, 2, 0.04, 1, {1, 2, 3, 4});
    writer.writeMotion(ntk::SensorMotion());
    writer.writeEnd();
    const std::vector<uint8_t> valid = writer.bytes();

    testsupport::TempDir dir("bvr-fuzz");
    const QString path = dir.file("fuzz.bvr");
    testsupport::LogCapture quiet;
    // Opens the bytes as a new recording and returns how many packets were read, 0 if the file
    // does not open. A damaged file may fail at any step; what must hold is that the calls return
    // and that delivered frames are complete.
    auto run = [&](const std::vector<uint8_t>& bytes) {
        BvrRecordingWriter w;
        w.bytes() = bytes;
        w.save(path);
        ntk::BvrParser parser;
        Recorder recorder;
        parser.delegate = &recorder;
        if (!parser.open(path.toStdString()))
            return 0;
        int packets = 0;
        // The limit guarantees an end to the loop, whatever the damaged bytes make the parser do.
        while (packets < 1000 && parser.readNextPacket())
            ++packets;
        // Runs on whatever metadata was accepted, damaged values included; the result does not
        // matter here.
        parser.buildCalibration();
        for (const ntk::BvrDepthFrame& f : recorder.depth)
            EXPECT_EQ(f.values.size(), size_t(f.width) * size_t(f.height));
        return packets;
    };
    // The uncut recording comes first: two depth packets, one colour and one motion make 4, the
    // upper bound for the cut files below.
    EXPECT_EQ(run(valid), 4);
    // Starts with an empty file and ends one byte short of the full one, so the cuts fall inside
    // headers, sizes and payloads as well as between packets.
    for (size_t cut = 0; cut < valid.size(); ++cut)
        EXPECT_LE(run(std::vector<uint8_t>(valid.begin(), valid.begin() + long(cut))), 4) << cut;

    // The fixed seed makes mt19937 give the same numbers in every run, so a failing round can be
    // repeated.
    std::mt19937 random(20);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = valid;
        const int flips = 1 + int(random() % 8);
        // Overwrites 1 to 8 bytes and leaves the rest intact, so much of the structure survives
        // and the parser gets further into the file than with the pure noise below.
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        run(bytes);
        // 0 to 399 bytes, so an empty file can occur here too.
        std::vector<uint8_t> noise(random() % 400);
        for (uint8_t& b : noise)
            b = uint8_t(random());
        run(noise);
    }
}

} // namespace
