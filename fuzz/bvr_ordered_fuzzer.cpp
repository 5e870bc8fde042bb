// BVR recordings through the time-ordered reader (every sample, in arrival order), over arbitrary
// files. The first byte picks the reorder window.

#include "fuzz_common.h"

#include "recording/BVRTimeOrderedReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path =
        fuzz::writeInput(fuzz::freshFolder(), "input.bvr", data + 1, size - 1).toStdString();
    BVRTimeOrderedReader reader;
    reader.reorderWindow = (data[0] >> 1) % 4 * 0.05;
    if (!reader.open(path))
        return 0;
    RecordedEvent event;
    for (int samples = 0; samples < 10000 && reader.nextSample(event); ++samples) {
    }
    return 0;
}
