// Keyframe recordings: keyframes written and rebuilt with their frames, poses and gravity; the
// online-pose JSON; counts; damaged recordings; the pose track of a recording.

#include "base/serialization/MemoryBlockBuffer.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRStreamWriter.h"
#include "recording/KeyframeRecording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

// The kv_keyframes folder is shared by all runs and is not emptied here, so each test uses its own
// file names. Just that folder is created: a name with a subfolder, such as "missing-dir/x.bvr",
// gives a path whose parent does not exist, which a later test relies on.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_keyframes";
    fs::create_directories(dir);
    return (dir / name).string();
}

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Keyframes lie 0.1 s apart (2.0, 2.1, 2.2, ...), far more than the 5 µs offsets the matching
// tests use, so a pose cannot match a neighbour by accident. Starting at 2.0 also keeps clear of
// time 0, which the pose track treats specially.
double timeOf(int i) { return 2.0 + 0.1 * i; }

// Keyframe i: a colour frame of the given kind and millimetre depth at time(i), a pose that
// moves along x, gravity (0.1 i, −9.8, 0.2).
RecordedKeyframe makeKeyframe(int i, uint8_t colorKind = 0)
{
    RecordedKeyframe k;
    k.colorFrame = ColorFrameData::create();
    k.colorFrame->allocatePlanes(kWidth, kHeight);
    // The brightness tells keyframes apart after a round trip: 60, 70, 80, ... in steps well above
    // the tolerance of 2 used when reading back. The value fits a byte up to i = 19 (250).
    std::memset(k.colorFrame->planes->luma.pixels.data(), 60 + 10 * i,
                k.colorFrame->planes->luma.pixels.size());
    // 128 is the neutral chroma value, so the picture is plain grey.
    std::memset(k.colorFrame->planes->chroma.pixels.data(), 128,
                k.colorFrame->planes->chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = KV::Intrinsics(kWidth, kHeight, 60, 60, 32, 24, 0, 0, 0, 0, 0);
    m.cameraKind = colorKind;
    m.timestamp = timeOf(i);
    k.colorFrame->setMetadata(m);

    kvtest::SyntheticSessionOptions options;
    options.depthWidth = kWidth;
    options.depthHeight = kHeight;
    k.depthFrame = kvtest::syntheticDepthPayload(options, kvtest::SyntheticDepthKind::Millimetres,
                                                  i, timeOf(i));
    // The colour camera sits 2 cm along x from the depth camera.
    const float depthToColor[7] = {0.02f, 0, 0, 0, 0, 0, 1};
    // The seven floats are a translation followed by a quaternion with w last, here with no
    // rotation. The expected colour poses further down are the camera pose plus this 0.02 in x.
    k.depthFrame->metadata.setReference(0, depthToColor, false);

    k.cameraPose = Pose3f::identity();
    // m holds nine rotation values and then the translation at 9, 10 and 11. Keyframe 2 therefore
    // stands at x = 1.0, z = 1.0.
    k.cameraPose.m[9] = 0.5f * float(i);
    k.cameraPose.m[11] = 1.0f;
    k.gravity[0] = 0.1f * float(i);
    k.gravity[1] = -9.8f;
    k.gravity[2] = 0.2f;
    return k;
}

// Writes count keyframes and closes the recording before handing back its path, so a reader can
// open it at once. The checks are EXPECT and not ASSERT because gtest's ASSERT macros return
// without a value and cannot be used in a function that returns a string.
std::string writeKeyframes(const std::string& name, int count, uint8_t colorKind = 0)
{
    const std::string path = scratchFile(name);
    KeyframeRecordingWriter writer;
    EXPECT_TRUE(writer.open(path));
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(writer.writeKeyframe(makeKeyframe(i, colorKind)));
    EXPECT_EQ(writer.frameIndex(), count);
    writer.finish();
    return path;
}

void expectPoseNear(const Pose3f& a, const Pose3f& b)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], 1e-6) << i;
}

// Builds the text that appendOnlinePoses parses, one entry per (timestamp, keyframe flag) pair.
// std::to_string prints six decimals, so a time such as 2.200005 survives but anything finer than
// a microsecond would be lost.
std::string onlinePoseJson(double version, const std::vector<std::pair<double, bool>>& frames,
                           int numbers = 16)
{
    std::string text = "{\"formatVersion\": " + std::to_string(version) + ", \"onlinePoses\": [";
    for (size_t i = 0; i < frames.size(); ++i) {
        text += i ? ", " : "";
        text += "{\"keyframe\": " + std::string(frames[i].second ? "true" : "false") +
                ", \"timestamp\": " + std::to_string(frames[i].first) + ", \"worldFromColor\": [";
        // Rotation 1.01 × identity (not quite orthonormal), translation (i, 2, 3).
        const double m[16] = {1.01, 0, 0, double(i), 0, 1.01, 0, 2, 0, 0, 1.01, 3, 0, 0, 0, 1};
        // The matrix is written row by row, which puts the translation at 3, 7 and 11. A count of
        // 15 makes an entry one number short; numbers must not exceed 16, the size of m.
        for (int n = 0; n < numbers; ++n)
            text += (n ? ", " : "") + std::to_string(m[n]);
        text += "]}";
    }
    return text + "]}";
}

} // namespace

// Full round trip: each keyframe read back is compared with a fresh makeKeyframe(i), which gives
// the same values for the same i.
TEST(KeyframeRecording, ThreeKeyframesLoadBackWithFramesPosesAndGravity)
{
    const std::string path = writeKeyframes("three.bvr", 3);
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes(path));
    const auto& keyframes = reader.keyframes();
    ASSERT_EQ(keyframes.size(), 3u);
    EXPECT_EQ(reader.poses().size(), 3u);
    EXPECT_EQ(reader.deviceMotions().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const RecordedKeyframe expected = makeKeyframe(i);
        const RecordedKeyframe& k = keyframes[size_t(i)];
        EXPECT_DOUBLE_EQ(k.timestamp, timeOf(i));
        ASSERT_TRUE(k.depthFrame && k.colorFrame);
        EXPECT_EQ(k.depthFrame->metadata.syncId, i);
        // makeKeyframe gives the colour frame no index, so the value i has to come from writing
        // the recording or reading it back.
        EXPECT_EQ(k.colorFrame->metadata.frameValue, i);
        EXPECT_FLOAT_EQ(k.depthFrame->millimeterImage.row(5)[7], kvtest::syntheticDepth(i, 7, 5));
        EXPECT_TRUE(k.colorFrame->lumaIsWhole());
        // The luma is compared within 2 levels, not exactly; neighbouring keyframes differ by 10,
        // so a mix-up would still show.
        EXPECT_NEAR(k.colorFrame->planes->luma.pixels.data()[100], 60 + 10 * i, 2);
        expectPoseNear(k.cameraPose, expected.cameraPose);
        // World from colour: the camera pose composed with the depth frame's colour extrinsics.
        EXPECT_NEAR(k.colorPose.m[9], 0.5f * float(i) + 0.02f, 1e-6);
        EXPECT_NEAR(k.colorPose.m[11], 1.0f, 1e-6);
        EXPECT_EQ(k.status, 1);
        for (int a = 0; a < 3; ++a)
            EXPECT_FLOAT_EQ(k.gravity[a], expected.gravity[a]);
    }
    // On file the gravity is stored as (−gy, −gx, −gz) in the record's second vector.
    double stored[3];
    // Byte 60 is not a multiple of 8, so the three doubles are copied out instead of being read
    // through a double pointer. Keyframe 2 has gravity (0.2, −9.8, 0.2), which gives (9.8, −0.2,
    // −0.2) on file.
    std::memcpy(stored, reader.deviceMotions()[2].record + 60, sizeof(stored));
    // The float literals matter: the stored doubles were widened from floats, and 9.8f as a double
    // differs from 9.8 by more than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(stored[0], 9.8f);
    EXPECT_DOUBLE_EQ(stored[1], -0.2f);
    EXPECT_DOUBLE_EQ(stored[2], -0.2f);

    // Releasing the colour pixels keeps the frame and its metadata.
    RecordedKeyframe copy = keyframes[0];
    copy.releaseColorPixels();
    EXPECT_TRUE(copy.pixelsReleased);
    EXPECT_FALSE(copy.colorFrame->lumaIsWhole());
    EXPECT_EQ(copy.colorFrame->metadata.intrinsics.width, kWidth);
}

TEST(KeyframeRecording, StatusFollowsTheColourKindAndAKeyframeNeedsColour)
{
    // Kind 0 gives status 1, kinds 1 and 2 give 2, kinds 3 and 6 give 4. The other values tried
    // give −2, among them 255, the largest that a uint8_t kind can hold.
    const std::pair<int, int32_t> table[] = {{0, 1}, {1, 2}, {2, 2}, {3, 4}, {6, 4},
                                             {4, -2}, {7, -2}, {-1, -2}, {255, -2}};
    for (const auto& [kind, status] : table)
        EXPECT_EQ(keyframeStatusForColorKind(kind), status) << kind;

    // Visible-camera keyframes (kind 2) go under the visible stream and load back too.
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes(writeKeyframes("visible.bvr", 2, 2)));
    ASSERT_EQ(reader.keyframes().size(), 2u);
    EXPECT_EQ(reader.keyframes()[1].status, 2);
    EXPECT_TRUE(reader.keyframes()[1].depthFrame);

    const std::string path = scratchFile("no-colour.bvr");
    KeyframeRecordingWriter writer;
    ASSERT_TRUE(writer.open(path));
    RecordedKeyframe noColour = makeKeyframe(0);
    noColour.colorFrame.reset();
    // gtest allows one stderr capture at a time, so each capture is fetched before the next
    // begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.writeKeyframe(noColour));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("without a colour frame"), std::string::npos) << log;
    RecordedKeyframe released = makeKeyframe(0);
    // Here the colour frame is still present but its pixels are gone, so the writer refuses for a
    // different reason than above and logs a different message.
    released.releaseColorPixels();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.writeKeyframe(released));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("colour pixels were released"),
              std::string::npos);
    // Refused keyframes do not advance the index; a later good keyframe would still be number 0.
    EXPECT_EQ(writer.frameIndex(), 0);
    writer.finish();
    // The same reader held two keyframes from visible.bvr, so the empty lists also show that a
    // load replaces what the previous one collected.
    ASSERT_TRUE(reader.loadKeyframes(path));
    EXPECT_TRUE(reader.keyframes().empty());
    EXPECT_TRUE(reader.poses().empty());

    KeyframeRecordingWriter unopened;
    EXPECT_FALSE(unopened.writeKeyframe(makeKeyframe(0)));
    EXPECT_FALSE(unopened.open(scratchFile("missing-dir/x.bvr")));
    EXPECT_FALSE(reader.loadKeyframes(scratchFile("does-not-exist.bvr")));
}

TEST(KeyframeRecording, OnlinePoseJsonCases)
{
    struct Case {
        const char* name;
        std::string text;
        size_t poses;
        // Used where a case gives no time of its own, and compared only when the case yields
        // poses.
        double firstTime = 1.5;
    };
    const Case cases[] = {
        {"format 2", onlinePoseJson(2, {{1.5, true}, {1.6, true}}), 2},
        {"format 0", onlinePoseJson(0, {{1.5, true}}), 1},
        {"format 3 is ignored", onlinePoseJson(3, {{1.5, true}}), 0},
        {"keyframe false adds nothing", onlinePoseJson(2, {{1.5, false}, {1.6, true}}), 1, 1.6},
        {"15 numbers are skipped", onlinePoseJson(2, {{1.5, true}}, 15), 0},
        {"unparsable text", "{\"formatVersion\": 2, \"onlinePoses\": [", 0},
        {"not an object", "[1, 2]", 0},
        {"no formatVersion", "{\"onlinePoses\": []}", 0},
        {"formatVersion as text", "{\"formatVersion\": \"2\", \"onlinePoses\": []}", 0},
        {"onlinePoses not an array", "{\"formatVersion\": 2, \"onlinePoses\": {}}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimedPose> poses;
        // appendOnlinePoses adds to the vector it is given, so each case starts with an empty one.
        appendOnlinePoses(c.text, poses);
        ASSERT_EQ(poses.size(), c.poses);
        if (poses.empty())
            continue;
        // Row by row, the rotation made orthonormal.
        EXPECT_NEAR(poses[0].pose.r(0, 0), 1.0, 1e-6);
        // The text holds 1.01 on the diagonal, so a rotation taken over unchanged would miss the
        // 1e-6 tolerance by far.
        EXPECT_NEAR(poses[0].pose.r(1, 1), 1.0, 1e-6);
        // Only y and z are checked, because x is the entry's place in the JSON: in the "keyframe
        // false" case the surviving pose is entry 1 and has x = 1.
        EXPECT_FLOAT_EQ(poses[0].pose.m[10], 2.0f);
        EXPECT_FLOAT_EQ(poses[0].pose.m[11], 3.0f);
        EXPECT_DOUBLE_EQ(poses[0].timestamp, c.firstTime);
    }
}

TEST(KeyframeRecording, MatchingWhileCollectingUsesTheOnlinePoses)
{
    const std::string path = scratchFile("online.bvr");
    {
        KeyframeRecordingWriter writer;
        ASSERT_TRUE(writer.open(path));
        for (int i = 0; i < 3; ++i) {
            // makeKeyframe(2) sets x to 0.5 × 2 = 1.0, the same x that the second online pose
            // carries. Without clearing the camera pose, the check of m[9] below would pass
            // whichever source was used.
            RecordedKeyframe k = makeKeyframe(i);
            k.cameraPose = Pose3f(); // the camera poses are not used here
            ASSERT_TRUE(writer.writeKeyframe(k));
        }
        JsonEntryRecord entry;
        // Poses for the first and the third keyframe (the third 5 µs off), none for the second.
        entry.text = onlinePoseJson(2, {{timeOf(0), true}, {timeOf(2) + 5e-6, true}});
        entry.family = kOnlinePoseFamily;
        entry.kind = kOnlinePoseEntryKind;
        writer.stream()->writeJsonEntry(entry);
        // An entry of another kind is not read for poses.
        entry.kind = 4;
        // This pose would fit the second keyframe exactly. If the reader used entries of this
        // kind, three keyframes would come back instead of two.
        entry.text = onlinePoseJson(2, {{timeOf(1), true}});
        writer.stream()->writeJsonEntry(entry);
        writer.finish();
    }
    KeyframeRecordingReader reader;
    // The last argument selects the online poses for matching, and in this mode a keyframe without
    // a matching pose is left out.
    ASSERT_TRUE(reader.loadKeyframes(path, -1, true));
    ASSERT_EQ(reader.keyframes().size(), 2u);
    EXPECT_DOUBLE_EQ(reader.keyframes()[0].timestamp, timeOf(0));
    // The keyframe keeps its own time, 2.2, and does not take over the pose's 2.200005.
    EXPECT_DOUBLE_EQ(reader.keyframes()[1].timestamp, timeOf(2));
    EXPECT_FLOAT_EQ(reader.keyframes()[1].cameraPose.m[9], 1.0f);
    EXPECT_NEAR(reader.keyframes()[1].colorPose.m[9], 1.02f, 1e-6);

    RecordingPoseTrack track;
    ASSERT_TRUE(track.load(path));
    ASSERT_EQ(track.jsonEntries.size(), 2u);
    EXPECT_EQ(track.jsonEntries[0].family, kOnlinePoseFamily);
    EXPECT_EQ(track.jsonEntries[1].kind, 4);
    // These are the camera poses written with the three keyframes; the online poses stay in the
    // JSON entries and are not added here.
    EXPECT_EQ(track.poses.size(), 3u);
}

TEST(KeyframeRecording, ACountOfNStopsAtTheNextSample)
{
    const std::string path = writeKeyframes("five.bvr", 5);
    const int64_t fileSize = int64_t(fs::file_size(path));
    // A count of 0 means no keyframes, not "no limit". The count of 5 equals what the file holds,
    // so the reader finds no sixth keyframe to stop at and runs to the end.
    for (int n : {0, 2, 5}) {
        KeyframeRecordingReader reader;
        ASSERT_TRUE(reader.loadKeyframes(path, n));
        ASSERT_EQ(reader.keyframes().size(), size_t(n));
        // Fewer than all five stop reading at the (n+1)-th keyframe's frames.
        EXPECT_EQ(reader.tell() < fileSize, n < 5) << n;
        // back() on an empty vector is undefined, hence the guard for n = 0.
        if (n > 0) {
            EXPECT_DOUBLE_EQ(reader.keyframes().back().timestamp, timeOf(n - 1));
        }
    }
}

TEST(KeyframeRecording, ATruncatedRecordingLoadsWhatPrecedesTheDamage)
{
    const std::string path = writeKeyframes("whole.bvr", 4);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Cut inside the last keyframe's depth packet.
    const std::string cut = scratchFile("cut.bvr");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reader opens the file.
    std::ofstream(cut, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size() - 4000));
    testing::internal::CaptureStderr();
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes(cut));
    testing::internal::GetCapturedStderr();
    // Damage does not make the load fail: it returns true with the keyframes that are complete,
    // and the fourth, whose depth is cut, is dropped.
    ASSERT_EQ(reader.keyframes().size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(reader.keyframes()[size_t(i)].cameraPose.m[9], 0.5f * float(i));
}

TEST(KeyframeRecording, PoseTrackRulesForALoneOrLeadingZeroPose)
{
    // Writes a recording of camera poses alone, one for each time and all with the same status,
    // with x set to the time.
    auto record = [](const std::string& name, const std::vector<double>& times,
                     int32_t status) {
        const std::string path = scratchFile(name);
        BVRStreamWriter writer;
        EXPECT_TRUE(writer.open(path, MetadataDepthSensorInfo(), MetadataColorCaptureInfo()));
        for (double t : times) {
            CameraPoseRecord pose;
            const float values[7] = {float(t), 0, 0, 0, 0, 0, 1};
            pose.set(t, values, status, 0);
            writer.writeCameraPose(pose);
        }
        writer.finish();
        return path;
    };
    RecordingPoseTrack track;
    ASSERT_TRUE(track.load(record("lone-zero.bvr", {0.0}, 2)));
    EXPECT_TRUE(track.poses.empty());
    // The lone pose at time 0 is dropped from the list, yet its status is still taken.
    EXPECT_EQ(track.lastStatus, 2);
    ASSERT_TRUE(track.load(record("leading-zero.bvr", {0.0, 1.5, 1.6}, 4)));
    ASSERT_EQ(track.poses.size(), 2u);
    EXPECT_DOUBLE_EQ(track.poses[0].timestamp, 1.5);
    // A leading zero pose stays when the next one is near: it was dropped with a next pose at 1.5
    // and is kept with one at 0.5. The limit lies somewhere between and is not pinned down here.
    ASSERT_TRUE(track.load(record("close-zero.bvr", {0.0, 0.5}, -1)));
    EXPECT_EQ(track.poses.size(), 2u);
    EXPECT_EQ(track.lastStatus, -1);
    EXPECT_FALSE(track.load(scratchFile("none.bvr")));

    // A keyframe recording whose only camera pose has time 0 gives keyframes with unset poses.
    const std::string path = scratchFile("zero-pose.bvr");
    {
        KeyframeRecordingWriter writer;
        ASSERT_TRUE(writer.open(path));
        RecordedKeyframe k = makeKeyframe(0);
        ImageMetadata m = k.colorFrame->metadata;
        m.timestamp = 0;
        k.colorFrame->setMetadata(m);
        // The depth frame's times are zeroed along with the colour frame's so that the whole
        // keyframe sits at time 0.
        k.depthFrame->metadata.recordedTimestamp = 0;
        k.depthFrame->metadata.timestamp = 0;
        ASSERT_TRUE(writer.writeKeyframe(k));
    }
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes(path));
    ASSERT_EQ(reader.keyframes().size(), 1u);
    // Unlike matching by online poses, where a keyframe without a pose is left out, this load
    // keeps the keyframe and marks both poses with NaN.
    EXPECT_TRUE(reader.keyframes()[0].cameraPose.hasNaN());
    EXPECT_TRUE(reader.keyframes()[0].colorPose.hasNaN());
    // Its gravity still comes from the device-motion record.
    EXPECT_FLOAT_EQ(reader.keyframes()[0].gravity[1], -9.8f);
}

TEST(KeyframeRecording, TwoPosesFiveMicrosecondsApartTheFirstWins)
{
    const std::string path = scratchFile("two-poses.bvr");
    {
        KeyframeRecordingWriter writer;
        ASSERT_TRUE(writer.open(path));
        ASSERT_TRUE(writer.writeKeyframe(makeKeyframe(0)));
        CameraPoseRecord second;
        const float values[7] = {9, 9, 9, 0, 0, 0, 1};
        // At 2.000005 this pose is as close to the keyframe as the 5 µs match accepted in the
        // online-pose test, so both poses are candidates. Its translation of 9 shows which one was
        // taken.
        second.set(timeOf(0) + 5e-6, values, 1, 0);
        writer.stream()->writeCameraPose(second);
    }
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes(path));
    ASSERT_EQ(reader.keyframes().size(), 1u);
    // The losing pose is still listed; it is just not used for the keyframe, whose x stays at 0.
    EXPECT_EQ(reader.poses().size(), 2u);
    EXPECT_FLOAT_EQ(reader.keyframes()[0].cameraPose.m[9], 0.0f);
}

TEST(KeyframeRecording, RandomAndTruncatedEntriesNeverCrash)
{
    JsonEntryRecord entry;
    entry.text = onlinePoseJson(2, {{1.5, true}, {1.6, true}});
    entry.timestamp = 3;
    entry.family = kOnlinePoseFamily;
    entry.kind = kOnlinePoseEntryKind;
    bv::MemoryBlockBuffer buffer;
    ASSERT_GT(entry.serialize(buffer), 0u);
    const std::vector<uint8_t> whole(buffer.block().data(), buffer.block().data() + buffer.block().size());
    JsonEntryRecord back;
    // deserialize returns the number of bytes it used, so a whole record must account for its full
    // length.
    ASSERT_EQ(back.deserialize(ByteBuffer::view(whole.data(), whole.size()), 0), whole.size());
    EXPECT_EQ(back.text, entry.text);
    EXPECT_EQ(back.kind, kOnlinePoseEntryKind);

    // Every truncation of the record and of its text.
    for (size_t n = 0; n < whole.size(); ++n) {
        JsonEntryRecord cut;
        const uint64_t used = cut.deserialize(ByteBuffer::view(whole.data(), n), 0);
        // A cut record may be refused or partly read, but the count must not claim bytes beyond
        // the n that were given.
        EXPECT_LE(used, n);
        std::vector<TimedPose> poses;
        // The modulo keeps the prefix shorter than the full text even when n, which runs over the
        // larger record, passes the text's length.
        appendOnlinePoses(entry.text.substr(0, n % entry.text.size()), poses);
        EXPECT_LE(poses.size(), 2u);
    }
    // Random bytes, and random bytes behind a valid prefix.
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 95, so the empty buffer is among the inputs.
        std::vector<uint8_t> bytes(random() % 96);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        // Odd rounds start with 16 real record bytes, which lets the junk get further into the
        // parser than pure noise would.
        if (round % 2 && bytes.size() > 16)
            std::memcpy(bytes.data(), whole.data(), 16);
        JsonEntryRecord junk;
        EXPECT_LE(junk.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
        std::vector<TimedPose> poses;
        // Nothing is asserted about the poses; this call has to return normally on arbitrary
        // bytes, zero bytes included.
        appendOnlinePoses(std::string(bytes.begin(), bytes.end()), poses);
    }
}
