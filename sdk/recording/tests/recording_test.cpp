// The recording file: the metadata block, packets written by the stream writer and read back, the
// reader's arrival rules, refusals, growing files and damaged input.

#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"
#include "kvtest/SyntheticImages.h"
#include "kvtest/SyntheticRecording.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRFileWriter.h"
#include "recording/BVRStreamWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Makes the directory but not the file. Tests in one process may use a name again: the earlier
// file is then written over.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    // Named for the process: CTest runs this program's cases side by side.
    const fs::path dir = fs::path(root ? root : "/tmp") / ("kv_recording-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return (dir / name).string();
}

// Reads the whole file. A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the file in place, so a reader that already has it open sees the new
// bytes. The stream is closed on return, so the content is complete before the next step reads it.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One packet without its 16-byte header; the payload size is the size of the vector.
struct Packet {
    int32_t id;
    std::vector<uint8_t> payload;
};

// The packets of a well-formed file, parsed independently of the reader.
std::vector<Packet> packetsOf(const std::vector<uint8_t>& bytes)
{
    std::vector<Packet> packets;
    size_t at = 0;
    // A header is the 8-byte marker, a 32-bit id and a 32-bit payload size. The size is taken as
    // it stands, so the bytes must be those of a finished recording.
    while (at + 16 <= bytes.size()) {
        EXPECT_EQ(std::memcmp(bytes.data() + at, "borvanel", 8), 0);
        int32_t id, size;
        std::memcpy(&id, bytes.data() + at + 8, 4);
        std::memcpy(&size, bytes.data() + at + 12, 4);
        at += 16;
        packets.push_back({id, std::vector<uint8_t>(bytes.begin() + long(at),
                                                    bytes.begin() + long(at + size))});
        at += size_t(size);
    }
    // The last payload must end exactly at the end of the file; stray bytes after it fail here.
    EXPECT_EQ(at, bytes.size());
    return packets;
}

// Encodes a correct header for whatever id and payload it is given. Tests that need a wrong header
// change the result afterwards.
std::vector<uint8_t> packetBytes(int32_t id, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(16);
    encodePacketHeader(id, int32_t(payload.size()), out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Opened and finished without a write in between, so the bytes are the metadata block and the
// end-of-file packet. Other tests cut or rebuild them.
std::vector<uint8_t> emptyRecording()
{
    const std::string path = scratchFile("empty.bvr");
    BVRStreamWriter writer;
    EXPECT_TRUE(writer.open(path, MetadataDepthSensorInfo::forRecording("unknown"), {}));
    writer.finish();
    return fileBytes(path);
}

std::shared_ptr<DepthFrameData> depthPayload(int width, int height, double timestamp)
{
    auto payload = std::make_shared<DepthFrameData>();
    // The same intrinsics and time go into the recorded and the current fields, so a test can
    // compare either of them.
    const KV::Intrinsics in(width, height, 500, 500, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    payload->metadata.recordedIntrinsics = in;
    payload->metadata.intrinsics = in;
    payload->metadata.recordedTimestamp = timestamp;
    payload->metadata.timestamp = timestamp;
    payload->millimeterImage.allocate(width, height);
    payload->shiftImage.allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The value depends on both x and y, so a swapped or shifted row shows: (0, 0) gives
            // 500 and (63, 47) gives 500 + 63 + 141 = 704.
            payload->millimeterImage.row(y)[x] = float(500 + x + 3 * y);
            payload->shiftImage.row(y)[x] = float(x);
        }
    payload->hasStoredMillimeterImage = true;
    return payload;
}

std::shared_ptr<InfraredFrameData> infraredPayload(int width, int height, double timestamp,
                                                   uint8_t timingKind, double exposure)
{
    auto payload = std::make_shared<InfraredFrameData>();
    InfraredFrameData& frame = *payload;
    frame.metadata.setIntrinsics(KV::Intrinsics(width, height, 570, 570, 320, 240, 0, 0, 0, 0, 0));
    frame.metadata.timestamp = timestamp;
    // Together these two decide how the exposure counts towards the arrival time. Kind 0 with a
    // NAN exposure adds nothing, kind 1 adds half the exposure.
    frame.metadata.timingKind = timingKind;
    frame.metadata.exposureDuration = exposure;
    setInfraredShiftModel(frame.metadata, ShiftModel{6.5f, 90.f, 0.078f});
    setInfraredSyncId(frame.metadata, 17);
    frame.image.allocate(width, height, 2);
    // Sixteen-bit samples that wrap: pixel 9362 holds 65534 and pixel 9363 holds 65541 - 65536 =
    // 5. Large images therefore use the whole range. memcpy is used because the buffer is
    // addressed in bytes.
    for (int i = 0; i < width * height; ++i) {
        const uint16_t v = uint16_t(i * 7);
        std::memcpy(frame.image.pixels.data() + 2 * i, &v, 2);
    }
    return payload;
}

std::shared_ptr<ColorFrameData> colorPayload(int width, int height, uint8_t kind, double time)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(width, height);
    // Flat luma and neutral chroma, so that encoding the frame changes its samples little.
    std::memset(payload->planes->luma.pixels.data(), 90, payload->planes->luma.pixels.size());
    std::memset(payload->planes->chroma.pixels.data(), 128, payload->planes->chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(width, height, 100, 100, width / 2.0f, height / 2.0f, 0, 0, 0,
                                  0, 0);
    m.cameraKind = kind;
    m.timestamp = time;
    // The delay lookup of the session test answers for this model number, so the two must stay the
    // same.
    m.deviceModelIndex = 10;
    payload->setMetadata(m);
    return payload;
}

// The three axes get x, -x and 2x, so mixed-up axes show. NAN as the second argument of
// setTimestamp leaves the clock offset unset, and the reader then supplies one for device code 0.
ImuEventValues imu(double x, double time, int32_t code)
{
    ImuEventValues e;
    e.x = x;
    e.y = -x;
    e.z = 2 * x;
    e.deviceCode = code;
    e.setTimestamp(time, NAN);
    return e;
}

// Reads every packet; stops at the end of file, a failure or after `limit` packets.
std::vector<RecordedEvent> readAll(BVRFileReader& reader, int limit = 100000)
{
    std::vector<RecordedEvent> events;
    RecordedEvent event;
    while (int(events.size()) < limit && reader.readNextPacket(event)) {
        // The end-of-file event is kept as the last element, so a result without it means that a
        // read failed or the limit was reached.
        events.push_back(event);
        if (event.kind == RecordedEndOfFile)
            break;
    }
    return events;
}

} // namespace

TEST(RecordingFile, EmptyRecordingIsTheMetadataBlockAndEndOfFile)
{
    const std::vector<Packet> packets = packetsOf(emptyRecording());
    // Each pair is a packet id and its payload size. Packet 1 opens the metadata block and packet
    // 2 closes it, both without payload; 3 is the version, 24 the depth sensor record, 19 the
    // colour record and 6 the end of the file.
    const std::vector<std::pair<int32_t, size_t>> expected = {
        {1, 0}, {3, 8}, {24, 280}, {19, 108}, {2, 0}, {6, 0}};
    ASSERT_EQ(packets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(packets[i].id, expected[i].first) << i;
        EXPECT_EQ(packets[i].payload.size(), expected[i].second) << i;
    }
    // The version is a 64-bit integer that fills its whole payload.
    int64_t version;
    std::memcpy(&version, packets[1].payload.data(), 8);
    EXPECT_EQ(version, 4);
    const std::string text(packets[2].payload.begin(), packets[2].payload.end());
    EXPECT_NE(text.find("unknown"), std::string::npos);

    MetadataDepthSensorInfo info;
    // deserialize returns the number of bytes it consumed, so 280 means that the whole payload was
    // understood.
    ASSERT_EQ(info.deserialize(ByteBuffer::view(packets[2].payload.data(), 280), 0), 280u);
    EXPECT_EQ(info.sensorName, "unknown");
    EXPECT_EQ(info.firstSensorCode, 2);
    EXPECT_EQ(info.intrinsics.fx, 4000.f);
    EXPECT_EQ(info.extrinsics[0], 20.f);
    EXPECT_EQ(info.extrinsics[6], 1.f);
    // Slot -1 marks that no IMU extrinsics were given.
    EXPECT_EQ(info.imuExtrinsics.slot, -1);
}

TEST(RecordingFile, ColorCaptureRecordRoundTripsWithItsPermutedCoefficients)
{
    // Parameters 1 to 9 are all different, so any change of order on the way through the file can
    // be seen.
    MetadataColorCaptureInfo info;
    for (int i = 0; i < 9; ++i)
        info.first.parameters[i] = float(i + 1);
    info.first.width = 640;
    info.first.firstList = {0.5, 0.25};
    info.first.modelCode = 1;
    info.first.coefficients = {1, 2, 3, 4, 5};
    info.second.modelCode = 1;
    info.second.coefficients = {9};
    const std::vector<uint8_t> bytes = info.serialize();
    // The fixed part takes 108 bytes and each list element is an 8-byte double: 2 + 5 + 1 elements
    // make 64 more, 172 in all.
    ASSERT_EQ(bytes.size(), 108u + 8 * (2 + 5 + 1));
    float seventh;
    // Skips 8 bytes and six floats. The first four parameters, d1 and d2 fill these six, so the
    // seventh is d5, the ninth parameter in memory.
    std::memcpy(&seventh, bytes.data() + 8 + 6 * 4, 4);
    EXPECT_EQ(seventh, 9.f); // on file d1, d2, d5, d3, d4
    MetadataColorCaptureInfo back;
    ASSERT_TRUE(back.deserialize(bytes.data(), bytes.size()));
    // Reading must undo the order used on file, so the parameters come back as 1 to 9.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(back.first.parameters[i], float(i + 1));
    EXPECT_EQ(back.first.firstList, info.first.firstList);
    EXPECT_EQ(back.second.coefficients, info.second.coefficients);
    // Every shorter record announces a field beyond its end.
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(back.deserialize(bytes.data(), n)) << n;
}

TEST(RecordingFile, LoneColourFramesGoUnderTheSingleFrameIds)
{
    // Kinds 1, 2 and 7 go under id 29, which reads back as visible colour. The others listed go
    // under 21, the iOS colour id, and so do the values -1 and 255.
    const std::vector<std::pair<int, int32_t>> cases = {
        {0, 21}, {5, 21}, {1, 29}, {2, 29}, {7, 29}, {3, 21}, {4, 21}, {6, 21}, {8, 21},
        {-1, 21}, {255, 21}};
    for (const auto& [kind, id] : cases)
        EXPECT_EQ(colorPacketIdForKind(kind), id) << kind;
}

TEST(RecordingFile, ImuRecordWithoutOptionalTagsUsesTheDeviceTimestamp)
{
    ImuRateRecord record;
    record.event = imu(1.5, 10.0, 1);
    // Replaces the unset offset that imu() left with 0.25, so the corrected time becomes 10.0 -
    // 0.25 = 9.75.
    record.event.setTimestamp(10.0, 0.25);
    bv::MemoryBlockBuffer buffer;
    ASSERT_EQ(record.serialize(buffer), 140u);
    ImuRateRecord full;
    ASSERT_EQ(full.deserialize(buffer.block(), 0), 140u);
    EXPECT_DOUBLE_EQ(full.event.correctedTimestamp, 9.75);
    // Cut after tag 5 (five records: four doubles and the code).
    ImuRateRecord shortRecord;
    // A double takes 16 bytes with its tag and the code takes 12, so the first five records end at
    // 4 * 16 + 12 = 76. The 70-byte view below ends inside the code record instead.
    const ByteBuffer cut = ByteBuffer::view(buffer.block().data(), 4 * 16 + 12);
    ASSERT_EQ(shortRecord.deserialize(cut, 0), 76u);
    // The clock offset lies behind the cut, so the device time is used unchanged.
    EXPECT_EQ(shortRecord.event.correctedTimestamp, 10.0);
    // An optional value that is not in the record comes back as NaN, not as zero.
    EXPECT_TRUE(std::isnan(shortRecord.event.temperature));
    // A required record cut short fails it.
    EXPECT_EQ(shortRecord.deserialize(ByteBuffer::view(buffer.block().data(), 70), 0), 0u);
}

TEST(RecordingFile, SessionRoundTripsPacketByPacketWithArrivalTimes)
{
    const std::string path = scratchFile("session.bvr");
    auto depth = depthPayload(64, 48, 1.0);
    // The large frame has an unknown exposure. The small one after it has timing kind 1 with 0.02
    // s, so that both arrival rules for infrared are covered.
    const auto infrared = infraredPayload(640, 480, 1.5, 0, NAN);
    const auto startExposure = infraredPayload(4, 2, 1.6, 1, 0.02);
    {
        BVRStreamWriter writer;
        ASSERT_TRUE(writer.open(path, MetadataDepthSensorInfo::forRecording("sensor"), {}));
        writer.writeImuEvent(BVRPacketId::GyroRate, imu(0.5, 0.9, 0));
        writer.writeImuEvent(BVRPacketId::AccelRate, imu(9.8, 0.95, 1));
        FrameSyncRecord sync;
        sync.setHasDepth();
        sync.timestamp = 1.0;
        sync.syncId = 5;
        writer.writeFrameSync(sync);
        writer.writeDepthFrame(*depth);
        writer.writeInfraredFrame(*infrared);
        writer.writeInfraredFrame(*startExposure);
        // Kinds 255 and 0 become iOS colour and kind 1 visible colour. The sizes differ because
        // the arrival delay of iOS colour depends on the frame size.
        ASSERT_TRUE(writer.writeColorFrame(*colorPayload(1280, 720, 255, 2.0)));
        ASSERT_TRUE(writer.writeColorFrame(*colorPayload(640, 480, 0, 2.1)));
        ASSERT_TRUE(writer.writeColorFrame(*colorPayload(64, 48, 1, 2.2)));
        CameraPoseRecord pose;
        const float values[7] = {1, 2, 3, 0, 0, 0, 1};
        pose.set(3.0, values, 2, 0);
        writer.writeCameraPose(pose);
        writer.finish();
        EXPECT_FALSE(writer.failed());
    }
    const std::vector<Packet> packets = packetsOf(fileBytes(path));
    ASSERT_GE(packets.size(), 10u);
    // Five metadata packets take the indexes 0 to 4, then come gyroscope, accelerometer, sync and
    // depth, so the infrared frame is packet 9. Its 173-byte record is followed by 640 * 480 * 2 =
    // 614400 raw bytes.
    EXPECT_EQ(packets[9].payload.size(), 173u + 614400u); // the 640×480 infrared frame

    BVRFileReader reader;
    // A table of IMU delays by device model; the first iOS frame names model 10.
    reader.imuDelayLookup = [](int32_t model) { return model == 10 ? 0.012 : 0.0; };
    ASSERT_TRUE(reader.open(path));
    EXPECT_EQ(reader.metadata.depthSensorInfo.sensorName, "sensor");
    // Checked before any packet is read: the model number comes from an iOS frame far behind the
    // IMU packets, so open() has to find it ahead of them. The IMU times below depend on it.
    EXPECT_EQ(reader.metadata.deviceModelIndex, 10);
    EXPECT_EQ(reader.metadata.contentFlags, BVRContentSensorDepth | BVRContentSensorInfrared |
                                                BVRContentIOSColor | BVRContentSensorVisible);
    const std::vector<RecordedEvent> events = readAll(reader);
    // The order is that of the file. This reader computes arrival times but does not sort by them;
    // the infrared frame at 1.6 arrives at 1.64 and still keeps its place.
    const std::vector<int32_t> kinds = {
        RecordedGyroscope,    RecordedAccelerometer, RecordedFrameSync,     RecordedDepthFrame,
        RecordedInfraredFrame, RecordedInfraredFrame, RecordedIOSColorFrame, RecordedIOSColorFrame,
        RecordedVisibleFrame, RecordedCameraPose,    RecordedEndOfFile};
    ASSERT_EQ(events.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(events[i].kind, kinds[i]) << i;

    // IMU: device code 0 takes the model's delay as offset; other codes keep their own time.
    EXPECT_DOUBLE_EQ(events[0].timestamp, 0.9 - 0.012);
    // 0.9 less the model's delay of 0.012 gives 0.888, and an IMU sample arrives 0.002 s after its
    // time, at 0.890.
    EXPECT_DOUBLE_EQ(events[0].arrivalTime, 0.9 - 0.012 + 0.002);
    EXPECT_DOUBLE_EQ(events[1].timestamp, 0.95);
    auto accel = std::dynamic_pointer_cast<ImuEventPayload>(events[1].payload);
    ASSERT_TRUE(accel);
    EXPECT_EQ(accel->event.x, 9.8);
    EXPECT_EQ(accel->event.z, 19.6);
    EXPECT_EQ(int64_t{reader.lastFrameSync.syncId}, 5); // copied out of the packed record

    auto depthBack = std::dynamic_pointer_cast<DepthFramePayload>(events[3].payload);
    ASSERT_TRUE(depthBack);
    // The width has to be right before the rows are compared byte by byte.
    ASSERT_EQ(depthBack->frame->millimeterImage.width, 64);
    for (int y = 0; y < 48; ++y)
        ASSERT_EQ(std::memcmp(depthBack->frame->millimeterImage.row(y), depth->millimeterImage.row(y),
                              64 * 4), 0) << y;
    // A depth frame taken at 1.0 counts as arriving 0.03 s later.
    EXPECT_DOUBLE_EQ(events[3].arrivalTime, 1.03);

    auto irBack = std::dynamic_pointer_cast<InfraredFramePayload>(events[4].payload);
    ASSERT_TRUE(irBack);
    EXPECT_EQ(std::memcmp(irBack->frame->image.pixels.data(), infrared->image.pixels.data(),
                          640 * 480 * 2), 0);
    EXPECT_EQ(infraredSyncId(irBack->frame->metadata), 17);
    EXPECT_EQ(infraredShiftModel(irBack->frame->metadata).referencePlaneDistance, 90.f);
    // Timing kind 0 with an unknown exposure leaves just the fixed 0.03 s: 1.5 becomes 1.53.
    EXPECT_DOUBLE_EQ(events[4].arrivalTime, 1.53);
    // Half of the 0.02 s exposure plus 0.03 s. The sum is rounded to float and back, as the
    // reader's result is, because a plain double 0.04 would differ in the last digits.
    EXPECT_DOUBLE_EQ(events[5].arrivalTime, 1.6 + double(float(0.01 + 0.03)));

    // iOS colour: 1280×720 arrives after 0.01 s, other sizes after 0.036 s; kind 255 becomes 0.
    EXPECT_DOUBLE_EQ(events[6].arrivalTime, 2.01);
    // This frame is 640×480, so it takes the longer delay although it is iOS colour like the one
    // before.
    EXPECT_DOUBLE_EQ(events[7].arrivalTime, 2.1 + 0.036);
    auto ios = std::dynamic_pointer_cast<ColorFramePayload>(events[6].payload);
    ASSERT_TRUE(ios);
    EXPECT_EQ(ios->frame->metadata.cameraKind, 0);
    // Visible colour: NaN exposure counts 0.016 s, plus 0.02 s.
    EXPECT_DOUBLE_EQ(events[8].arrivalTime, 2.2 + double(float(0.036)));

    auto pose = std::dynamic_pointer_cast<CameraPosePayload>(events[9].payload);
    ASSERT_TRUE(pose);
    EXPECT_EQ(pose->pose.frameOfReference, 2);
    EXPECT_EQ(pose->pose.pose[2], 3.f);
}

TEST(RecordingFile, ReaderRefusesBadMetadataBlocks)
{
    const std::vector<uint8_t> good = emptyRecording();
    const std::vector<Packet> packets = packetsOf(good);
    // Puts the packets back together with fresh headers, so a changed payload length still gives a
    // well-formed file and only the content is wrong.
    auto build = [&](const std::vector<Packet>& list) {
        std::vector<uint8_t> out;
        for (const Packet& p : list) {
            const std::vector<uint8_t> bytes = packetBytes(p.id, p.payload);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    };
    // The version is the second packet of the block. Only its 8 bytes change, so a refusal can
    // come from nothing else.
    auto withVersion = [&](int64_t v) {
        std::vector<Packet> list = packets;
        std::memcpy(list[1].payload.data(), &v, 8);
        return build(list);
    };
    std::vector<Packet> noVersion = packets;
    noVersion.erase(noVersion.begin() + 1);
    // Drops packet 1, so the file begins with the version packet.
    std::vector<Packet> startsWithEnd(packets.begin() + 1, packets.end());
    std::vector<Packet> unknownInside = packets;
    // Placed between the version and the sensor record, where the reader must pass over it and
    // still find the rest of the block.
    unknownInside.insert(unknownInside.begin() + 2, Packet{17, {1, 2, 3}});
    std::vector<Packet> shortColorInfo = packets;
    // 100 of the 108 bytes are left, less than the fixed part of the record.
    shortColorInfo[3].payload.resize(100);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool opens;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"well formed", good, true, ""},
        {"unknown id skipped", build(unknownInside), true, ""},
        {"version 3", withVersion(3), false, ""},
        {"version 5", withVersion(5), false, ""},
        {"no version", build(noVersion), false, ""},
        {"first packet not 1", build(startsWithEnd), false, "Metadata expected at beginning of file."},
        {"short colour record", build(shortColorInfo), false,
         "Could not deserialize MetadataColorCaptureInfo."},
    };
    for (const Case& c : cases) {
        const std::string path = scratchFile("refusal.bvr");
        writeBytes(path, c.bytes);
        BVRFileReader reader;
        // Captured anew for each case, so a message can be matched only by the file that caused
        // it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.open(path), c.opens) << c.name;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    }
    BVRFileReader missing;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.open(scratchFile("does-not-exist.bvr")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open BVR file: "),
              std::string::npos);
}

TEST(RecordingFile, DamagedPacketsFailWithTheirTextAndSurplusIsSkipped)
{
    const std::vector<uint8_t> head = [] {
        std::vector<uint8_t> all = emptyRecording();
        // What remains is a complete metadata block, so a packet added behind it is the first one
        // that the reader meets after opening.
        all.resize(all.size() - 16); // without the end-of-file packet
        return all;
    }();
    // The record with four bytes more than it needs; the reader must use the size in the header to
    // find the next packet, not the size of the record.
    std::vector<uint8_t> syncPayload(sizeof(FrameSyncRecord) + 4, 0);
    FrameSyncRecord sync;
    sync.syncId = 9;
    std::memcpy(syncPayload.data(), &sync, sizeof(sync));
    std::vector<uint8_t> negativeSize = packetBytes(BVRPacketId::CameraPose, {});
    const int32_t minusOne = -1;
    // The payload size is the second 32-bit field of the header, at byte 12.
    std::memcpy(negativeSize.data() + 12, &minusOne, 4);
    std::vector<uint8_t> truncated = packetBytes(BVRPacketId::SensorDepthFrame, std::vector<uint8_t>(100, 1));
    // The header announces 100 bytes and 70 are left. The end-of-file packet added below brings
    // that to 86, which is still too few.
    truncated.resize(truncated.size() - 30);

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool reads;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"sync with surplus", packetBytes(BVRPacketId::FrameSync, syncPayload), true, ""},
        {"sync too short", packetBytes(BVRPacketId::FrameSync, std::vector<uint8_t>(12)), false,
         "Could not read frame sync data."},
        {"negative size", negativeSize, false, "Could not read camera pose data."},
        {"payload cut by end of file", truncated, false, "Could not read depth data."},
        {"undecodable colour", packetBytes(BVRPacketId::IOSColorFrame, std::vector<uint8_t>(40, 7)),
         false, "Could not deserialize the color image."},
        {"undecodable depth", packetBytes(BVRPacketId::SensorDepthFrame, std::vector<uint8_t>(40, 7)),
         false, "Could not deserialize the depth image."},
        {"undecodable multi-camera", packetBytes(BVRPacketId::MultiCameraColorFrame, std::vector<uint8_t>(40, 7)),
         false, "Could not deserialize the multi camera color image."},
        {"unknown id", packetBytes(7, {1, 2}), true, "Unknown BVR event identifier: '7'."},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = head;
        bytes.insert(bytes.end(), c.packet.begin(), c.packet.end());
        const std::vector<uint8_t> end = packetBytes(BVRPacketId::EndOfFile, {});
        bytes.insert(bytes.end(), end.begin(), end.end());
        const std::string path = scratchFile("damaged.bvr");
        writeBytes(path, bytes);
        BVRFileReader reader;
        ASSERT_TRUE(reader.open(path)) << c.name;
        RecordedEvent event;
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.readNextPacket(event), c.reads) << c.name;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
        // An unknown id counts as a successful read with a message in the log, so that a recording
        // with new packet kinds can still be read to its end.
        if (c.reads) {
            // The next packet is found where the declared size ends.
            ASSERT_TRUE(reader.readNextPacket(event)) << c.name;
            EXPECT_EQ(event.kind, RecordedEndOfFile) << c.name;
        } else {
            // After a failed read the event must not hold a payload, neither a partly decoded one
            // nor an older one.
            EXPECT_FALSE(event.payload) << c.name;
        }
    }
}

TEST(RecordingFile, GrowingFileReadsAPacketOnceItIsWhole)
{
    const std::string source = scratchFile("growing-source.bvr");
    {
        BVRStreamWriter writer;
        ASSERT_TRUE(writer.open(source, MetadataDepthSensorInfo::forRecording("unknown"), {}));
        writer.writeInfraredFrame(*infraredPayload(8, 6, 1.0, 0, NAN));
        writer.finish();
    }
    const std::vector<uint8_t> all = fileBytes(source);
    const std::vector<Packet> packets = packetsOf(all);
    // Five packet headers and the payloads of 8, 280 and 108 bytes: 80 + 396 = 476, where the
    // first recorded packet begins.
    const size_t metadataEnd = 16 * 5 + 8 + 280 + 108;
    const size_t cut = metadataEnd + 16 + 50; // inside the infrared payload

    const std::string path = scratchFile("growing.bvr");
    // The 20 bytes hold the first header and four bytes of the second.
    writeBytes(path, std::vector<uint8_t>(all.begin(), all.begin() + 20)); // mid metadata
    BVRFileReader reader;
    reader.growingFile = true;
    // In growing mode open() accepts a file whose metadata block is not complete yet; the reads
    // then fail until the rest has been written.
    ASSERT_TRUE(reader.open(path));
    RecordedEvent event;
    EXPECT_FALSE(reader.readNextPacket(event));
    writeBytes(path, std::vector<uint8_t>(all.begin(), all.begin() + long(cut)));
    EXPECT_FALSE(reader.readNextPacket(event));
    // The metadata has been read, but the packet that is not whole was given back: the position is
    // at its header again, so a later read can take it from the start.
    EXPECT_EQ(reader.tell(), int64_t(metadataEnd));
    // A second try must leave the position alone as well, or repeated polling would move past the
    // packet.
    EXPECT_FALSE(reader.readNextPacket(event));
    EXPECT_EQ(reader.tell(), int64_t(metadataEnd));
    writeBytes(path, all);
    // The same reader goes on without being opened again.
    ASSERT_TRUE(reader.readNextPacket(event));
    EXPECT_EQ(event.kind, RecordedInfraredFrame);
    ASSERT_TRUE(reader.readNextPacket(event));
    EXPECT_EQ(event.kind, RecordedEndOfFile);
}

TEST(RecordingFile, SkippingFilterReadsThroughWithoutPayloads)
{
    const std::string path = scratchFile("filtered.bvr");
    {
        BVRStreamWriter writer;
        ASSERT_TRUE(writer.open(path, MetadataDepthSensorInfo::forRecording("unknown"), {}));
        for (int i = 0; i < 3; ++i)
            writer.writeImuEvent(BVRPacketId::GyroRate, imu(i, i, 1));
        writer.finish();
    }
    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    RecordedEvent event;
    int skipped = 0;
    testing::internal::CaptureStderr();
    // A skipped packet reports RecordedNothing, the end-of-file packet included. So the kind
    // cannot end this loop; it ends when no packet is left and the read fails.
    while (reader.readNextPacket(event, [](int32_t) { return PacketSkip; })) {
        EXPECT_EQ(event.kind, RecordedNothing);
        EXPECT_FALSE(event.payload);
        ++skipped;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(skipped, 4); // three IMU packets and the end of file
}

TEST(RecordingFile, WriteFailureStopsTheRecordingWithAnError)
{
    // This Linux device can be opened but fails each write with no space left, which a real disk
    // would do only when full.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    BVRStreamWriter writer;
    testing::internal::CaptureStderr();
    // Opening succeeds even here: the failure appears once data really goes out, which is why the
    // frames below are large.
    ASSERT_TRUE(writer.open("/dev/full", MetadataDepthSensorInfo::forRecording("unknown"), {}));
    writer.writeInfraredFrame(*infraredPayload(640, 480, 1.0, 0, NAN));
    writer.writeInfraredFrame(*infraredPayload(640, 480, 1.1, 0, NAN));
    writer.finish();
    const std::string log = testing::internal::GetCapturedStderr();
    // The failure and its text stay available after finish(), while the writer no longer counts as
    // open.
    EXPECT_TRUE(writer.failed());
    EXPECT_FALSE(writer.isOpen());
    EXPECT_NE(log.find("Could not write the recording /dev/full: a write failed: No space left on device"),
              std::string::npos)
        << log;
    EXPECT_EQ(writer.failure(), "a write failed: No space left on device");

    // The recording writer stops answering that it writes, and takes no more frames.
    KV::BVRFileWriter recorder;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(recorder.startWritingToFile("/dev/full"));
    const KV::InfraredFrame frame(new KV::InfraredFrame::That(infraredPayload(640, 480, 1, 0, NAN)));
    recorder.writeInfraredFrame(frame);
    recorder.writeInfraredFrame(frame);
    recorder.flushWritingQueue();
    // Flushing hands the frames on to the packet queue. The loop waits until that queue is empty
    // too, because the write error arises there and isWriting() depends on it.
    while (recorder.streamWriter().imageQueueSize() > 0)
        std::this_thread::yield();
    EXPECT_FALSE(recorder.isWriting());
    // Finalising after a failure must still work.
    recorder.finalizeWriting();
    testing::internal::GetCapturedStderr();
}

TEST(RecordingFile, RandomTruncatedAndFlippedFilesNeverCrash)
{
    const std::string source = scratchFile("fuzz-source.bvr");
    {
        BVRStreamWriter writer;
        ASSERT_TRUE(writer.open(source, MetadataDepthSensorInfo::forRecording("unknown"), {}));
        writer.writeImuEvent(BVRPacketId::GyroRate, imu(1, 1, 0));
        writer.writeDepthFrame(*depthPayload(8, 6, 1.0));
        writer.writeInfraredFrame(*infraredPayload(8, 6, 1.0, 1, 0.01));
        writer.writeColorFrame(*colorPayload(16, 16, 0, 1.0));
        // The source holds each kind of frame packet with its own decoder, plus an IMU sample and
        // a pose, so that damage can reach all of these paths.
        bv::MultiCameraColorFrame stereo;
        stereo.addCamera(colorPayload(16, 16, 6, 1.0));
        stereo.addCamera(colorPayload(16, 16, 6, 1.0));
        writer.writeMultiCameraColorFrame(stereo);
        CameraPoseRecord pose;
        writer.writeCameraPose(pose);
        writer.finish();
    }
    const std::vector<uint8_t> valid = fileBytes(source);
    // A fixed seed gives the same inputs on each run.
    std::mt19937 random(11);
    std::vector<std::vector<uint8_t>> inputs;
    // Cuts the file at every seventh length, starting with an empty file.
    for (size_t n = 0; n < valid.size(); n += 7)
        inputs.emplace_back(valid.begin(), valid.begin() + long(n));
    // Three hundred copies with up to three flipped bits each; most of the structure stays intact,
    // so the damage also reaches the decoders.
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> bytes = valid;
        for (int k = 0; k < 3; ++k)
            bytes[random() % bytes.size()] ^= uint8_t(1u << (random() % 8));
        inputs.push_back(std::move(bytes));
    }
    // Fifty files of pure noise, from 0 to 1999 bytes long.
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> bytes(random() % 2000);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        inputs.push_back(std::move(bytes));
    }
    const std::string path = scratchFile("fuzz.bvr");
    testing::internal::CaptureStderr();
    for (const std::vector<uint8_t>& bytes : inputs) {
        writeBytes(path, bytes);
        // Both modes are tried, because a growing file treats incomplete data as not yet written
        // where a normal one fails.
        for (bool growing : {false, true}) {
            BVRFileReader reader;
            reader.growingFile = growing;
            if (reader.open(path)) {
                // The limit of 100 turns a reader that goes round in circles into a failed check
                // instead of an endless loop. The source itself has seven packets after its
                // metadata.
                EXPECT_LT(readAll(reader, 100).size(), 100u);
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

namespace {

// A sync id of -1 stands for none; a set with such a depth frame is written without a sync packet.
KV::DepthFrame depthFrame(double timestamp, int64_t syncId = -1)
{
    auto payload = depthPayload(8, 6, timestamp);
    payload->metadata.syncId = syncId;
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

KV::CaptureSessionSensorInfo sensorNamed(const char* serial)
{
    KV::CaptureSessionSensorInfo info;
    info.setSerial(serial);
    return info;
}

// Camera kind 0, so the frame is stored as iOS colour under id 21.
KV::ColorFrame colorFrame(double timestamp)
{
    return KV::ColorFrame(new KV::ColorFrame::That(colorPayload(16, 16, 0, timestamp)));
}

// Use it after finalizeWriting(): packetsOf() expects a file that ends exactly at the end of a
// packet.
std::vector<int32_t> packetIds(const std::string& path)
{
    std::vector<int32_t> ids;
    for (const Packet& p : packetsOf(fileBytes(path)))
        ids.push_back(p.id);
    return ids;
}

int countOf(const std::vector<int32_t>& ids, int32_t id)
{
    return int(std::count(ids.begin(), ids.end(), id));
}

} // namespace

TEST(RecordingWriter, StalledPacketQueueDropsFramesPastTheBacklog)
{
    const std::string path = scratchFile("backlog.bvr");
    KV::BVRFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(path));
    // With the packets held nothing leaves the queue, so its size depends on the frames given and
    // not on the speed of the disk.
    writer.streamWriter().holdPackets();
    const KV::DepthFrame frame = depthFrame(1.0);
    testing::internal::CaptureStderr();
    // One frame at a time, so that each sees the backlog the previous ones left.
    for (int i = 0; i <= KV::BVRFileWriter::kImageBacklog; ++i) {
        writer.writeDepthFrame(frame);
        writer.flushWritingQueue();
    }
    // The bound is 60 and the loop runs 61 times. The last frame found 60 waiting and was still
    // accepted, which makes 61; the next one finds 61 and is dropped.
    EXPECT_EQ(writer.streamWriter().imageQueueSize(), 61);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    writer.writeDepthFrame(frame);
    // The pose is written after the dropped depth frame, with the queue just as full, and must
    // still reach the file.
    writer.writeCameraPose(KV::Matrix4(), 1.0); // never dropped
    writer.flushWritingQueue();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[BVRFileWriter] The serializer is not going fast enough, dropping a depth "
                       "frame (image queue size = 61)"),
              std::string::npos)
        << log;
    // The held packets have to be let go before finalizeWriting(), which is to write all of them
    // and then the end-of-file packet.
    writer.streamWriter().releasePackets();
    writer.finalizeWriting();
    const std::vector<int32_t> ids = packetIds(path);
    EXPECT_EQ(countOf(ids, BVRPacketId::SensorDepthFrame), 61);
    EXPECT_EQ(countOf(ids, BVRPacketId::CameraPose), 1);
    EXPECT_EQ(ids.back(), BVRPacketId::EndOfFile);
}

// Both cameras have the same time and kind 6. Each call builds new images, so threads calling it
// share nothing.
KV::MultiCameraColorFrame stereoFrame(double timestamp)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    frame->addCamera(colorPayload(16, 16, 6, timestamp));
    frame->addCamera(colorPayload(16, 16, 6, timestamp));
    return KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(frame));
}

TEST(RecordingWriter, MultiCameraFramesWaitUpTo480ImagePackets)
{
    const std::string path = scratchFile("multi-backlog.bvr");
    KV::BVRFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(path));
    writer.streamWriter().holdPackets();
    const KV::DepthFrame depth = depthFrame(1.0);
    // Fill the packet queue to 480 image packets (the depth bound stops depth frames at 61, so
    // the rest are multi-camera frames, each checked against the backlog it finds).
    while (writer.streamWriter().imageQueueSize() <= KV::BVRFileWriter::kImageBacklog) {
        writer.writeDepthFrame(depth);
        writer.flushWritingQueue();
    }
    // At this point 61 depth frames are waiting. Multi-camera frames have the higher bound and
    // fill the queue from there up to 480.
    const KV::MultiCameraColorFrame frame = stereoFrame(2.0);
    testing::internal::CaptureStderr();
    while (writer.streamWriter().imageQueueSize() < KV::BVRFileWriter::kMultiCameraBacklog) {
        KV::writeMultiCameraColorFrame(&writer, frame);
        writer.flushWritingQueue();
    }
    EXPECT_EQ(writer.streamWriter().imageQueueSize(), 480);
    EXPECT_EQ(writer.droppedMultiCameraFrames(), 0);
    KV::writeMultiCameraColorFrame(&writer, frame); // 480 waiting: accepted
    writer.flushWritingQueue();
    EXPECT_EQ(writer.streamWriter().imageQueueSize(), 481);
    // The load stays at 1 with 481 waiting against a bound of 480; it does not go above that.
    EXPECT_FLOAT_EQ(writer.multiCameraQueueLoad(), 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    KV::writeMultiCameraColorFrame(&writer, frame); // 481 waiting: dropped
    writer.flushWritingQueue();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[BVRFileWriter] The serializer is not going fast enough, dropping a multi "
                       "camera color frame (image queue size = 481)"),
              std::string::npos)
        << log;
    EXPECT_EQ(writer.droppedMultiCameraFrames(), 1);
    // Here 481 - 61 = 420 frames. The count is taken from the writer, and the file must then hold
    // exactly as many.
    const int accepted = writer.acceptedMultiCameraFrames();
    writer.streamWriter().releasePackets();
    writer.finalizeWriting();
    const std::vector<int32_t> ids = packetIds(path);
    EXPECT_EQ(countOf(ids, BVRPacketId::MultiCameraColorFrame), accepted);
    EXPECT_EQ(countOf(ids, BVRPacketId::SensorDepthFrame) + accepted, 481);
}

TEST(RecordingWriter, MultiCameraFramesFromSeveralThreads)
{
    const std::string path = scratchFile("multi-threads.bvr");
    // Forty frames in all stay far below the bound of 480, so none may be dropped, however the
    // threads are scheduled.
    constexpr int kThreads = 4, kFramesEach = 10;
    {
        KV::BVRFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(path));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kFramesEach; ++i) {
                    // Each thread writes frames and IMU samples in turn, so the entry points for
                    // both are used at the same time.
                    KV::writeMultiCameraColorFrame(&writer, stereoFrame(t + i * 0.01));
                    writer.writeGyroscopeEvent(imu(1.0 + i, 1, 0));
                }
            });
        // All threads are joined before finalising, since a write that came later would not be
        // recorded.
        for (std::thread& thread : threads)
            thread.join();
        writer.finalizeWriting();
        // Each call must be counted once, as accepted or as dropped; a lost update of the counters
        // would break the sum.
        EXPECT_EQ(writer.acceptedMultiCameraFrames() + writer.droppedMultiCameraFrames(),
                  kThreads * kFramesEach);
    }
    const std::vector<int32_t> ids = packetIds(path);
    EXPECT_EQ(countOf(ids, BVRPacketId::MultiCameraColorFrame), kThreads * kFramesEach);
    EXPECT_EQ(countOf(ids, BVRPacketId::GyroRate), kThreads * kFramesEach);
    EXPECT_EQ(ids.back(), BVRPacketId::EndOfFile);
}

TEST(RecordingWriter, MultiCameraFramesAreCopiedAndReadBack)
{
    const std::string path = scratchFile("multi.bvr");
    auto internal = std::make_shared<bv::MultiCameraColorFrame>();
    internal->addCamera(colorPayload(32, 16, 6, 3.0));
    internal->addCamera(colorPayload(32, 16, 6, 3.0));
    // Index 1 differs from the first camera, so the test sees whether the current camera survives
    // the file.
    internal->setCurrentCameraIndex(1);
    const KV::MultiCameraColorFrame frame(new KV::MultiCameraColorFrame::That(internal));
    // Taken before the frame is cleared further down, to keep the expected samples.
    std::vector<uint8_t> luma(internal->cameraAt(1)->planes->luma.pixels.data(),
                              internal->cameraAt(1)->planes->luma.pixels.data() + 32 * 16);
    {
        KV::BVRFileWriter writer;
        testing::internal::CaptureStderr();
        KV::writeMultiCameraColorFrame(&writer, frame); // not writing: warned, nothing queued
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "Frame given to an BVRFileWriter thatis not currently writing."),
                  std::string::npos);
        ASSERT_TRUE(writer.startWritingToFile(path));
        // Held packets are still in the queue when the caller's image is cleared below. If they
        // shared its pixels, the zeros would end up in the file.
        writer.streamWriter().holdPackets();
        KV::writeMultiCameraColorFrame(&writer, frame);
        writer.flushWritingQueue();
        // The queued frame is a copy: changing the caller's frame afterwards changes nothing.
        std::memset(internal->cameraAt(1)->planes->luma.pixels.data(), 0, 32 * 16);
        KV::CaptureSessionSample sample;
        sample.type = KV::CaptureSessionSample::Type::MultiCameraColorFrame;
        sample.multiCameraColorFrame = KV::MultiCameraColorFrame(); // no cameras: no packet
        writer.writeCaptureSample(sample);
        writer.streamWriter().releasePackets();
        writer.finalizeWriting();
    }
    // A single packet 32: the frame given before the start and the sample without cameras left
    // nothing behind.
    const std::vector<int32_t> expected = {1, 3, 24, 19, 2, 32, 6};
    EXPECT_EQ(packetIds(path), expected);
    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    EXPECT_EQ(reader.metadata.contentFlags & BVRContentMultiCameraColor, BVRContentMultiCameraColor);
    RecordedEvent event;
    ASSERT_TRUE(reader.readNextPacket(event));
    ASSERT_EQ(event.kind, RecordedMultiCameraColorFrame);
    auto payload = std::dynamic_pointer_cast<MultiCameraColorPayload>(event.payload);
    ASSERT_TRUE(payload);
    // Needed before camera 1 is used.
    ASSERT_EQ(payload->frame->cameraCount(), 2);
    EXPECT_EQ(payload->frame->currentCameraIndex(), 1);
    EXPECT_DOUBLE_EQ(event.timestamp, 3.0);
    const uint8_t* read = payload->frame->cameraAt(1)->planes->luma.pixels.data();
    // Colour is stored with a lossy encoding, so a sample may differ by up to 3. A cleared image
    // would be 90 away.
    for (int i = 0; i < 32 * 16; ++i)
        ASSERT_NEAR(read[i], luma[size_t(i)], 3) << i;
    // Decode-only reads keep the decoder in step without delivering.
    ASSERT_TRUE(reader.open(path));
    ASSERT_TRUE(reader.readNextPacket(event, [](int32_t) { return PacketDecodeOnly; }));
    // The packet was decoded, yet the event reports nothing, so a caller cannot take it for a
    // delivered frame.
    EXPECT_EQ(event.kind, RecordedNothing);
}

// A colour frame more than 0.05 s after the one before warns: as a frame missing from the capture
// when the recorder dropped nothing since (named with its time and the gap, and summed up at the
// end), as one the recorder may have dropped when it did drop frames since.
TEST(RecordingWriter, ColourGapOverFiftyMillisecondsWarns)
{
    const std::string path = scratchFile("gap.bvr");
    struct Case {
        double gap;
        bool warns;
    };
    // The limit itself does not warn. The first frame is at 0.0 so that the gap is exactly the
    // double 0.05; the difference 1.05 - 1.0 would come out slightly above it.
    for (const Case& c : {Case{0.06, true}, Case{0.05, false}, Case{0.04, false}}) {
        KV::BVRFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(path));
        testing::internal::CaptureStderr();
        // One comparison serves both outcomes: the message must be there exactly when the case
        // expects a warning.
        writer.writeColorFrame(colorFrame(0.0));
        writer.writeColorFrame(colorFrame(c.gap));
        writer.finalizeWriting();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("The colour frame at 0.060000 s comes 0.060 s after the one before: a frame is missing "
                           "from the capture (the recorder dropped none).") != std::string::npos,
                  c.warns)
            << c.gap << ": " << log;
        EXPECT_EQ(log.find(path + ": 1 colour frames came more than 0.05 s after the one before them in the "
                                  "capture; the recorder dropped 0 image frames.") != std::string::npos,
                  c.warns)
            << log;
        EXPECT_EQ(log.find("we've probably dropped"), std::string::npos) << log;
        // The gap is only reported. Both frames are recorded in every case.
        EXPECT_EQ(countOf(packetIds(path), BVRPacketId::IOSColorFrame), 2);
    }
    // Frames the recorder dropped between the two: the recorder may be the cause.
    KV::BVRFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(path));
    writer.writeColorFrame(colorFrame(1.0));
    // The first colour frame has to be through before the packets are held, so that it does not
    // count in the backlog.
    writer.flushWritingQueue();
    writer.streamWriter().holdPackets();
    testing::internal::CaptureStderr();
    // Sixty-two frames, one more than fits, so exactly the last one is dropped. Their times are a
    // millisecond apart and lie between the two colour frames.
    for (int i = 0; i <= KV::BVRFileWriter::kImageBacklog + 1; ++i) {
        writer.writeDepthFrame(depthFrame(1.0 + 0.001 * i));
        writer.flushWritingQueue();
    }
    writer.streamWriter().releasePackets();
    // The queue must be empty before the second colour frame, or that frame could be dropped
    // itself and no gap would be seen.
    while (writer.streamWriter().imageQueueSize() > 0)
        std::this_thread::yield();
    // 0.06 s after the first colour frame, the same gap that was blamed on the capture above.
    writer.writeColorFrame(colorFrame(1.06));
    writer.finalizeWriting();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("dropping a depth frame"), std::string::npos) << log;
    EXPECT_NE(log.find("we've probably dropped a color frame during capture or during BVR recording."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("missing from the capture"), std::string::npos) << log;
}

// A frame whose time is no capture time (NaN, infinite, negative) is refused with an error naming
// the recording, alone or in a set; the frames around it are recorded.
TEST(RecordingWriter, FramesWithoutACaptureTimeAreRefused)
{
    const std::string path = scratchFile("times.bvr");
    KV::BVRFileWriter writer;
    ASSERT_TRUE(writer.startWritingToFile(path));
    testing::internal::CaptureStderr();
    writer.writeDepthFrame(depthFrame(1.0));
    // Each bad time is tried on a depth frame alone, in a set and on a colour frame alone: 3 times
    // 3 gives the 9 refusals in the summary.
    for (double bad : {double(NAN), double(INFINITY), -0.5}) {
        writer.writeDepthFrame(depthFrame(bad));
        const KV::DepthFrame depth = depthFrame(bad);
        const KV::ColorFrame colour = colorFrame(1.5);
        // The colour frame of the set has a good time of 1.5 but is refused along with the depth
        // frame, and the set counts once.
        writer.writeSynchronizedFrames(nullptr, &depth, nullptr, &colour);
        writer.writeColorFrame(colorFrame(bad));
    }
    writer.writeDepthFrame(depthFrame(2.0));
    writer.finalizeWriting();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[BVRFileWriter] Refused a depth frame for " + path + ": its time (nan s) is no capture time"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(path + ": 9 frames were refused for their times."), std::string::npos) << log;
    const std::vector<int32_t> ids = packetIds(path);
    // The depth frames at 1.0 and 2.0, before and after the refused ones, are both there, so a
    // refusal does not end the recording.
    EXPECT_EQ(countOf(ids, BVRPacketId::SensorDepthFrame), 2);
    EXPECT_EQ(countOf(ids, BVRPacketId::IOSColorFrame), 0);
}

TEST(RecordingWriter, WritesOutsideARecordingWriteNothing)
{
    const std::string path = scratchFile("outside.bvr");
    KV::BVRFileWriter writer;
    const KV::DepthFrame frame = depthFrame(1.0);
    // Nothing is being recorded yet. These writes must neither fail nor turn up in the file that
    // is started later.
    writer.writeDepthFrame(frame);
    writer.writeGyroscopeEvent(imu(1, 1, 0));
    EXPECT_FALSE(writer.isWriting());
    ASSERT_TRUE(writer.startWritingToFile(path));
    EXPECT_TRUE(writer.isWriting());
    EXPECT_FALSE(writer.startWritingToFile(path)); // a second start is refused
    writer.writeDepthFrame(frame);
    writer.finalizeWriting();
    writer.writeDepthFrame(frame);
    writer.writeCameraPose(KV::Matrix4(), 2.0);
    writer.finalizeWriting(); // a second finalise does nothing
    EXPECT_FALSE(writer.isWriting());
    // One depth packet: of the three depth writes just the one between start and finalise counts.
    // The refused second start did not disturb the running recording.
    const std::vector<int32_t> expected = {1, 3, 24, 19, 2, 20, 6};
    EXPECT_EQ(packetIds(path), expected);
}

TEST(RecordingWriter, SynchronizedSetsAreAnnouncedAndStamped)
{
    const std::string path = scratchFile("sets.bvr");
    {
        KV::BVRFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(path, sensorNamed("sensor")));
        // The sync id of the depth frame decides whether the set is announced by a sync packet.
        const KV::DepthFrame depth = depthFrame(1.0, 42);
        const KV::ColorFrame color = colorFrame(1.0);
        writer.writeSynchronizedFrames(nullptr, &depth, nullptr, &color);
        const KV::DepthFrame unsynced = depthFrame(1.1, -1);
        writer.writeSynchronizedFrames(nullptr, &unsynced, nullptr, nullptr);
        // Filled in by hand as an identity with a translation of 4 along x. The elements run
        // column by column, so the translation starts at m[12].
        KV::Matrix4 pose;
        for (float& v : pose.m)
            v = 0;
        pose.m[0] = pose.m[5] = pose.m[10] = pose.m[15] = 1;
        pose.m[12] = 4;
        writer.writeCameraPose(pose, 1.2);
        // The third argument does not go into the file as it is: 2 is read back as frame of
        // reference 1, and the call above that leaves it out is read back as 2.
        writer.writeCameraPose(pose, 1.3, 2);
        // The destructor finalises.
    }
    // After the metadata, 22 announces the set, then its colour frame 21 comes ahead of its depth
    // frame 20. The second 20 is the unsynced frame without an announcement.
    const std::vector<int32_t> expected = {1, 3, 24, 19, 2, 22, 21, 20, 20, 25, 25, 6};
    EXPECT_EQ(packetIds(path), expected);
    BVRFileReader reader;
    ASSERT_TRUE(reader.open(path));
    const std::vector<RecordedEvent> events = readAll(reader);
    // Sync, colour, two depth frames, two poses and the end of the file; the indexes used below
    // follow from this.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(int64_t{reader.lastFrameSync.syncId}, 42); // copied out of the packed record
    EXPECT_EQ(uint32_t{reader.lastFrameSync.flags}, uint32_t(FrameSyncHasDepth | FrameSyncHasColor));
    auto color = std::dynamic_pointer_cast<ColorFramePayload>(events[1].payload);
    ASSERT_TRUE(color);
    // The colour frame had no sync id of its own. It is stamped with that of the depth frame, so
    // the pair can be matched again after reading.
    EXPECT_EQ(color->frame->metadata.frameValue, 42);
    auto first = std::dynamic_pointer_cast<CameraPosePayload>(events[4].payload);
    auto second = std::dynamic_pointer_cast<CameraPosePayload>(events[5].payload);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pose.frameOfReference, 2);
    EXPECT_EQ(second->pose.frameOfReference, 1);
    // The stored pose is the translation followed by a quaternion with w last: x is 4, and without
    // rotation w is 1.
    EXPECT_EQ(first->pose.pose[0], 4.f);
    EXPECT_EQ(first->pose.pose[6], 1.f);
}

TEST(RecordingWriter, StartRefusesUnwritablePaths)
{
    KV::BVRFileWriter writer;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.startWritingToFile(scratchFile("no-such-dir/x.bvr")));
    // The same refusal is expected with the third argument set, which asks for another way of
    // writing.
    EXPECT_FALSE(writer.startWritingToFile(scratchFile("no-such-dir/video.bvr"), {}, true));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unable to create and open file for BVR writing (Does the directory exist? Is the file open elsewhere?)"), std::string::npos) << log;
    EXPECT_FALSE(writer.isWriting());
}

TEST(RecordingWriter, SyntheticSessionReadsBackInOrderWithEqualPayloads)
{
    const std::string path = scratchFile("synthetic.bvr");
    kvtest::SyntheticSessionOptions options;
    kvtest::SyntheticSessionCounts counts;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options, &counts));
    // Both counts set the end values of the cursors below, so they are settled before any event is
    // checked.
    ASSERT_EQ(counts.imuSamples, 1000);
    ASSERT_EQ(counts.frameSets, 150);

    BVRFileReader reader;
    const double delay = 0.012;
    // The delay is given for the model of this recording alone. If the reader looked up another
    // number, the IMU times would be 0.012 s off.
    reader.imuDelayLookup = [&](int32_t model) { return model == options.deviceModel ? delay : 0; };
    ASSERT_TRUE(reader.open(path));
    EXPECT_EQ(reader.metadata.deviceModelIndex, options.deviceModel);
    const std::vector<RecordedEvent> events = readAll(reader);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, RecordedEndOfFile);

    // imuTick and set follow the position in the recording. Each expected time and value is
    // computed from them, so a lost or repeated event throws off the checks after it.
    int imuTick = 0, set = 0;
    int sets = 0, depths = 0, infrareds = 0, visibles = 0, ios = 0, multi = 0, poses = 0;
    int expectedKind = RecordedGyroscope;
    // The last event is the end of the file, checked above, and is left out here.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        const RecordedEvent& e = events[i];
        const double frameTime = options.startTime + set / kvtest::kSyntheticFrameRate;
        switch (e.kind) {
        case RecordedGyroscope:
        case RecordedAccelerometer: {
            // Gyroscope and accelerometer must alternate, beginning with the gyroscope.
            ASSERT_EQ(e.kind, expectedKind) << i;
            expectedKind = e.kind == RecordedGyroscope ? RecordedAccelerometer : RecordedGyroscope;
            const double device = options.startTime + imuTick / kvtest::kSyntheticImuRate;
            EXPECT_DOUBLE_EQ(e.timestamp, device - delay) << i;
            EXPECT_DOUBLE_EQ(e.arrivalTime, device - delay + 0.002) << i;
            // Both samples of a pair share one device time, so the tick moves on after the
            // accelerometer.
            if (e.kind == RecordedAccelerometer)
                ++imuTick;
            break;
        }
        case RecordedFrameSync:
            EXPECT_DOUBLE_EQ(e.timestamp, frameTime);
            ++sets;
            break;
        case RecordedDepthFrame: {
            auto depth = std::dynamic_pointer_cast<DepthFramePayload>(e.payload);
            ASSERT_TRUE(depth);
            EXPECT_EQ(depth->frame->metadata.syncId, set);
            EXPECT_DOUBLE_EQ(e.arrivalTime, frameTime + 0.03);
            const DepthImage& mm = depth->frame->millimeterImage;
            // Takes every seventh row and every fifth column, which covers the whole image at
            // little cost. Depth is stored without loss, so the values must be equal.
            for (int y = 0; y < mm.height; y += 7)
                for (int x = 0; x < mm.width; x += 5)
                    ASSERT_EQ(mm.row(y)[x], kvtest::syntheticDepth(set, x, y)) << set;
            ++depths;
            break;
        }
        case RecordedInfraredFrame: {
            auto infrared = std::dynamic_pointer_cast<InfraredFramePayload>(e.payload);
            ASSERT_TRUE(infrared);
            const auto* pixels = reinterpret_cast<const uint16_t*>(infrared->frame->image.pixels.data());
            // Column 3 of row 5, so the sample lies five full rows and three pixels into the
            // buffer; a wrong row length would miss it.
            EXPECT_EQ(pixels[5 * options.infraredWidth + 3], kvtest::syntheticInfrared(set, 3, 5));
            EXPECT_EQ(infraredSyncId(infrared->frame->metadata), set);
            ++infrareds;
            break;
        }
        case RecordedVisibleFrame:
            EXPECT_DOUBLE_EQ(e.arrivalTime, frameTime + double(float(0.036)));
            ++visibles;
            break;
        case RecordedIOSColorFrame:
            // The short delay for this size; other iOS frame sizes take 0.036 s.
            EXPECT_DOUBLE_EQ(e.arrivalTime, frameTime + 0.01); // 1280×720
            ++ios;
            break;
        case RecordedMultiCameraColorFrame: {
            auto payload = std::dynamic_pointer_cast<MultiCameraColorPayload>(e.payload);
            ASSERT_TRUE(payload);
            const bv::MultiCameraColorFrame& frame = *payload->frame;
            ASSERT_EQ(frame.cameraCount(), options.multiCameraCount);
            for (int c = 0; c < frame.cameraCount(); ++c) {
                const ColorFrameData& camera = *frame.cameraAt(c);
                EXPECT_EQ(camera.metadata.intrinsics.width, options.multiCameraWidth);
                // The first pose element is the x position, and each camera of the rig has its
                // own, so swapped cameras would show.
                EXPECT_FLOAT_EQ(camera.metadata.cameraPose[0], kvtest::syntheticMultiCameraBaseline(c));
                // Lossy colour coding, so one step of difference is allowed on this flat image.
                EXPECT_NEAR(camera.planes->luma.pixels.data()[100],
                            kvtest::syntheticMultiCameraLuma(set, c), 1);
            }
            // Unknown exposure (16 ms) and the multi-camera latency (14 ms).
            EXPECT_DOUBLE_EQ(e.arrivalTime, frameTime + double(float(0.03)));
            ++multi;
            break;
        }
        case RecordedCameraPose: {
            auto pose = std::dynamic_pointer_cast<CameraPosePayload>(e.payload);
            ASSERT_TRUE(pose);
            EXPECT_EQ(pose->pose.frameOfReference, 0);
            // The camera moves 0.01 along x with each set: set 3 must read 0.03, rounded to float.
            EXPECT_FLOAT_EQ(pose->pose.pose[0], float(0.01 * set));
            ++poses;
            ++set; // the pose closes its set
            break;
        }
        default:
            // Any other kind means that the recorder wrote something the session did not contain.
            ADD_FAILURE() << "kind " << e.kind << " at " << i;
        }
    }
    // A thousand ticks, each a gyroscope and an accelerometer sample.
    EXPECT_EQ(imuTick, 1000);
    for (int n : {sets, depths, infrareds, visibles, ios, multi, poses})
        EXPECT_EQ(n, 150);
}

TEST(RecordingWriter, CaptureSamplesGoToTheWriteOfTheirType)
{
    using Type = KV::CaptureSessionSample::Type;
    // This pair is kept in the private part of the sample and is marked there by sampleType 0; the
    // public type is left as it was.
    KV::CaptureSessionSample imuPair;
    KV::samplePrivate(imuPair).sampleType = 0;
    KV::samplePrivate(imuPair).gyroscopeEvent = KV::makeGyroscopeEvent(imu(1, 1, 1));
    KV::samplePrivate(imuPair).accelerometerEvent = KV::makeAccelerometerEvent(imu(2, 1, 1));
    KV::CaptureSessionSample noPair; // another type without an IMU pair: nothing
    KV::CaptureSessionSample set;
    set.type = Type::SynchronizedFrames;
    // Sync id 3 is set, so the set is announced by packet 22 like a directly written one.
    set.depthFrame = depthFrame(1.0, 3);
    set.externalColorFrame = colorFrame(1.0);
    KV::CaptureSessionSample gyro;
    gyro.type = Type::GyroscopeEvent;
    gyro.gyroscopeEvent = KV::makeGyroscopeEvent(imu(3, 2, 1));
    KV::CaptureSessionSample external;
    external.type = Type::ExternalColorFrame;
    external.externalColorFrame = colorFrame(1.02);

    struct Case {
        const char* name;
        const KV::CaptureSessionSample* sample;
        std::vector<int32_t> ids;
    };
    // The ids are those between the metadata block and the end-of-file packet. An IMU pair gives
    // the gyroscope packet 30 before the accelerometer packet 31.
    const std::vector<Case> cases = {
        {"imu pair", &imuPair, {30, 31}},
        {"other type", &noPair, {}},
        {"synchronized set", &set, {22, 21, 20}},
        {"gyroscope", &gyro, {30}},
        {"external colour", &external, {21}},
    };
    for (const Case& c : cases) {
        const std::string path = scratchFile("samples.bvr");
        KV::BVRFileWriter writer;
        ASSERT_TRUE(writer.startWritingToFile(path));
        writer.writeCaptureSample(*c.sample);
        writer.finalizeWriting();
        // The metadata block is the same in every case, so the whole file can be compared and any
        // extra packet fails the case.
        std::vector<int32_t> expected = {1, 3, 24, 19, 2};
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        expected.push_back(6);
        EXPECT_EQ(packetIds(path), expected) << c.name;
    }
}
