// A saved keypoint set over arbitrary bytes: keypoints (nested or raw), descriptors, depths, the
// second image's keypoints and descriptors, and the parameters its descriptor index is rebuilt
// with. A set that loads must write what it reads back, index included.

#include "fuzz_common.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/KeypointSetSerializer.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bv::slam::KeypointSetSerializer reader;
    if (reader.deserialize(ByteBuffer::view(data, size), 0) == 0)
        return 0;
    const bv::slam::KeypointSet& set = reader.value();

    bv::MemoryBlockBuffer buffer;
    const uint64_t written = bv::slam::KeypointSetSerializer(set).serialize(buffer);
    bv::slam::KeypointSetSerializer again;
    if (written == 0 || again.deserialize(ByteBuffer::view(buffer.data(), written), 0) != written ||
        bool(again.value().descriptorIndex) != bool(set.descriptorIndex))
        std::abort(); // a loaded set must write what it reads back
    return 0;
}
