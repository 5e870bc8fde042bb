// Recorded frames between two processes: both TUM stretches, recorded by the SDK's RGB-D
// recorder and played by a capture session, are written into the frame reply buffer by a
// service process through the shared library's container writers and read here, copied and
// borrowed, against the same recording played in this process.

#include "FramePlayer.h"
#include "RecordedStretch.h"
#include "../ServiceProcess.h"

#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "kvtest/TumStretch.h"

#include <KV/SharedMemoryBuffer.h>
#include <KV/XRWireFormat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using xrtest::run;
using xrtest::scratch;
using xrtest::writeFramesFile;
using Buffer = KV::SharedMemoryBuffer;
using Bytes = std::vector<uint8_t>;

// Sends one request of 20 bytes: the identifier at offset 0, the payload size (8) at offset 4 and
// the time at offset 12. The service's nextRequest looks at the identifier only, so the time
// doesn't choose the set it answers with. True only when all 20 bytes were written.
bool request(Buffer& requests, int32_t id, double time)
{
    uint8_t frame[20];
    const uint64_t size = 8;
    std::memcpy(frame, &id, 4);
    std::memcpy(frame + 4, &size, 8);
    std::memcpy(frame + 12, &time, 8);
    return requests.writeData(frame, sizeof(frame), Buffer::BlockForever) == sizeof(frame);
}

// Calls the serializer twice: with a null destination it returns the size needed, which sizes the
// vector, and the second call fills it.
template <typename Frame>
Bytes serialized(const Frame& frame)
{
    Bytes bytes(frame.serializeToSharedMemory(nullptr, 0, KV::OwnImage));
    frame.serializeToSharedMemory(bytes.data(), bytes.size(), KV::OwnImage);
    return bytes;
}

// A colour block without the time at which the playing process finished the frame (its own
// clock, so two playbacks of one recording differ there): the metadata record's header (8 bytes)
// and the metadata up to that time (224 bytes) come first.
Bytes withoutPlaybackTime(Bytes block)
{
    constexpr size_t kPlaybackTimeAt = 8 + 224;
    // Clears bytes 232 to 239. A block shorter than 240 bytes has no such field and is returned
    // unchanged.
    if (block.size() >= kPlaybackTimeAt + 8)
        std::fill(block.begin() + kPlaybackTimeAt, block.begin() + kPlaybackTimeAt + 8, uint8_t(0));
    return block;
}

// The next reply, held (release it): its payload size, null unless it has the expected type and
// its payload fits the buffer.
const uint8_t* awaitReply(Buffer& replies, int32_t expectedType, uint64_t& size)
{
    const uint8_t* view = replies.acquireInputBuffer(Buffer::BlockForever);
    if (!view)
        return nullptr;
    int32_t type;
    std::memcpy(&type, view, 4);
    // The size is set even when the reply is then rejected, so callers must test the returned view
    // and not the size.
    std::memcpy(&size, view + 4, 8);
    // The header is subtracted from the capacity, not added to the size, so a huge size in a bad
    // reply can't wrap around and pass.
    if (type != expectedType || size > xrtest::kFrameBufferBytes - xrtest::kHeaderBytes) {
        ADD_FAILURE() << "reply type " << type << " of " << size << " bytes";
        // A rejected reply is released here, because the caller gets null and has nothing to
        // release.
        replies.releaseInputBuffer(view);
        return nullptr;
    }
    return view;
}

struct Transfer {
    size_t sets = 0;
    uint64_t colourBytes = 0, depthBytes = 0;
};

// Reads the reply to one frame request, copied and then borrowed, and checks each against the
// reference frame.
void readColour(Buffer& replies, const KV::ColorFrame& reference, size_t index, Transfer& transfer)
{
    uint64_t size = 0;
    const uint8_t* view = awaitReply(replies, xrtest::kColorFrameReply, size);
    ASSERT_NE(view, nullptr);
    const Bytes expected = serialized(reference);
    // The container adds 72 bytes to the serialized colour frame; the depth container below adds
    // 8.
    EXPECT_EQ(size, expected.size() + 72) << "the exact container size";
    for (const KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
        KV::ColorFrameContainer container;
        // Reading advances the cursor, so each pass starts again from the payload of the same held
        // reply.
        const uint8_t* cursor = view + xrtest::kHeaderBytes;
        ASSERT_EQ(KV::readFromBufferAndAdvance(cursor, size, container, ownership), size) << index;
        const KV::ColorFrame& frame = container.colorFrame;
        ASSERT_TRUE(frame.isValid());
        EXPECT_EQ(frame.width(), reference.width());
        EXPECT_EQ(frame.presentationTimestamp(), reference.presentationTimestamp());
        ASSERT_EQ(frame.ySize(), reference.ySize());
        EXPECT_EQ(std::memcmp(frame.yData(), reference.yData(), reference.ySize()), 0) << index;
        // Whole blocks are compared with the playback time cleared on both sides, since the
        // service and this process each played the recording on their own clock.
        EXPECT_EQ(withoutPlaybackTime(serialized(frame)), withoutPlaybackTime(expected))
            << "pixels and metadata, frame " << index;
        // The service puts its running set number, from 0, into this matrix element, so a skipped
        // or repeated set shows up here even if its pixels look alike.
        EXPECT_EQ(container.matrix.m[12], float(index));
        // Tells the two ownership modes apart by address: borrowed pixels lie inside the reply
        // buffer, copied ones outside it.
        const bool inView = frame.yData() >= view && frame.yData() < view + xrtest::kFrameBufferBytes;
        EXPECT_EQ(inView, ownership == KV::BorrowPixels);
    }
    transfer.colourBytes += size;
    // Released only after the loop, when the container with the borrowed pixels is gone; its
    // pointers lead into this view.
    replies.releaseInputBuffer(view);
}

// Same two passes as readColour, but the serialized depth frames must match in full, with no field
// cleared.
void readDepth(Buffer& replies, const KV::DepthFrame& reference, size_t index, Transfer& transfer)
{
    uint64_t size = 0;
    const uint8_t* view = awaitReply(replies, xrtest::kDepthFrameReply, size);
    ASSERT_NE(view, nullptr);
    const Bytes expected = serialized(reference);
    EXPECT_EQ(size, expected.size() + 8);
    const size_t pixels = size_t(reference.width()) * size_t(reference.height());
    for (const KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
        KV::DepthFrameContainer container;
        const uint8_t* cursor = view + xrtest::kHeaderBytes;
        ASSERT_EQ(KV::readFromBufferAndAdvance(cursor, size, container, ownership), size) << index;
        const KV::DepthFrame& frame = container.depthFrame;
        ASSERT_TRUE(frame.isValid());
        EXPECT_EQ(frame.timestamp(), reference.timestamp());
        ASSERT_EQ(frame.width(), reference.width());
        ASSERT_EQ(frame.height(), reference.height());
        // Compares bytes, not float values, so a NaN pixel equals its exact copy. A 640 by 480
        // frame is 1,228,800 bytes.
        EXPECT_EQ(std::memcmp(frame.depthInMillimeters(), reference.depthInMillimeters(), pixels * sizeof(float)), 0)
            << index;
        EXPECT_EQ(serialized(frame), expected) << "pixels and metadata, frame " << index;
    }
    transfer.depthBytes += size;
    replies.releaseInputBuffer(view);
}

// The parameter picks the stretch: true for the fast one, false for the slow one.
class TumFrameTransfer : public testing::TestWithParam<bool>
{
};

// Keeps two players of one recording in step: the service advances a set after answering a colour
// and a depth request, and this process advances its reference player once per loop.
TEST_P(TumFrameTransfer, FramesArriveInTheOtherProcessByteForByte)
{
    const bool fast = GetParam();
    kvtest::TumStretch stretch;
    const std::string folder = fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath();
    if (!stretch.open(folder))
        GTEST_SKIP() << "no TUM stretch at " << folder;
    const std::string name = fast ? "tum_fast" : "tum_slow";
    const std::string frames = scratch(name + ".frames"), recording = scratch(name + ".bvr");
    ASSERT_TRUE(writeFramesFile(stretch, frames));
    ASSERT_EQ(run({KV_RGBD_RECORDING_WRITER, frames, recording, "--codec", "1"}), 0);
    std::remove(frames.c_str());

    // The stretch name and process id keep the buffers of the two instances, and of test runs side
    // by side, apart.
    const std::string suffix = "_" + name + "_" + std::to_string(getpid());
    xrtest::ServiceProcess service;
    ASSERT_TRUE(service.start({KV_XR_FRAME_SERVICE, recording, suffix}));
    // Both buffers are opened, not created, so the service has to be started first. The access
    // types mirror the service's: this side writes requests and reads replies.
    Buffer requests(Buffer::InitializationMode::Open, Buffer::AccessType::ReadWrite,
                    Buffer::SynchronizationMode::WaitForNewData, "Local\\XRService_e" + suffix, xrtest::kFrameBufferBytes);
    Buffer replies(Buffer::InitializationMode::Open, Buffer::AccessType::ReadOnly,
                   Buffer::SynchronizationMode::WaitForNewData, "Local\\XRService_f" + suffix, xrtest::kFrameBufferBytes);
    ASSERT_TRUE(requests.initialize());
    ASSERT_TRUE(replies.initialize());

    xrtest::FramePlayer reference;
    ASSERT_TRUE(reference.start(recording));
    Transfer transfer;
    KV::ColorFrame colour;
    KV::DepthFrame depth;
    while (reference.next(colour, depth)) {
        // Colour before depth, as the service expects them; any other identifier makes it exit
        // with status 1.
        ASSERT_TRUE(request(requests, xrtest::kReadLastVisibleFrame, colour.presentationTimestamp()));
        readColour(replies, colour, transfer.sets, transfer);
        ASSERT_TRUE(request(requests, xrtest::kReadLastDepthFrame, depth.timestamp()));
        readDepth(replies, depth, transfer.sets, transfer);
        // An ASSERT inside readColour or readDepth leaves only that helper, so the test itself has
        // to stop here.
        if (HasFatalFailure())
            return;
        ++transfer.sets;
    }
    // After the last set: no newer image.
    ASSERT_TRUE(request(requests, xrtest::kReadLastVisibleFrame, 0.0));
    // The service waits for this one extra request after its last set, and exits with 0 once it is
    // answered.
    const uint8_t* view = replies.acquireInputBuffer(Buffer::BlockForever);
    ASSERT_NE(view, nullptr);
    int32_t type, status;
    std::memcpy(&type, view, 4);
    // The status is the first payload field, right after the 12-byte header.
    std::memcpy(&status, view + 12, 4);
    replies.releaseInputBuffer(view);
    EXPECT_EQ(type, xrtest::kDataNotWritten);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(service.end(), 0) << "the service wrote every reply, and nothing for an invalid frame";
    std::remove(recording.c_str());

    // The loop ends with the reference player, so a set lost while recording would show as a
    // smaller count.
    EXPECT_EQ(transfer.sets, stretch.size()) << "every recorded set, in order";
    std::printf("%s stretch: %zu sets, %.1f MB of colour and %.1f MB of depth containers\n", fast ? "fast" : "slow",
                transfer.sets, double(transfer.colourBytes) / 1e6, double(transfer.depthBytes) / 1e6);
}

INSTANTIATE_TEST_SUITE_P(BothStretches, TumFrameTransfer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Slow"; });

} // namespace
