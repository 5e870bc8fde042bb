// Crafted recordings through every reader of recordings (the file reader, the time-ordered
// reader, the player and the keyframe reader): an embedded JPEG whose header claims 16384 ×
// 16384 pixels under 64 × 48 intrinsics, and a multi-camera frame whose last camera makes that
// claim. Each is refused within twice the file's size plus one frame of memory. Every case runs
// in a child process (this program again, limited in address space and time), so a reader that
// decodes the claim fails its case instead of taking the machine's memory.

#include "recording/BVRFilePlayer.h"
#include "recording/BVRFileReader.h"
#include "recording/BVRTimeOrderedReader.h"
#include "recording/KeyframeRecording.h"

#include "frames/codecs/VideoCodec.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/YCbCrImage.h"
#include "kvtest/BoundedChild.h"
#include "kvtest/CraftedRecordings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace hostile_recording_test {

using kvtest::GiantClaim;

// The child's case: "<reader> <claim> <cameras> <path>".
constexpr const char* kCaseVariable = "KV_HOSTILE_RECORDING_CASE";
constexpr const char* kChildTest = "HostileRecordingChild.ReadsTheCaseItIsGiven";
// Beyond twice the file and one frame: the reader's own structures, thread stacks, the codec
// libraries' tables. Decoding the claim would take 768 MiB.
constexpr uint64_t kFixedAllowance = uint64_t(24) << 20;
// Address space the child may add to this process's (a guard; the resident check is the test).
constexpr uint64_t kExtraAddressSpace = uint64_t(1) << 30;
// Far beyond what a refusal takes, even on a loaded machine under the sanitizers.
constexpr unsigned kSecondsPerCase = 120;

enum class Reader { File, TimeOrdered, Player, Keyframes };
const char* const kReaderNames[] = {"file", "ordered", "player", "keyframes"};

std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_hostile_recordings";
    fs::create_directories(dir);
    return (dir / name).string();
}

// What a reader handed on.
struct Delivered
{
    int colourFrames = 0;
    int multiCameraFrames = 0;
    int otherEvents = 0;

    void count(const RecordedEvent& event)
    {
        if (event.kind == RecordedVisibleFrame || event.kind == RecordedIOSColorFrame)
            ++colourFrames;
        else if (event.kind == RecordedMultiCameraColorFrame)
            ++multiCameraFrames;
        else if (event.payload)
            ++otherEvents;
    }
};

// Every event a reader of the given type hands out, one call of `next` at a time.
template <typename EventReader, typename Next>
Delivered readEvents(const std::string& path, Next next)
{
    Delivered delivered;
    EventReader reader;
    if (!reader.open(path))
        return delivered;
    RecordedEvent event;
    while (next(reader, event) && event.kind != RecordedEndOfFile)
        delivered.count(event);
    return delivered;
}

class CountingDelegate : public BVRIgnoringPlaybackDelegate
{
public:
    void didReadVisibleFrame(const std::shared_ptr<ColorFrameData>&) override { add(colour); }
    void didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>&) override { add(colour); }
    void didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>&) override
    {
        add(multiCamera);
    }
    void didReadDepthFrame(const std::shared_ptr<DepthFrameData>&) override { add(other); }
    void didReachEndOfStream() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    }

    bool waitForEnd()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(kSecondsPerCase), [this] { return ended; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    int colour = 0;
    int multiCamera = 0;
    int other = 0;

private:
    void add(int& counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
    }
};

Delivered playWithPlayer(const std::string& path)
{
    CountingDelegate delegate;
    std::unique_ptr<BVRFilePlayer> player = BVRFilePlayer::create(&delegate, path, false);
    Delivered delivered;
    if (!player->isOpen())
        return delivered;
    player->settings().fastMode = true;
    player->settings().dispatchWaitTimeout = NAN; // nothing dropped
    player->start();
    EXPECT_TRUE(delegate.waitForEnd());
    player->stop();
    delivered.colourFrames = delegate.colour;
    delivered.multiCameraFrames = delegate.multiCamera;
    delivered.otherEvents = delegate.other;
    return delivered;
}

Delivered loadKeyframes(const std::string& path)
{
    KeyframeRecordingReader reader;
    Delivered delivered;
    if (reader.loadKeyframes(path))
        delivered.colourFrames = int(reader.keyframes().size());
    return delivered;
}

Delivered readWith(Reader reader, const std::string& path)
{
    switch (reader) {
    case Reader::File:
        return readEvents<BVRFileReader>(path, [](BVRFileReader& r, RecordedEvent& e) { return r.readNextPacket(e); });
    case Reader::TimeOrdered:
        return readEvents<BVRTimeOrderedReader>(
            path, [](BVRTimeOrderedReader& r, RecordedEvent& e) { return r.nextSample(e); });
    case Reader::Player: return playWithPlayer(path);
    case Reader::Keyframes: return loadKeyframes(path);
    }
    return {};
}

// The child half: reads the recording its case names and checks what came out and the memory it
// took. Skipped when this program runs its tests normally.
TEST(HostileRecordingChild, ReadsTheCaseItIsGiven)
{
    const char* text = std::getenv(kCaseVariable);
    if (!text)
        GTEST_SKIP() << "runs as the child of HostileRecordings tests";
    std::istringstream in(text);
    int reader = 0, claim = 0, cameras = 0;
    std::string path;
    in >> reader >> claim >> cameras >> path;
    ASSERT_TRUE(in && reader >= 0 && reader <= 3) << text;

    const uint64_t before = kvtest::residentBytes();
    kvtest::resetPeakResident();
    const Delivered delivered = readWith(Reader(reader), path);
    const uint64_t added = kvtest::peakResidentBytes() - before;

    // One frame: the largest image the recording declares, as RGB and as its 4:2:0 planes.
    const uint64_t frame = uint64_t(kvtest::kCraftedColourWidth) * kvtest::kCraftedColourHeight * 5;
    const uint64_t budget = 2 * uint64_t(fs::file_size(path)) + frame + kFixedAllowance;
    if (!kvtest::sanitizedBuild()) {
        EXPECT_LE(added, budget) << "resident memory added by the read, against its budget";
    }
    std::printf("%s: %d colour, %d multi-camera, %d other; %.1f MiB added\n", kReaderNames[reader],
                delivered.colourFrames, delivered.multiCameraFrames, delivered.otherEvents,
                double(added) / (1 << 20));
    switch (GiantClaim(claim)) {
    case GiantClaim::None:
        // The untouched recording reads whole within the same budget.
        EXPECT_GT(delivered.colourFrames, 0);
        if (cameras > 0 && Reader(reader) != Reader::Keyframes) {
            EXPECT_GT(delivered.multiCameraFrames, 0);
        }
        break;
    case GiantClaim::FirstColourImage: EXPECT_EQ(delivered.colourFrames, 0); break;
    case GiantClaim::LastCameraOfFirstMultiCameraFrame: EXPECT_EQ(delivered.multiCameraFrames, 0); break;
    }
}

struct Crafted
{
    const char* name;
    GiantClaim claim;
    int cameras;
};

// Every reader on every crafted recording, and on the untouched one.
TEST(HostileRecordings, GiantImageClaimsAreRefusedWithinBoundedMemory)
{
    const Crafted crafted[] = {
        {"untouched", GiantClaim::None, 4},
        {"giant-colour-claim", GiantClaim::FirstColourImage, 0},
        {"giant-last-camera-claim", GiantClaim::LastCameraOfFirstMultiCameraFrame, 4},
    };
    for (const Crafted& c : crafted) {
        const std::string path = scratchFile(std::string(c.name) + ".bvr");
        ASSERT_TRUE(kvtest::recordCraftedSession(path, c.cameras, c.claim)) << c.name;
        for (int reader = 0; reader < 4; ++reader) {
            SCOPED_TRACE(std::string(c.name) + " through the " + kReaderNames[reader] + " reader");
            const std::string value = std::to_string(reader) + " " + std::to_string(int(c.claim)) + " " +
                                      std::to_string(c.cameras) + " " + path;
            EXPECT_EQ(kvtest::runTestInBoundedChild(kChildTest, kCaseVariable, value, kExtraAddressSpace,
                                                    kSecondsPerCase),
                      0);
        }
    }
}

// The child's case of a video stream: "<codec> <path of one access unit>".
constexpr const char* kVideoCaseVariable = "KV_HOSTILE_VIDEO_CASE";
constexpr const char* kVideoChildTest = "HostileRecordingChild.DecodesTheAccessUnitItIsGiven";
// What the coded keyframe holds: far more than the frame it is decoded into.
constexpr int kLargeVideoWidth = 4096;
constexpr int kLargeVideoHeight = 4096;

// The child half: decodes the access unit into a frame of the crafted recordings' colour size,
// as a reader does with the intrinsics of a recorded video frame.
TEST(HostileRecordingChild, DecodesTheAccessUnitItIsGiven)
{
    const char* text = std::getenv(kVideoCaseVariable);
    if (!text)
        GTEST_SKIP() << "runs as the child of HostileRecordings tests";
    std::istringstream in(text);
    int codec = 0;
    std::string path;
    in >> codec >> path;
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> unit{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(unit.empty()) << text;
    auto decoder = ColorVideoDecoder::create(codec);
    ASSERT_TRUE(decoder);
    YCbCrImage image;
    image.allocate(kvtest::kCraftedColourWidth, kvtest::kCraftedColourHeight);

    const uint64_t before = kvtest::residentBytes();
    kvtest::resetPeakResident();
    EXPECT_FALSE(decoder->decode(unit.data(), unit.size(), image));
    const uint64_t added = kvtest::peakResidentBytes() - before;
    std::printf("%s: %.1f MiB added\n", colorVideoCodecName(codec), double(added) / (1 << 20));
    // One frame of the expected size and the decoder's own tables; one picture of the coded size
    // would be 24 MiB.
    if (!kvtest::sanitizedBuild()) {
        EXPECT_LE(added, kFixedAllowance / 2);
    }
}

// A video stream whose own headers give a picture larger than the recorded frame is refused
// before the decoder allocates that picture.
TEST(HostileRecordings, VideoFramesLargerThanTheirFrameAreRefusedBeforeTheyAreDecoded)
{
    std::vector<uint8_t> luma(size_t(kLargeVideoWidth) * kLargeVideoHeight, 90);
    std::vector<uint8_t> chroma(luma.size() / 2, 128);
    for (int32_t codec : {kColorVideoH264, kColorVideoH265}) {
        SCOPED_TRACE(colorVideoCodecName(codec));
        std::string why;
        if (!ColorVideoEncoder::available(codec, &why)) {
            ADD_FAILURE() << why;
            continue;
        }
        auto encoder = ColorVideoEncoder::create(codec);
        ColorVideoPacket packet;
        ASSERT_TRUE(encoder->encode(luma.data(), kLargeVideoWidth, chroma.data(), kLargeVideoWidth,
                                    kLargeVideoWidth, kLargeVideoHeight, packet));
        ASSERT_TRUE(packet.keyframe);
        const std::string path = scratchFile(std::string("large-keyframe-") + std::to_string(codec));
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(packet.bytes.data()), std::streamsize(packet.bytes.size()));
        EXPECT_EQ(kvtest::runTestInBoundedChild(kVideoChildTest, kVideoCaseVariable,
                                                std::to_string(codec) + " " + path, kExtraAddressSpace,
                                                kSecondsPerCase),
                  0);
    }
}

} // namespace hostile_recording_test
