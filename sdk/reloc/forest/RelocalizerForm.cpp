#include "reloc/forest/RelocalizerForm.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

namespace bv::reloc {

namespace {

enum FormTag : uint32_t {
    kVersionRecord = 0,
    kForestRecord = 1,
};

// The version record (12 bytes) and the forest record's header (8).
constexpr uint64_t kFormOverhead = bv::kRecordHeaderSize + sizeof(int32_t) + bv::kRecordHeaderSize;

} // namespace

bool isWholeRelocalizerForm(const std::vector<std::pair<uint32_t, uint64_t>>& records)
{
    return records.size() == 2 && records[0].first == kVersionRecord && records[0].second == sizeof(int32_t) &&
           records[1].first == kForestRecord;
}

uint64_t relocalizerFormSize(const RegressionForest* forest)
{
    return (forest ? forest->serializedSize() : 0) + kFormOverhead;
}

uint64_t writeRelocalizerForm(bv::SerializationBuffer& buffer, const RegressionForest* forest)
{
    const uint64_t start = buffer.position();
    if (!buffer.reserve(start + relocalizerFormSize(forest)))
        return 0;
    bv::SerializerHelper<FormTag> out(buffer);
    if (!out.writeValue(kVersionRecord, kRelocalizerFormVersion))
        return 0;
    // A forest that writes nothing leaves the header at length 0.
    if (forest)
        out.writeObject(kForestRecord, *forest);
    else
        out.writeBlock(kForestRecord, nullptr, 0);
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t readRelocalizerForm(const ByteBuffer& source, uint64_t offset,
                             std::unique_ptr<RegressionForest>& forest)
{
    forest.reset();
    if (offset > source.size())
        return 0;
    TaggedRecordReader in(source, offset);
    int32_t version = 0;
    if (!in.readValue(kVersionRecord, version) || version != kRelocalizerFormVersion)
        return 0;
    forest = std::make_unique<RegressionForest>();
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    if (!in.peekPayload(kForestRecord, payload, length)) {
        forest.reset();
        return 0;
    }
    // An empty record is a forest that wrote nothing (an untrained relocaliser). A forest that
    // fails part-way, or leaves bytes of its record unread, fails the whole form: half a forest
    // would answer queries as if it were trained.
    if (length > 0 && forest->deserialize(ByteBuffer::view(payload, length), 0) != length) {
        forest.reset();
        return 0;
    }
    in.skipRecord();
    return in.position() - offset;
}

} // namespace bv::reloc
