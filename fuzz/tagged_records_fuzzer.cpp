// Tagged records: every typed read the library makes, over arbitrary bytes.

#include "fuzz_common.h"

#include "base/serialization/TaggedRecordReader.h"

#include <string>
#include <vector>

// Runs over the whole input once per tag value 0 to 3, each pass with a new reader and one kind of
// read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (uint32_t tag = 0; tag < 4; ++tag) {
        TaggedRecordReader reader(data, size);
        while (!reader.failed() && reader.remaining() > 0) {
            uint64_t value = 0;
            std::string text;
            std::vector<float> values;
            ByteBuffer bytes;
            const uint64_t before = reader.position();
            switch (tag) {
            case 0: reader.readValue(reader.nextTagIs(1) ? 1 : 0, value); break;
            case 1: reader.readString(1, text); break;
            case 2: reader.readArray(1, values); break;
            default: reader.readBytes(1, bytes); break;
            }
            // A read that leaves the position unchanged would repeat forever, so its record is
            // skipped, and the pass ends when skipping fails too.
            if (reader.position() == before && !reader.skipRecord())
                break;
        }
    }
    return 0;
}
