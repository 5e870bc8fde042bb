// The XR wire format's readers over bytes from another process: strings, colour, depth and
// multi-camera frame containers (copied and borrowed), meshes, predictions and the fixed records.
// The first byte picks the reader. No reader may consume more than its bytes, and what a mesh or
// prediction reader accepts must write back to the very bytes it read.

#include "fuzz_common.h"

#include "xr/wire/InternalStateWire.h"

#include <KV/XRWireFormat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void readPlanes(const KV::ColorFrame& frame)
{
    volatile uint32_t sum = 0;
    if (const uint8_t* luma = frame.yData())
        for (uint64_t i = 0; i < frame.ySize(); ++i)
            sum = sum + luma[i];
}

template <typename Container>
void expectSameBytes(const Container& container, const std::vector<uint8_t>& bytes, uint64_t consumed)
{
    std::vector<uint8_t> again(consumed + 1);
    uint8_t* cursor = again.data();
    if (KV::writeToBufferAndAdvance(container, cursor, again.size()) != consumed ||
        std::memcmp(again.data(), bytes.data(), consumed) != 0)
        std::abort();
}

// A prediction's validity byte reads as a flag: any value but 0 writes back as 1.
std::vector<uint8_t> withFlagBytes(const uint8_t* bytes, uint64_t consumed)
{
    std::vector<uint8_t> flagged(bytes, bytes + consumed);
    for (uint64_t at = 16; at < consumed; at += 73)
        flagged[at] = flagged[at] != 0;
    return flagged;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // A block of its own, so that reads past its end are caught.
    std::vector<uint8_t> block(data + 1, data + size);
    const uint8_t* bytes = block.empty() ? nullptr : block.data();
    const uint64_t available = block.size();
    const uint8_t* cursor = bytes;
    uint64_t consumed = 0;
    switch (data[0] % 8) {
    case 0: {
        std::string text;
        consumed = KV::readFromBufferAndAdvance(cursor, available, text);
        if (consumed && consumed != 8 + text.size())
            std::abort();
        break;
    }
    case 1:
    case 2: {
        KV::ColorFrameContainer container;
        consumed = KV::readFromBufferAndAdvance(cursor, available, container,
                                                data[0] % 8 == 1 ? KV::CopyPixels : KV::BorrowPixels);
        readPlanes(container.colorFrame);
        break;
    }
    case 3: {
        KV::DepthFrameContainer container;
        consumed = KV::readFromBufferAndAdvance(cursor, available, container, KV::CopyPixels);
        if (const float* mm = container.depthFrame.depthInMillimeters()) {
            volatile float sum = 0;
            for (int64_t i = 0; i < int64_t(container.depthFrame.width()) * container.depthFrame.height(); ++i)
                sum = sum + mm[i];
        }
        break;
    }
    case 4: {
        KV::MultiColorFrameContainer container;
        consumed = KV::readFromBufferAndAdvance(cursor, available, container,
                                                data[0] & 8 ? KV::BorrowPixels : KV::CopyPixels);
        for (int i = 0; i < container.multiCameraColorFrame.getNumberOfCameras(); ++i)
            readPlanes(container.multiCameraColorFrame.getColorFrame(i));
        break;
    }
    case 5: {
        KV::MeshSharedMemoryContainer mesh;
        consumed = KV::readFromBufferAndAdvance(cursor, available, mesh);
        if (consumed)
            expectSameBytes(mesh, std::vector<uint8_t>(bytes, bytes + consumed), consumed);
        break;
    }
    case 6: {
        KV::PredictionContainer predictions;
        consumed = KV::readFromBufferAndAdvance(cursor, available, predictions);
        if (consumed)
            expectSameBytes(predictions, withFlagBytes(bytes, consumed), consumed);
        break;
    }
    default: {
        KV::OpenVRTrackingStatus status;
        KV::PerformanceMetrics metrics;
        KV::PontraEngineInternalState state;
        consumed = KV::readFromBufferAndAdvance(cursor, available, status);
        const uint8_t* second = bytes;
        if (KV::readFromBufferAndAdvance(second, available, metrics) > available)
            std::abort();
        second = bytes;
        if (KV::readFromBufferAndAdvance(second, available, state) > available)
            std::abort();
        break;
    }
    }
    if (consumed > available || (consumed && cursor != bytes + consumed) || (!consumed && cursor != bytes))
        std::abort();
    return 0;
}
