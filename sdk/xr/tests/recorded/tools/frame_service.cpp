// Test helper: a frame service in a process of its own, using the shared library only. It plays
// a recording without dropping frames and answers each frame request of a reader with the
// current set's colour (request 14) or depth frame (request 15), written in place into the reply
// buffer by the library's container writers; once the recording has ended it answers status 5,
// "No image is more recent", and exits.
//
//   kv_xr_frame_service <recording.bvr> <name suffix>
//
// The buffers are "XRService_e<suffix>" (requests) and "XRService_f<suffix>" (replies). Prints
// "ready" once they exist. Exit status 0 when every reply was written; 3 when the library wrote
// an invalid frame, or moved the cursor for it.

#include "FramePlayer.h"

#include <KV/SharedMemoryBuffer.h>
#include <KV/XRWireFormat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Buffer = KV::SharedMemoryBuffer;

void writeHeader(uint8_t*& cursor, int32_t type, uint64_t size)
{
    std::memcpy(cursor, &type, 4);
    std::memcpy(cursor + 4, &size, 8);
    cursor += xrtest::kHeaderBytes;
}

// The identifier of the next request.
int32_t nextRequest(Buffer& requests)
{
    const uint8_t* view = requests.acquireInputBuffer(Buffer::BlockForever);
    if (!view)
        return -1;
    int32_t id;
    std::memcpy(&id, view, 4);
    requests.releaseInputBuffer(view);
    return id;
}

template <typename Container>
bool reply(Buffer& replies, int32_t type, const Container& container)
{
    uint8_t* none = nullptr;
    const uint64_t size = KV::writeToBufferAndAdvance(container, none, 0, KV::OwnImage);
    uint8_t* view = replies.acquireOutputBuffer(xrtest::kFrameBufferBytes, Buffer::BlockForever);
    if (!view)
        return false;
    uint8_t* cursor = view;
    writeHeader(cursor, type, size);
    const bool written =
        KV::writeToBufferAndAdvance(container, cursor, xrtest::kFrameBufferBytes - xrtest::kHeaderBytes, KV::OwnImage) ==
        size;
    replies.releaseOutputBuffer(view);
    return written && size > 0;
}

bool replyNoNewerImage(Buffer& replies)
{
    const std::string text = "No image is more recent";
    uint8_t* view = replies.acquireOutputBuffer(xrtest::kFrameBufferBytes, Buffer::BlockForever);
    if (!view)
        return false;
    uint8_t* cursor = view;
    writeHeader(cursor, xrtest::kDataNotWritten, 12 + text.size());
    const int32_t status = 5;
    const uint64_t length = text.size();
    std::memcpy(cursor, &status, 4);
    std::memcpy(cursor + 4, &length, 8);
    std::memcpy(cursor + 12, text.data(), text.size());
    replies.releaseOutputBuffer(view);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kv_xr_frame_service <recording.bvr> <name suffix>\n");
        return 2;
    }
    const std::string suffix = argv[2];
    Buffer requests(Buffer::InitializationMode::Create, Buffer::AccessType::ReadOnly,
                    Buffer::SynchronizationMode::WaitForNewData, "Local\\XRService_e" + suffix, xrtest::kFrameBufferBytes);
    Buffer replies(Buffer::InitializationMode::Create, Buffer::AccessType::ReadWrite,
                   Buffer::SynchronizationMode::WaitForNewData, "Local\\XRService_f" + suffix, xrtest::kFrameBufferBytes);
    if (!requests.initialize() || !replies.initialize())
        return 1;

    // An invalid frame is refused whole.
    uint8_t probe[64];
    uint8_t* cursor = probe;
    if (KV::writeToBufferAndAdvance(KV::ColorFrameContainer(), cursor, sizeof(probe), KV::OwnImage) != 0 ||
        KV::writeToBufferAndAdvance(KV::DepthFrameContainer(), cursor, sizeof(probe), KV::OwnImage) != 0 ||
        cursor != probe)
        return 3;

    xrtest::FramePlayer player;
    if (!player.start(argv[1]))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    KV::ColorFrameContainer colour;
    KV::DepthFrameContainer depth;
    int index = 0;
    while (player.next(colour.colorFrame, depth.depthFrame)) {
        colour.matrix = KV::Matrix4::identity();
        colour.matrix.m[12] = float(index++);
        if (nextRequest(requests) != xrtest::kReadLastVisibleFrame || !reply(replies, xrtest::kColorFrameReply, colour))
            return 1;
        if (nextRequest(requests) != xrtest::kReadLastDepthFrame || !reply(replies, xrtest::kDepthFrameReply, depth))
            return 1;
    }
    if (nextRequest(requests) < 0 || !replyNoNewerImage(replies))
        return 1;
    return 0;
}
