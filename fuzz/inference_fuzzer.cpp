// Inference payloads, as a service's reply or a reply-cache file brings them: the reader over
// arbitrary bytes, then what it accepted written again (raw and compressed) and read back, which
// must give the same tensors, and the request key of them.

#include "fuzz_common.h"

#include "inference/InferencePayload.h"

#include "base/Exception.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// A decoding limit well above the corpus's tensors and far below the memory limit of a campaign.
constexpr uint64_t kFuzzDecodeLimit = uint64_t(64) << 20;

bool sameTensors(const bv::TensorMap& a, const bv::TensorMap& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const size_t bytes = i->second.total() * i->second.elemSize();
        if (i->first != j->first || i->second.type() != j->second.type() ||
            i->second.size() != j->second.size() ||
            (bytes > 0 && std::memcmp(i->second.data, j->second.data, bytes) != 0))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bv::TensorMap tensors;
    kvjson::Json metadata;
    try {
        metadata = bv::readInferencePayload(data, size, tensors, kFuzzDecodeLimit);
    } catch (const bv::exception&) {
        return 0;
    }
    // One buffer for all inputs: the writer's 16 MiB reservation is made once, not per input.
    static bv::MemoryBlockBuffer buffer;
    for (const int32_t compression : {0, 1}) {
        buffer.setPosition(0);
        bv::writeInferencePayload(buffer, metadata, tensors, compression);
        bv::TensorMap again;
        bv::readInferencePayload(buffer.data(), size_t(buffer.position()), again, kFuzzDecodeLimit);
        if (!sameTensors(tensors, again))
            std::abort();
    }
    (void)bv::hashInferenceRequest(metadata, tensors);
    return 0;
}
