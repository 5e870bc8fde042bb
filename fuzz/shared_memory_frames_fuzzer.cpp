// Shared-memory frame blocks from another process: the depth, colour (copied and borrowed) and
// multi-camera colour readers over arbitrary bytes. The first byte picks the reader; every pixel
// a reader hands out is read back, so that a plane larger than its bytes is caught.

#include "fuzz_common.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

#include <cstdlib>
#include <vector>

namespace {

// The sum of a frame's luma, read whole.
void readLuma(const KV::ColorFrame& frame)
{
    const uint8_t* luma = frame.yData();
    if (!luma)
        return;
    volatile uint32_t sum = 0;
    for (uint64_t i = 0; i < frame.ySize(); ++i)
        sum = sum + luma[i];
    const uint8_t* chroma = frame.cbcrData();
    for (uint64_t i = 0; chroma && i < frame.cbcrSize(); ++i)
        sum = sum + chroma[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // A block of its own, so that reads past its end are caught.
    std::vector<uint8_t> block(data + 1, data + size);
    uint8_t* bytes = block.empty() ? nullptr : block.data();
    switch (data[0] % 4) {
    case 0: {
        KV::DepthFrame frame;
        if (frame.deserializeFromSharedMemory(bytes, block.size(), KV::CopyPixels) > block.size())
            std::abort();
        if (const float* mm = frame.depthInMillimeters()) {
            volatile float sum = 0;
            for (int64_t i = 0; i < int64_t(frame.width()) * frame.height(); ++i)
                sum = sum + mm[i];
        }
        break;
    }
    case 1:
    case 2: {
        KV::ColorFrame frame;
        const KV::Ownership ownership = data[0] % 4 == 1 ? KV::CopyPixels : KV::BorrowPixels;
        if (frame.deserializeFromSharedMemory(bytes, block.size(), ownership) > block.size())
            std::abort();
        readLuma(frame);
        break;
    }
    default: {
        KV::MultiCameraColorFrame frame;
        const KV::Ownership ownership = data[0] & 4 ? KV::BorrowPixels : KV::CopyPixels;
        if (frame.deserializeFromSharedMemory(bytes, block.size(), ownership) > block.size())
            std::abort();
        for (int i = 0; i < frame.getNumberOfCameras(); ++i)
            readLuma(frame.getColorFrame(i));
        break;
    }
    }
    return 0;
}
