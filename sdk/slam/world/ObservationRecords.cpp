// The saved form of the observation graphs and of the observation index.

#include "base/ByteBuffer.h"
#include "base/serialization/SerializationBuffer.h"
#include "slam/records/covisibility/CovisibilityRecordIo.h"
#include "slam/world/ObservationIndex.h"

#include <cstring>

namespace bv {
namespace slam {

namespace {

using records::RecordCursor;
using records::RecordWriter;

// Each record is an 8-byte header followed by the object's raw bytes, so a change to the size or
// layout of these types changes the saved form.
constexpr uint32_t kFrameIdRecord = 8 + sizeof(FrameId);
constexpr uint32_t kFeatureRefRecord = 8 + sizeof(FeatureRef);
constexpr uint32_t kKeyRecord = 8 + sizeof(ObservationKey);
constexpr uint32_t kObservationRecord = 8 + sizeof(Observation);
// Bytes of one stored observation: {1, 56} + key record + {2, 80} + value record.
constexpr uint64_t kObservationEntryBytes = 8 + kKeyRecord + 8 + kObservationRecord;
constexpr uint64_t kCountRecordBytes = 16;
constexpr int32_t kTableCount = 2;

void writeObservationMap(RecordWriter& w, const ObservationGraph::ObservationMap& map)
{
    w.podRecord(0, static_cast<uint64_t>(map.size()));
    for (const auto& entry : map) {
        w.header(1, kKeyRecord);
        w.podRecord(0, entry.first);
        w.header(2, kObservationRecord);
        w.podRecord(0, entry.second);
    }
}

template <typename Map>
void writeKeyedMaps(RecordWriter& w, const Map& maps)
{
    using Key = typename Map::key_type;
    w.podRecord(0, static_cast<uint64_t>(maps.size()));
    for (const auto& entry : maps) {
        w.header(1, static_cast<uint32_t>(8 + sizeof(Key)));
        w.podRecord(0, entry.first);
        // The nested map's length depends on its count, so open and close frame it; the key
        // record's length is fixed and goes straight into its header.
        const size_t value = w.open(2);
        writeObservationMap(w, entry.second);
        w.close(value);
    }
}

template <typename T>
T readElement(const uint8_t* data, uint64_t begin, uint64_t end)
{
    T value{};
    RecordCursor in(data, end, begin);
    in.podRecord(0, value);
    return value;
}

// begin and end are absolute offsets into data, and RecordCursor takes the end before the start. A
// missing record ends the loop and keeps the entries read so far.
void readObservationMap(const uint8_t* data, uint64_t begin, uint64_t end,
                        ObservationGraph::ObservationMap& map)
{
    RecordCursor in(data, end, begin);
    uint64_t n = 0;
    if (!in.count(n))
        return;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t kb = 0, ke = 0, vb = 0, ve = 0;
        if (!in.enter(1, kb, ke) || !in.enter(2, vb, ve))
            return;
        ObservationKey key;
        // An unreadable key falls back to the default one, and its observation is still offered to
        // the map.
        if (!RecordCursor(data, ke, kb).podRecord(0, key))
            key = ObservationKey();
        map.emplace(key, readElement<Observation>(data, vb, ve));
    }
}

template <typename Map>
void readKeyedMaps(const uint8_t* data, uint64_t begin, uint64_t end, Map& maps)
{
    using Key = typename Map::key_type;
    RecordCursor in(data, end, begin);
    uint64_t n = 0;
    if (!in.count(n))
        return;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t kb = 0, ke = 0, vb = 0, ve = 0;
        if (!in.enter(1, kb, ke) || !in.enter(2, vb, ve))
            return;
        Key key;
        RecordCursor(data, ke, kb).podRecord(0, key);
        typename Map::mapped_type map;
        readObservationMap(data, vb, ve, map);
        maps.emplace(key, std::move(map));
    }
}

template <typename Map>
uint64_t keyedMapsSize(const Map& maps, uint64_t keyRecord)
{
    // Must mirror writeKeyedMaps. A key with 2 observations takes 8 + keyRecord for the key, 8 +
    // 16 for the value's header and count, and 2 * 152 for the entries, which is keyRecord + 336
    // bytes.
    uint64_t size = kCountRecordBytes;
    for (const auto& entry : maps)
        size += 8 + keyRecord + 8 + kCountRecordBytes + kObservationEntryBytes * entry.second.size();
    return size;
}

} // namespace

// Graph ---------------------------------------------------------------------------------------

uint64_t ObservationGraph::serializedSize() const
{
    // The 49 bytes are three 8-byte headers for the nested records 0 to 2, 16 for the observation
    // count and 9 for the one-byte flag.
    return keyedMapsSize(m_landmarks, kFeatureRefRecord) + keyedMapsSize(m_frames, kFrameIdRecord) +
           covisibility.serializedSize() + 49;
}

void ObservationGraph::writeRecords(std::vector<uint8_t>& bytes) const
{
    RecordWriter w;
    // Swapping lends the caller's buffer to the writer without a copy, so the records are appended
    // to what it already holds. The index relies on this to nest a graph inside a record it has
    // opened.
    w.bytes.swap(bytes);
    size_t at = w.open(0);
    writeKeyedMaps(w, m_landmarks);
    w.close(at);
    at = w.open(1);
    writeKeyedMaps(w, m_frames);
    w.close(at);
    at = w.open(2);
    records::writeCovisibilityTable(covisibility, w);
    w.close(at);
    w.podRecord(3, m_observationCount);
    w.podRecord(4, static_cast<uint8_t>(cullByWeight ? 1 : 0));
    bytes.swap(w.bytes);
}

uint64_t ObservationGraph::serialize(SerializationBuffer& buffer) const
{
    RecordWriter w;
    w.bytes.reserve(serializedSize());
    writeRecords(w.bytes);
    return records::flushRecords(buffer, w);
}

uint64_t ObservationGraph::deserialize(const ByteBuffer& source, uint64_t offset)
{
    return deserializeBytes(source.data(), source.size(), offset);
}

// Returns the bytes consumed from offset, or 0 on failure. size is the absolute end of the
// readable range, which is why nested calls pass e and b. The old content is cleared first, so a
// failed read leaves a partly filled graph.
uint64_t ObservationGraph::deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset)
{
    clear();
    RecordCursor in(data, size, offset);
    uint64_t b = 0;
    uint64_t e = 0;
    if (!in.enter(0, b, e))
        return 0;
    readKeyedMaps(data, b, e, m_landmarks);
    if (!in.enter(1, b, e))
        return 0;
    readKeyedMaps(data, b, e, m_frames);
    // A failed table read is only remembered here, so that the keypoint use, which is not stored,
    // is still rebuilt from the observations just read. Walking m_frames alone counts an
    // observation held in both maps once.
    const bool tableRead = in.enter(2, b, e) && covisibility.deserializeBytes(data, e, b) != 0;
    m_keypointUse.reserve(m_frames.size());
    for (const auto& frame : m_frames)
        for (const auto& entry : frame.second)
            if (isCountableObservation(entry.second))
                countObservation(entry.second);
    if (!tableRead)
        return 0;
    uint8_t flag = 0;
    // Read after the rebuild, so the stored count is the one that stands.
    if (!in.podRecord(3, m_observationCount) || !in.podRecord(4, flag))
        return 0;
    cullByWeight = flag != 0;
    return in.position() - offset;
}

// Index ---------------------------------------------------------------------------------------

uint64_t ObservationIndex::serializedSize() const
{
    // The 28 bytes are two 8-byte graph headers and a 12-byte record for the table count. The
    // tables are added again below because they are saved both inside their graphs and in the
    // list.
    uint64_t size = pointGraph->serializedSize() + lineGraph->serializedSize() + 28;
    for (const CovisibilityTable* table : covisibilityTables)
        size += table->serializedSize() + 8;
    return size;
}

uint64_t ObservationIndex::serialize(SerializationBuffer& buffer) const
{
    RecordWriter w;
    w.bytes.reserve(serializedSize());
    size_t at = w.open(0);
    pointGraph->writeRecords(w.bytes);
    w.close(at);
    at = w.open(1);
    lineGraph->writeRecords(w.bytes);
    w.close(at);
    w.podRecord(2, static_cast<int32_t>(covisibilityTables.size()));
    // The list records carry no name for their table, so their order, point then line, is part of
    // the saved form.
    for (const CovisibilityTable* table : covisibilityTables) {
        at = w.open(3);
        records::writeCovisibilityTable(*table, w);
        w.close(at);
    }
    return records::flushRecords(buffer, w);
}

uint64_t ObservationIndex::deserialize(const ByteBuffer& source, uint64_t offset)
{
    return deserializeBytes(source.data(), source.size(), offset);
}

uint64_t ObservationIndex::deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset)
{
    clear();
    RecordCursor in(data, size, offset);
    uint64_t b = 0;
    uint64_t e = 0;
    if (!in.enter(0, b, e) || pointGraph->deserializeBytes(data, e, b) == 0)
        return 0;
    if (!in.enter(1, b, e) || lineGraph->deserializeBytes(data, e, b) == 0)
        return 0;
    int32_t count = 0;
    if (!in.podRecord(2, count))
        return 0;
    // The list always holds both tables: a record naming fewer or more fails the read.
    if (count != kTableCount || static_cast<size_t>(count) != covisibilityTables.size())
        return 0;
    // Reads into the same tables the graphs have just filled, in the order they were written. Any
    // failure returns 0 with the graphs already loaded.
    for (CovisibilityTable* table : covisibilityTables)
        if (!in.enter(3, b, e) || table->deserializeBytes(data, e, b) == 0)
            return 0;
    return in.position() - offset;
}

} // namespace slam
} // namespace bv
