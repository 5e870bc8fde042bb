/*
 * Writes loop constraints and the lists holding them as tagged records, and reads them back. A
 * constraint becomes a block of fixed fields followed by its matches, copied as raw memory. The
 * lists' serializer nests constraint serializers inside its own records and adds the tested pairs
 * as one flat array. Writer and reader go through the tags in the same order. Each serialize and
 * deserialize returns the number of bytes it covered, or 0 on failure.
 */
#include "slam/world/LoopClosureSerializers.h"

#include "base/serialization/SerializationBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <cstring>

namespace bv {
namespace slam {

namespace {

// Offsets of the constraint's fixed fields.
constexpr size_t kTimesAt = 0;
// Seven doubles take 56 bytes, so the first id starts at 16 + 56 = 72. Two ids of 16 bytes then
// lead to 88 and 104, and the 4-byte count ends at 108 of the 112 bytes.
constexpr size_t kRelativeAt = 16;
constexpr size_t kFrameAAt = 72;
constexpr size_t kFrameBAt = 88;
constexpr size_t kInlierCountAt = 104;

// These numbers are stored in saved data, so changing one makes existing records unreadable.
enum ConstraintTag : uint32_t { kFixedTag = 0, kMatchesTag = 1 };
enum ListsTag : uint32_t {
    kPendingTag = 0,
    kAcceptedTag = 1,
    kRejectedTag = 2,
    kAdjustmentTag = 3,
    kLastAcceptedTag = 4,
    kTestedPairsTag = 5,
};

// Matches and ids are saved by copying their memory, so a change of size must stop the build
// instead of silently changing the format.
static_assert(sizeof(KeypointMatch) == 24, "a saved match is three 64-bit words");
static_assert(sizeof(FrameId) == 16, "a saved FrameId is two 64-bit words");

// One tested pair as it is saved.
struct SavedPair {
    // The member order is the saved order, since arrays of this struct are written as they lie in
    // memory.
    FrameId older;
    FrameId newer;
};

using SharedConstraintSerializer = SharedPtrSerializer<LoopConstraint, LoopConstraintSerializer>;
using ConstraintListSerializer = VectorSerializer<std::shared_ptr<LoopConstraint>, SharedConstraintSerializer>;

void packFixed(const LoopConstraint& c, uint8_t* bytes)
{
    // Must come before the copies: bytes 108 to 111 are written by nothing else and would
    // otherwise carry stale stack contents into the output.
    std::memset(bytes, 0, LoopConstraintSerializer::kFixedBytes);
    const double times[2] = {c.timeA, c.timeB};
    std::memcpy(bytes + kTimesAt, times, sizeof(times));
    std::memcpy(bytes + kRelativeAt, c.relative.values, 7 * sizeof(double));
    std::memcpy(bytes + kFrameAAt, &c.frameA, sizeof(FrameId));
    std::memcpy(bytes + kFrameBAt, &c.frameB, sizeof(FrameId));
    std::memcpy(bytes + kInlierCountAt, &c.inlierCount, sizeof(int32_t));
}

void unpackFixed(const uint8_t* bytes, LoopConstraint& c)
{
    double times[2];
    std::memcpy(times, bytes + kTimesAt, sizeof(times));
    c.timeA = times[0];
    c.timeB = times[1];
    std::memcpy(c.relative.values, bytes + kRelativeAt, 7 * sizeof(double));
    std::memcpy(&c.frameA, bytes + kFrameAAt, sizeof(FrameId));
    std::memcpy(&c.frameB, bytes + kFrameBAt, sizeof(FrameId));
    std::memcpy(&c.inlierCount, bytes + kInlierCountAt, sizeof(int32_t));
}

} // namespace

uint64_t LoopConstraintSerializer::serializedSize() const
{
    // Two headers, the fixed block and 24 bytes per match: 10 matches give 112 + 240 = 352 bytes
    // plus the headers.
    return 2 * kRecordHeaderSize + kFixedBytes + m_value.matches.size() * sizeof(KeypointMatch);
}

uint64_t LoopConstraintSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    uint8_t fixed[kFixedBytes];
    packFixed(m_value, fixed);
    // The matches record is written even for an empty list, with length 0, because the reader asks
    // for its tag.
    if (!writeRecordBlock(buffer, kFixedTag, fixed, kFixedBytes) ||
        !writeRecordBlock(buffer, kMatchesTag, m_value.matches.data(),
                          m_value.matches.size() * sizeof(KeypointMatch)))
        return 0;
    // The buffer may already hold earlier data, so the size is the distance from start.
    return buffer.position() - start;
}

uint64_t LoopConstraintSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value = LoopConstraint();
    TaggedRecordReader reader(source, offset);
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    // The length is checked before unpackFixed, which reads at fixed offsets without bounds checks
    // of its own.
    if (!reader.peekPayload(kFixedTag, payload, length) || length != kFixedBytes)
        return 0;
    unpackFixed(payload, m_value);
    reader.skipRecord();
    // A failure here returns 0 with the fixed fields already set, so the value is meaningful only
    // after a non-zero result.
    if (!reader.readPodVector(kMatchesTag, m_value.matches, true))
        return 0;
    return reader.position() - offset;
}

uint64_t LoopClosureListsSerializer::serializedSize() const
{
    const LoopClosureLists& lists = m_value;
    // One header for each of the four lists, the last accepted constraint and the tested pairs.
    uint64_t size = 6 * kRecordHeaderSize;
    for (const LoopConstraintList* list :
         {&lists.pending, &lists.accepted, &lists.rejected, &lists.adjustment})
        size += ConstraintListSerializer(*list).serializedSize();
    size += SharedConstraintSerializer(lists.lastAccepted).serializedSize();
    return size + lists.testedPairs.size() * sizeof(SavedPair);
}

uint64_t LoopClosureListsSerializer::serialize(SerializationBuffer& buffer) const
{
    const LoopClosureLists& lists = m_value;
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    writeNestedRecord(buffer, kPendingTag, ConstraintListSerializer(lists.pending));
    writeNestedRecord(buffer, kAcceptedTag, ConstraintListSerializer(lists.accepted));
    writeNestedRecord(buffer, kRejectedTag, ConstraintListSerializer(lists.rejected));
    writeNestedRecord(buffer, kAdjustmentTag, ConstraintListSerializer(lists.adjustment));
    writeNestedRecord(buffer, kLastAcceptedTag, SharedConstraintSerializer(lists.lastAccepted));
    // The set's nodes are scattered in memory, so the pairs are first copied into one contiguous
    // block. They follow the set's sorted order, so equal sets give equal bytes.
    std::vector<SavedPair> pairs;
    pairs.reserve(lists.testedPairs.size());
    for (const auto& pair : lists.testedPairs)
        pairs.push_back({pair.first, pair.second});
    writeRecordBlock(buffer, kTestedPairsTag, pairs.data(), pairs.size() * sizeof(SavedPair));
    // The results of the single writes are not looked at above; a failure in one of them is picked
    // up here from the buffer's state.
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t LoopClosureListsSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    m_value = LoopClosureLists();
    LoopClosureLists& lists = m_value;
    TaggedRecordReader reader(source, offset);
    const std::pair<uint32_t, LoopConstraintList*> listRecords[] = {
        {kPendingTag, &lists.pending},
        {kAcceptedTag, &lists.accepted},
        {kRejectedTag, &lists.rejected},
        {kAdjustmentTag, &lists.adjustment},
    };
    // Lists read before a failing one stay in the value, although the result is 0.
    for (const auto& record : listRecords) {
        ConstraintListSerializer list;
        if (!reader.readRecord(record.first, list, true))
            return 0;
        *record.second = list.takeValue();
    }
    SharedConstraintSerializer last;
    if (!reader.readRecord(kLastAcceptedTag, last, true))
        return 0;
    lists.lastAccepted = last.takeValue();
    std::vector<SavedPair> pairs;
    if (!reader.readPodVector(kTestedPairsTag, pairs, true))
        return 0;
    for (const SavedPair& pair : pairs)
        lists.testedPairs.emplace(pair.older, pair.newer);
    return reader.position() - offset;
}

} // namespace slam
} // namespace bv
