// The World's saved form: seven records in a fixed order (observation index, map, window
// FrameIds, frame counter, IMU chains, session id, session states), then, only when the loop
// closure holds anything, an eighth with its lists; and the serialisers of the World's own
// records. A form without the eighth record (one saved before loops were kept, or a World without
// loops) loads with empty loop lists.

#include "slam/world/World.h"
#include "slam/world/WorldSerializers.h"
#include "slam/world/LoopClosureSerializers.h"

#include "slam/records/ImuRecords.h"
#include "slam/records/RebuiltMemoryBudget.h"

#include "base/Log.h"

#include "base/serialization/SerializationBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <algorithm>
#include <cstring>

namespace bv {
namespace slam {

namespace {

// The World record's tags.
enum WorldTag : uint32_t {
    // These values are stored in the saved form, so renumbering them would make earlier saves
    // unreadable. The loader also asks for the records in this order.
    kObservationIndexTag = 0,
    kMapTag = 1,
    kWindowFrameIdsTag = 2,
    kFrameCounterTag = 3,
    kImuChainsTag = 4,
    kSessionIdTag = 5,
    kSessionStatesTag = 6,
    kLoopClosureTag = 7,
};
// Counts the records that are written even when their contents are empty. The loop closure record
// is left out here, and its header is added separately when there are loops to save.
constexpr uint64_t kWorldRecordCount = 7;
// The frame counter's payload and the session id's value record.
constexpr uint64_t kFixedPayloads = sizeof(uint64_t) + PodSerializer<uint64_t>::kFixedSerializedSize;

using SessionIdSerializer = PodSerializer<uint64_t>;
using GenericSessionTableSerializer =
    UnorderedMapSerializer<uint64_t, SessionState, SessionIdSerializer, SessionStateSerializer,
                           SessionStateTable>;

// Offsets of the session state's fields.
constexpr size_t kBiasesPerFrameAt = 0;
// Each offset follows from the field before it: nine doubles from 8 end at 80, nine more end at
// 152 and are padded to 160, and 36 doubles from there end at 448. A field that changes size moves
// the ones after it and changes the saved form.
constexpr size_t kBiasesAt = 8;
constexpr size_t kUncertaintyValuesAt = 80;
constexpr size_t kUncertaintyBlockAt = 160;
constexpr size_t kTimeOffsetAt = 448;
constexpr size_t kConvergedAt = 456;
constexpr size_t kEstimateOffsetAt = 464;
constexpr size_t kEstimatePoseAt = 472;
constexpr size_t kEstimateValuesAt = 520;

// The element type decides how many bytes are copied, so the caller's array must already have the
// stored type: twelve floats fill 48 bytes, twelve doubles would run 48 bytes into the next field.
// Nothing here checks the bounds.
template <typename T>
void put(uint8_t* bytes, size_t at, const T* values, size_t count)
{
    std::memcpy(bytes + at, values, count * sizeof(T));
}

// Copies with memcpy rather than through a cast pointer, because a payload can start at any
// address in the source buffer and need not be aligned for T.
template <typename T>
void get(const uint8_t* bytes, size_t at, T* values, size_t count)
{
    std::memcpy(values, bytes + at, count * sizeof(T));
}

// A hash table's iteration order depends on its history, so the entries are sorted by key:
// sessions 9, 2 and 5 come out as 2, 5, 9. The pointers lead into the table itself and hold only
// while it lives and keeps those entries.
std::vector<const SessionStateTable::value_type*> entriesBySession(const SessionStateTable& table)
{
    std::vector<const SessionStateTable::value_type*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

// Both the size calculation and the writer go through this function, so they agree on whether the
// eighth record exists. A new list has to be added here and in the loader's hand-over as well.
LoopClosureLists loopListsOf(const World& world)
{
    LoopClosureLists lists;
    lists.pending = world.pendingLoopConstraints;
    lists.accepted = world.acceptedLoopConstraints;
    lists.rejected = world.rejectedLoopConstraints;
    lists.adjustment = world.adjustmentLoopConstraints;
    lists.lastAccepted = world.lastAcceptedLoopConstraint;
    lists.testedPairs = world.testedLoopPairs;
    return lists;
}

} // namespace

// The caller provides at least kStateBytes bytes, and the whole range is overwritten.
void SessionStateSerializer::pack(const SessionState& state, uint8_t* bytes)
{
    // Clearing first gives the reserved gaps a fixed value. Without it they would carry leftover
    // stack bytes, and two equal states could be saved differently.
    std::memset(bytes, 0, kStateBytes);
    bytes[kBiasesPerFrameAt] = state.biasesPerFrame ? 1 : 0;
    // The three vectors take 24 bytes each, which puts them at 8, 32 and 56 and ends the group at
    // 80.
    const ImuBiases& b = state.biases;
    put(bytes, kBiasesAt, b.gyroBias.data(), 3);
    put(bytes, kBiasesAt + 24, b.accelBias.data(), 3);
    put(bytes, kBiasesAt + 48, b.gravity.data(), 3);
    put(bytes, kUncertaintyValuesAt, state.uncertainty.values.data(), state.uncertainty.values.size());
    put(bytes, kUncertaintyBlockAt, state.uncertainty.block.data(), state.uncertainty.block.size());
    put(bytes, kTimeOffsetAt, &state.timeOffset.offset, 1);
    bytes[kConvergedAt] = state.timeOffset.converged ? 1 : 0;
    // The report is spread over three offsets because its pose is stored as floats: the offset
    // takes 464 to 472, the pose 48 bytes up to 520, and the four vectors 96 bytes up to 616.
    const ImuCalibrationReport& r = state.timeOffsetEstimate;
    put(bytes, kEstimateOffsetAt, &r.offset, 1);
    put(bytes, kEstimatePoseAt, r.imuFromColor.m, 12);
    put(bytes, kEstimateValuesAt, r.gyroBias.data(), 3);
    put(bytes, kEstimateValuesAt + 24, r.rateScales.data(), 3);
    put(bytes, kEstimateValuesAt + 48, r.maxCameraRateDeg.data(), 3);
    put(bytes, kEstimateValuesAt + 72, r.maxGyroRateDeg.data(), 3);
}

// Reads back the fields at the offsets pack uses, so the two must change together. The caller has
// to have checked that 624 bytes are there. A NaN that marks an unset estimate is copied bit for
// bit and stays unset.
SessionState SessionStateSerializer::unpack(const uint8_t* bytes)
{
    SessionState state;
    // Any non-zero byte counts as true, although pack writes only 0 or 1.
    state.biasesPerFrame = bytes[kBiasesPerFrameAt] != 0;
    ImuBiases& b = state.biases;
    get(bytes, kBiasesAt, b.gyroBias.data(), 3);
    get(bytes, kBiasesAt + 24, b.accelBias.data(), 3);
    get(bytes, kBiasesAt + 48, b.gravity.data(), 3);
    get(bytes, kUncertaintyValuesAt, state.uncertainty.values.data(), state.uncertainty.values.size());
    get(bytes, kUncertaintyBlockAt, state.uncertainty.block.data(), state.uncertainty.block.size());
    get(bytes, kTimeOffsetAt, &state.timeOffset.offset, 1);
    state.timeOffset.converged = bytes[kConvergedAt] != 0;
    ImuCalibrationReport& r = state.timeOffsetEstimate;
    get(bytes, kEstimateOffsetAt, &r.offset, 1);
    get(bytes, kEstimatePoseAt, r.imuFromColor.m, 12);
    get(bytes, kEstimateValuesAt, r.gyroBias.data(), 3);
    get(bytes, kEstimateValuesAt + 24, r.rateScales.data(), 3);
    get(bytes, kEstimateValuesAt + 48, r.maxCameraRateDeg.data(), 3);
    get(bytes, kEstimateValuesAt + 72, r.maxGyroRateDeg.data(), 3);
    return state;
}

// Returns the bytes written, header included, or 0 when the record could not be written.
uint64_t SessionStateSerializer::serialize(SerializationBuffer& buffer) const
{
    uint8_t bytes[kStateBytes];
    pack(m_value, bytes);
    const uint64_t start = buffer.position();
    if (!writeRecordBlock(buffer, 0, bytes, kStateBytes))
        return 0;
    return buffer.position() - start;
}

uint64_t SessionStateSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    TaggedRecordReader reader(source, offset);
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    // The length is compared before unpack runs, since unpack reads at fixed offsets up to byte
    // 616. On a refusal m_value keeps its previous content.
    if (!reader.peekPayload(0, payload, length) || length != kStateBytes)
        return 0;
    m_value = unpack(payload);
    // Peeking left the reader on this record, so it has to step over it before its position gives
    // the consumed length.
    reader.skipRecord();
    return reader.position() - offset;
}

uint64_t SessionStateTableSerializer::serializedSize() const
{
    // The order of the entries does not change their total size, so the generic map serialiser can
    // do the sum even though serialize writes the entries itself.
    return GenericSessionTableSerializer(m_value).serializedSize();
}

uint64_t SessionStateTableSerializer::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    // The buffer may already hold earlier records, so the reservation is the present position plus
    // this table's size.
    buffer.reserve(start + serializedSize());
    const uint64_t count = m_value.size();
    if (!writeRecordBlock(buffer, 0, &count, sizeof(count)))
        return 0;
    // The entries are written by hand instead of through the generic serialiser in order to fix
    // their order. Tags 1 and 2 must stay as they are, because deserialize reads the table with
    // the generic map reader.
    for (const SessionStateTable::value_type* entry : entriesBySession(m_value)) {
        writeNestedRecord(buffer, 1, SessionIdSerializer(entry->first));
        writeNestedRecord(buffer, 2, SessionStateSerializer(entry->second));
    }
    // The results of the nested writes are not looked at one by one; a failure in the loop shows
    // up here through the buffer's failed state.
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t SessionStateTableSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    GenericSessionTableSerializer reader;
    const uint64_t consumed = reader.deserialize(source, offset);
    // The value is replaced even when the read failed, so a caller must look at the returned count
    // before using it.
    m_value = reader.takeValue();
    return consumed;
}

uint64_t World::serializedSize() const
{
    // The serialiser works on a vector, so the window's ids are copied into one, here and again
    // when writing.
    const FrameIdVectorSerializer ids(std::vector<FrameId>(windowFrameIds.begin(),
                                                           windowFrameIds.end()));
    const LoopClosureLists loops = loopListsOf(*this);
    // Without loops the record's header is left out too, so the size matches a form of seven
    // records.
    const uint64_t loopRecord =
        loops.empty() ? 0 : kRecordHeaderSize + LoopClosureListsSerializer(loops).serializedSize();
    return kWorldRecordCount * kRecordHeaderSize + observationIndex.serializedSize() +
           map.serializedSize() + ids.serializedSize() + kFixedPayloads +
           ImuChainMapSerializer(imuChains).serializedSize() +
           SessionStateTableSerializer(sessionStates).serializedSize() + loopRecord;
}

// Returns the bytes written, or 0 on failure. What is written here must stay in step with
// serializedSize and with the reading order in deserialize.
uint64_t World::serialize(SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    writeNestedRecord(buffer, kObservationIndexTag, observationIndex);
    writeNestedRecord(buffer, kMapTag, map);
    writeNestedRecord(buffer, kWindowFrameIdsTag,
                      FrameIdVectorSerializer(
                          std::vector<FrameId>(windowFrameIds.begin(), windowFrameIds.end())));
    // The counter is written as a bare eight-byte payload, while the session id below is a value
    // record nested inside its own record. That is why kFixedPayloads adds up two different sizes.
    writeRecordBlock(buffer, kFrameCounterTag, &nextFrameIndex, sizeof(nextFrameIndex));
    writeNestedRecord(buffer, kImuChainsTag, ImuChainMapSerializer(imuChains));
    writeNestedRecord(buffer, kSessionIdTag, SessionIdSerializer(sessionId));
    writeNestedRecord(buffer, kSessionStatesTag, SessionStateTableSerializer(sessionStates));
    const LoopClosureLists loops = loopListsOf(*this);
    if (!loops.empty())
        writeNestedRecord(buffer, kLoopClosureTag, LoopClosureListsSerializer(loops));
    return buffer.failed() ? 0 : buffer.position() - start;
}

// Returns the bytes consumed from offset, or 0 on failure. A failure does not restore anything:
// the old state is already gone, and records read before the bad one stay in the World.
uint64_t World::deserialize(const ByteBuffer& source, uint64_t offset)
{
    // Nothing of the old state survives a load.
    reset(false, false, false);
    testedLoopPairs.clear(); // a reset keeps it
    // The grids and indices all the records rebuild share one budget, by the bytes given.
    const uint64_t stored = source.size() > offset ? source.size() - offset : 0;
    // The budget has to exist before the first record is read and stay alive until the last one,
    // as it covers what they rebuild together.
    RebuiltMemoryBudget budget(RebuiltMemoryBudget::forStoredBytes(stored));
    TaggedRecordReader reader(source, offset);
    // A nested reader that refuses its payload fails the reader, and with it the load.
    bool loaded = reader.readRecord(kObservationIndexTag, observationIndex, true) &&
                  reader.readRecord(kMapTag, map, true);

    FrameIdVectorSerializer ids;
    loaded = loaded && reader.readRecord(kWindowFrameIdsTag, ids, true);
    // After a failed read the vector is empty, so the window is emptied instead of taking ids from
    // a refused record.
    const std::vector<FrameId> window = loaded ? ids.takeValue() : std::vector<FrameId>();
    windowFrameIds.assign(window.begin(), window.end());

    if (loaded) {
        uint64_t counter = 0;
        // The value goes into a local first, so a bad record leaves nextFrameIndex as the reset
        // set it.
        loaded = reader.readValue(kFrameCounterTag, counter);
        if (loaded)
            nextFrameIndex = counter;
        else
            reader.fail();
    }
    if (loaded) {
        // Without a chain record the World runs without chains; that is no failure.
        if (reader.nextTagIs(kImuChainsTag)) {
            // The chains are taken over only after the whole record was accepted.
            ImuChainMapSerializer chains;
            loaded = reader.readRecord(kImuChainsTag, chains, true);
            if (loaded)
                imuChains = chains.takeValue();
        } else {
            imuChainsEnabled = false;
        }
    }
    // The session id must be a whole value record (an empty payload would read as session 0).
    SessionIdSerializer session;
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    // The payload is peeked at first, so its length is known before the record is consumed. A load
    // that failed earlier also ends up in the else branch and is left with kNoSession.
    if (loaded && reader.peekPayload(kSessionIdTag, payload, length) &&
        length == SessionIdSerializer::kFixedSerializedSize &&
        reader.readRecord(kSessionIdTag, session, true)) {
        sessionId = session.value();
    } else {
        sessionId = kNoSession;
        loaded = false;
    }
    // A form without this record still loads, and the session table then stays as the reset left
    // it.
    if (loaded && reader.nextTagIs(kSessionStatesTag)) {
        SessionStateTableSerializer states;
        loaded = reader.readRecord(kSessionStatesTag, states, true);
        if (loaded)
            sessionStates = states.takeValue();
    }
    if (loaded && reader.nextTagIs(kLoopClosureTag)) {
        LoopClosureListsSerializer loops;
        loaded = reader.readRecord(kLoopClosureTag, loops, true);
        if (loaded) {
            // The lists move in together once the record has been read completely, so a refused
            // record leaves none of them half filled.
            LoopClosureLists lists = loops.takeValue();
            pendingLoopConstraints = std::move(lists.pending);
            acceptedLoopConstraints = std::move(lists.accepted);
            rejectedLoopConstraints = std::move(lists.rejected);
            adjustmentLoopConstraints = std::move(lists.adjustment);
            lastAcceptedLoopConstraint = std::move(lists.lastAccepted);
            testedLoopPairs = std::move(lists.testedPairs);
        }
    }
    // Set whether or not the load succeeded; the outcome is told by the return value alone.
    loadedFromFile = true;
    if (budget.exceeded())
        BV_LOG_ERROR("saved map refused: its feature grids and descriptor indices would take more "
                     "than %llu bytes, the most %llu stored bytes may rebuild",
                     (unsigned long long)budget.limit(), (unsigned long long)stored);
    return loaded && !reader.failed() ? reader.position() - offset : 0;
}

} // namespace slam
} // namespace bv
