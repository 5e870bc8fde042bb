// Raw float, raw 16-bit, LZF and LZ4 (OpenNI-coded) depth files; the first byte picks the reader.

#include "fuzz_common.h"

#include <ntk/image/raw_image_files.h>
#include <ntk/utils/debug.h>

#include <vector>

// The first byte modulo 5 makes the choice and the rest is the content. An ntk::exception counts
// as an orderly refusal; any other exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString path = fuzz::writeInput(fuzz::freshFolder(), "depth", data + 1, size - 1);
    try {
        switch (data[0] % 5) {
        case 0: ntk::readRawFloatImage(path); break;
        case 1: ntk::readRaw16Image(path); break;
        case 2: ntk::readLzfDepth16Image(path); break;
        case 3: ntk::readLz4OpenniDepth16Image(path); break;
        // Remainder 4 decodes straight from memory, with a fixed room of 4096 values passed as the
        // limit.
        default: {
            std::vector<uint16_t> values(4096);
            size_t bytes = 0;
            ntk::decodeOpenniDepth(data + 1, size - 1, values.data(), values.size(), bytes);
        }
        }
    } catch (const ntk::exception&) {
    }
    return 0;
}
