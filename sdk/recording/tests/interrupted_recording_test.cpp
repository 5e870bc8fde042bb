// Recordings whose writer dies. A forked child records over an earlier good recording and is
// killed at ten moments of the write, from its first bytes to its end: each time the target
// reads whole, as the earlier recording or the new one, to its end-of-file packet, and the next
// recording of the target clears what the killed one left beside it. A recording cut short says
// where it stops.

#include "frames/infrared/InfraredFrameData.h"
#include "kvtest/ForkedChild.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRStreamWriter.h"
#include "recording/BVRTimeOrderedReader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kMoments = 10;
constexpr int kEarlierFrames = 4;
constexpr int kNewFrames = 40;

fs::path scratchFolder()
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path folder = fs::path(root ? root : "/tmp") / ("kv_recording_interrupted-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

std::shared_ptr<InfraredFrameData> infraredFrame(double timestamp)
{
    auto frame = std::make_shared<InfraredFrameData>();
    frame->metadata.setIntrinsics(KV::Intrinsics(320, 240, 570, 570, 160, 120, 0, 0, 0, 0, 0));
    frame->metadata.timestamp = timestamp;
    frame->image.allocate(320, 240, 2);
    for (size_t i = 0; i < frame->image.pixels.size(); ++i)
        frame->image.pixels.data()[i] = uint8_t(i * 13 + size_t(timestamp * 100));
    return frame;
}

bool record(const std::string& path, int frames)
{
    BVRStreamWriter writer;
    if (!writer.open(path, MetadataDepthSensorInfo::forRecording("unknown"), {}))
        return false;
    for (int i = 0; i < frames; ++i)
        writer.writeInfraredFrame(*infraredFrame(1.0 + 0.033 * i));
    writer.finish();
    return !writer.failed();
}

// The infrared frames of a recording read to its end-of-file packet; -1 when it does not end
// with one.
int framesToTheEnd(const std::string& path)
{
    BVRFileReader reader;
    if (!reader.open(path))
        return -1;
    RecordedEvent event;
    int frames = 0;
    while (reader.readNextPacket(event)) {
        if (event.kind == RecordedEndOfFile)
            return frames;
        frames += event.kind == RecordedInfraredFrame ? 1 : 0;
    }
    return -1;
}

std::vector<std::string> partialsBeside(const std::string& path)
{
    std::vector<std::string> names;
    const std::string prefix = fs::path(path).filename().string() + ".partial-";
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(InterruptedRecording, AWriterKilledAtAnyMomentLeavesTheEarlierRecordingOrTheNewOne)
{
    const fs::path folder = scratchFolder();
    const std::string reference = (folder / "reference.bvr").string();
    ASSERT_TRUE(record(reference, kNewFrames));
    const uintmax_t newBytes = fs::file_size(reference);
    const std::string target = (folder / "target.bvr").string();
    int earlier = 0, replaced = 0;
    for (int moment = 0; moment < kMoments; ++moment) {
        SCOPED_TRACE(moment);
        // The earlier good recording; writing it also clears what the killed writer left.
        ASSERT_TRUE(record(target, kEarlierFrames));
        EXPECT_TRUE(partialsBeside(target).empty()) << "the next recording clears the killed one's file";

        kvtest::ForkedChild child([&] { return record(target, kNewFrames); });
        const std::string partial = target + ".partial-" + std::to_string(child.pid());
        const uintmax_t killAt = std::max<uintmax_t>(1, newBytes * uintmax_t(moment) / kMoments);
        for (;;) {
            std::error_code error;
            const uintmax_t written = fs::file_size(partial, error);
            if ((!error && written >= killAt) || child.finished())
                break;
            std::this_thread::yield();
        }
        child.killHard();

        const int frames = framesToTheEnd(target);
        EXPECT_TRUE(frames == kEarlierFrames || frames == kNewFrames) << frames;
        earlier += frames == kEarlierFrames ? 1 : 0;
        replaced += frames == kNewFrames ? 1 : 0;
    }
    EXPECT_EQ(earlier + replaced, kMoments);
    ASSERT_TRUE(record(target, kEarlierFrames));
    EXPECT_TRUE(partialsBeside(target).empty());
    fs::remove_all(folder);
}

// The process id of a child that has already ended.
long deadProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return long(child);
}

// A recording into a folder clears what recording writers that died left there for any target,
// and nothing else: not the file of a writer that still runs, not another writer's staged file
// (which does not begin as a recording), not a name that only looks alike.
TEST(InterruptedRecording, ARecordingClearsDeadWritersRecordingsFromItsFolder)
{
    const fs::path folder = scratchFolder() / "leftovers";
    fs::create_directories(folder);
    const std::string whole = (folder / "whole.bvr").string();
    ASSERT_TRUE(record(whole, 2));
    const std::string dead = std::to_string(deadProcess());
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool recording;
        bool cleared;
    };
    const Case cases[] = {
        {"other.bvr.partial-" + dead, true, true},
        {"no-extension.partial-" + dead, true, true},
        {"running.bvr.partial-" + alive, true, false},
        {"scene.ply.partial-" + dead, false, false},
        {"other.bvr.partial-" + dead + "x", true, false},
        {"other.bvr.partial-", true, false},
        {".partial-" + dead, true, false},
    };
    for (const Case& c : cases) {
        if (c.recording) {
            fs::copy_file(whole, folder / c.name);
        } else {
            std::ofstream(folder / c.name) << "ply\n";
        }
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(record((folder / "new.bvr").string(), 1));
    testing::internal::GetCapturedStderr();
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), !c.cleared) << c.name;
    EXPECT_EQ(framesToTheEnd(whole), 2);
    fs::remove_all(folder);
}

// A recording cut short (a copy of a whole one, shortened) plays what comes before the cut and
// then says once, naming the file and the byte, that it is not whole: cut inside a packet, or at
// a packet's edge before its end-of-file packet (a writer that was never finished). The end of
// the data is no "bad magic".
TEST(InterruptedRecording, AReaderSaysWhereACutRecordingStops)
{
    const fs::path folder = scratchFolder();
    const std::string whole = (folder / "whole.bvr").string();
    ASSERT_TRUE(record(whole, 6));
    const uintmax_t bytes = fs::file_size(whole);
    const uintmax_t endPacket = bytes - 16;
    const uintmax_t lastFrame = endPacket - (16 + 173 + 320 * 240 * 2);
    struct Case {
        const char* what;
        uintmax_t size;
        int frames; // the whole frames before the cut; -1: not checked
        const char* says; // empty: whole
    };
    const Case cases[] = {
        {"whole", bytes, 6, ""},
        {"without its end packet", endPacket, 6, "after its last whole packet"},
        {"before its last frame", lastFrame, 5, "after its last whole packet"},
        {"inside the end packet", endPacket + 5, 6, "cut short or damaged"},
        {"inside a frame", bytes / 2, -1, "cut short or damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cut = (folder / "cut.bvr").string();
        fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, c.size);
        BVRTimeOrderedReader reader;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(reader.open(cut));
        RecordedEvent event;
        int frames = 0;
        while (reader.next(event))
            frames += event.kind == RecordedInfraredFrame ? 1 : 0;
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.frames >= 0) {
            EXPECT_EQ(frames, c.frames);
        }
        if (*c.says == 0) {
            EXPECT_EQ(reader.damage(), "");
            continue;
        }
        EXPECT_NE(reader.damage().find(cut), std::string::npos) << reader.damage();
        EXPECT_NE(reader.damage().find("is cut short"), std::string::npos) << reader.damage();
        EXPECT_NE(reader.damage().find(c.says), std::string::npos) << reader.damage();
        EXPECT_NE(reader.damage().find("at byte "), std::string::npos) << reader.damage();
        if (c.size <= endPacket) {
            EXPECT_EQ(log.find("Bad magic"), std::string::npos) << log;
        }
    }
    fs::remove_all(folder);
}

} // namespace
