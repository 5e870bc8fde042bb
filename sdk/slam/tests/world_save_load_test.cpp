// The World's saved form: its seven records, the 624-byte session entry, the loop-closure record,
// the round trip, and the refusal of missing, damaged, forged and cut records.

#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"
#include "slam/world/WorldSerializers.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using bv::slam::FrameId;
using bv::slam::SessionState;
using bv::slam::World;
using Bytes = std::vector<uint8_t>;

// Bytes in a record header: a 4-byte tag, then the 4-byte length of the payload that follows.
constexpr uint64_t kHeader = 8;

// A World in its default state, used both as the source of a saved form and as the target of a
// load.
std::unique_ptr<World> makeSavedWorld()
{
    const bv::SparseConfig config;
    return std::make_unique<World>(config);
}

// Returns just the bytes that were written, not the reserved size, so two saved forms can be
// compared directly.
Bytes bytesOf(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = object.serialize(buffer);
    // The IMU chains reserve room for optional sample records they may not write.
    EXPECT_LE(written, object.serializedSize());
    return Bytes(buffer.data(), buffer.data() + written);
}

// An owned block of exactly the bytes, so that a read past the end leaves the allocation.
ByteBuffer blockOf(const Bytes& bytes)
{
    ByteBuffer block;
    // The old contents can be discarded because the copy below fills the whole block.
    block.resize(bytes.size(), ByteBuffer::kDiscardContents);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The cut tests do reach this case, with a prefix of length 0.
    if (!bytes.empty())
        std::memcpy(block.data(), bytes.data(), bytes.size());
    return block;
}

// Returns the number of bytes read; the tests take 0 as a failed load.
uint64_t load(World& world, const Bytes& bytes) { return world.deserialize(blockOf(bytes), 0); }

// A record occupies kHeader + length bytes: one at offset 0 with a payload of 8 ends at 16, where
// the next begins.
struct Record {
    uint32_t tag;
    uint64_t at;     // of the header
    uint32_t length; // of the payload
};

// The top-level records of a well-formed World record.
std::vector<Record> recordsOf(const Bytes& bytes)
{
    std::vector<Record> records;
    // Stops when fewer than 8 bytes are left. The step jumps over the whole payload, so nested
    // records are not listed. Lengths are taken as they stand, which is why damaged forms must not
    // be passed in.
    for (uint64_t at = 0; at + kHeader <= bytes.size();) {
        Record record{0, at, 0};
        // Copied rather than read through a cast, because a header may start at an unaligned
        // offset.
        std::memcpy(&record.tag, &bytes[at], 4);
        std::memcpy(&record.length, &bytes[at + 4], 4);
        records.push_back(record);
        at += kHeader + record.length;
    }
    return records;
}

// Copies every record but those with the given tag. The World form is a plain sequence with no
// outer length, so the result needs no repair and is still well formed.
Bytes without(const Bytes& bytes, uint32_t tag)
{
    Bytes out;
    for (const Record& r : recordsOf(bytes))
        if (r.tag != tag)
            out.insert(out.end(), bytes.begin() + r.at, bytes.begin() + r.at + kHeader + r.length);
    return out;
}

// Finds the first record with the tag. If there is none, the test is marked as failed and a zeroed
// record is returned, so the caller still carries on.
Record recordWithTag(const Bytes& bytes, uint32_t tag)
{
    for (const Record& r : recordsOf(bytes))
        if (r.tag == tag)
            return r;
    ADD_FAILURE() << "no record " << tag;
    return Record{};
}

// Gives the numeric fields different values, so that two swapped fields show up. With base 0 the
// biases are 1 to 9, the uncertainty values start at 10 and the block at 100. Bases 1000 apart
// keep two sessions distinct as well.
SessionState distinctState(double base)
{
    SessionState state;
    state.biasesPerFrame = true;
    state.biases.gyroBias = {base + 1, base + 2, base + 3};
    state.biases.accelBias = {base + 4, base + 5, base + 6};
    state.biases.gravity = {base + 7, base + 8, base + 9};
    for (size_t i = 0; i < state.uncertainty.values.size(); ++i)
        state.uncertainty.values[i] = base + 10 + double(i);
    for (size_t i = 0; i < state.uncertainty.block.size(); ++i)
        state.uncertainty.block[i] = base + 100 + double(i);
    state.timeOffset = {base + 0.5, true};
    state.timeOffsetEstimate.offset = base + 0.25;
    // The pose does not depend on the base and is the same for each session.
    state.timeOffsetEstimate.imuFromColor = Pose3f::fromTranslation(1.0f, 2.0f, 3.0f);
    state.timeOffsetEstimate.gyroBias = {base + 201, base + 202, base + 203};
    state.timeOffsetEstimate.maxGyroRateDeg = {base + 210, base + 211, base + 212};
    return state;
}

// Builds consecutive intervals: interval k runs from frame k to frame k + 1 and from k * 0.1 to k
// * 0.1 + 0.1, so neighbours share a frame and a time. Three intervals cover 0 to 0.3.
std::shared_ptr<bv::slam::ImuIntervalChain> chainWithSamples(uint64_t session, int intervals,
                                                             int samplesPerInterval)
{
    auto chain = std::make_shared<bv::slam::ImuIntervalChain>();
    // The chain starts at frame 0 of the session, which is also where the first interval begins.
    chain->start(FrameId{session, 0});
    for (int k = 0; k < intervals; ++k) {
        const double t0 = k * 0.1;
        auto interval = std::make_shared<bv::slam::ImuInterval>(
            FrameId{session, uint64_t(k)}, FrameId{session, uint64_t(k + 1)}, t0, t0 + 0.1);
        for (int i = 0; i < samplesPerInterval; ++i) {
            ImuEventValues sample;
            sample.x = 0.01 * i;
            sample.y = -0.02 * k;
            sample.z = 1.0;
            sample.deviceCode = 0;
            // With five samples the spacing is 0.02 and the last one lies at t0 + 0.08; the end
            // time itself is left to the next interval's first sample.
            sample.setTimestamp(t0 + 0.1 * i / samplesPerInterval, NAN);
            interval->samples().gyroscope.push_back(sample);
            interval->samples().accelerometer.push_back(sample);
        }
        chain->append(interval);
    }
    return chain;
}

// A World of two sessions with keyframes, observations, window ids, chains and session states.
std::unique_ptr<World> twoSessionWorld()
{
    auto world = makeSavedWorld();
    world->sessionId = 2;
    world->nextFrameIndex = 41;
    // The state bases are 1000 and 2000, so a state stored under the wrong session would be
    // noticed.
    for (uint64_t session : {1u, 2u}) {
        world->imuChains[session] = chainWithSamples(session, 3, 5);
        world->sessionStates[session] = distinctState(double(session) * 1000);
        auto frame = bv::slam::makeSharedFrame();
        frame->id = FrameId{session, 0};
        frame->setPose(Pose3d::identity());
        world->map.insert(frame);
    }
    // Deliberately neither sorted nor grouped by session, so a load that reorders the ids fails
    // the comparison.
    world->windowFrameIds = {FrameId{2, 7}, FrameId{1, 3}, FrameId{2, 5}};
    // Seen from session 2's frame but naming a feature of session 1's frame, so the reference
    // crosses sessions. Both frames were put in the map above.
    bv::slam::Observation observation;
    observation.frameId = FrameId{2, 0};
    observation.feature.frame = FrameId{1, 0};
    observation.feature.camera = bv::slam::FeatureRef::kFrameCamera;
    observation.feature.detection = 3;
    observation.feature.slot = 0;
    observation.cameraIndex = bv::slam::FeatureRef::kFrameCamera;
    observation.keypointIndex = 3;
    world->observationIndex.addPointObservation(observation);
    return world;
}

// Derives the contents from a and b, so constraints with different frames differ in times and pose
// as well. For a = 3, b = 7 pose values 4 and 6 become 3 and -7.
std::shared_ptr<bv::slam::LoopConstraint> loopConstraint(uint64_t a, uint64_t b, int matches)
{
    auto c = std::make_shared<bv::slam::LoopConstraint>();
    c->timeA = 0.1 * double(a);
    c->timeB = 0.1 * double(b);
    c->relative = bv::Sim3<double>::identity();
    c->relative.values[4] = double(a);
    c->relative.values[6] = -double(b);
    c->frameA = FrameId{2, a};
    c->frameB = FrameId{2, b};
    for (int i = 0; i < matches; ++i)
        c->matches.push_back({uint64_t(i), uint64_t(2 * i), uint64_t(100 + i)});
    // Differs from the number of matches, so a loader that filled it from the list size would be
    // caught.
    c->inlierCount = matches + 3;
    return c;
}

// The two-session World with something in every loop-closure list.
std::unique_ptr<World> loopWorld()
{
    auto world = twoSessionWorld();
    // Covers a null handle between two real entries, and a constraint with no matches; both have
    // to come back in place.
    world->pendingLoopConstraints = {loopConstraint(1, 9, 3), nullptr, loopConstraint(2, 8, 0)};
    world->acceptedLoopConstraints = {loopConstraint(3, 7, 2)};
    world->rejectedLoopConstraints = {loopConstraint(4, 6, 1)};
    // The first entry equals the accepted constraint in value but is a separate object; the last
    // accepted one below likewise repeats the second entry.
    world->adjustmentLoopConstraints = {loopConstraint(3, 7, 2), loopConstraint(5, 9, 4)};
    world->lastAcceptedLoopConstraint = loopConstraint(5, 9, 4);
    world->testedLoopPairs = {{FrameId{2, 1}, FrameId{2, 9}}, {FrameId{1, 0}, FrameId{2, 3}}};
    return world;
}

// Compares by value, exactly and without tolerance. A NaN would never compare equal, so the unset
// constraint is checked separately in the round-trip test.
void expectSameConstraint(const std::shared_ptr<bv::slam::LoopConstraint>& loaded,
                          const std::shared_ptr<bv::slam::LoopConstraint>& saved)
{
    ASSERT_EQ(bool(loaded), bool(saved));
    if (!saved)
        return;
    EXPECT_EQ(loaded->timeA, saved->timeA);
    EXPECT_EQ(loaded->timeB, saved->timeB);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(loaded->relative.values[i], saved->relative.values[i]) << i;
    EXPECT_EQ(loaded->frameA, saved->frameA);
    EXPECT_EQ(loaded->frameB, saved->frameB);
    EXPECT_EQ(loaded->inlierCount, saved->inlierCount);
    // Sizes must agree before the loop indexes both lists by the saved size.
    ASSERT_EQ(loaded->matches.size(), saved->matches.size());
    for (size_t i = 0; i < saved->matches.size(); ++i) {
        EXPECT_EQ(loaded->matches[i].first, saved->matches[i].first);
        EXPECT_EQ(loaded->matches[i].second, saved->matches[i].second);
        EXPECT_EQ(loaded->matches[i].extra, saved->matches[i].extra);
    }
}

void expectSameList(const std::vector<std::shared_ptr<bv::slam::LoopConstraint>>& loaded,
                    const std::vector<std::shared_ptr<bv::slam::LoopConstraint>>& saved)
{
    ASSERT_EQ(loaded.size(), saved.size());
    for (size_t i = 0; i < saved.size(); ++i) {
        // Adds the index to each message, since the failing line alone would not tell which entry
        // differs.
        SCOPED_TRACE(i);
        expectSameConstraint(loaded[i], saved[i]);
    }
}

TEST(WorldSaveLoad, EmptyWorldSize)
{
    auto world = makeSavedWorld();
    const Bytes bytes = bytesOf(*world);
    // The 80 is seven headers (56) plus the fixed payloads of record 3 (8) and record 5 (16). The
    // 3 * 16 are the count records of records 2, 4 and 6: a header and an 8-byte count of zero
    // each.
    EXPECT_EQ(bytes.size(), 80 + world->observationIndex.serializedSize() +
                                world->map.serializedSize() + 3 * 16);
    const std::vector<Record> records = recordsOf(bytes);
    ASSERT_EQ(records.size(), 7u);
    for (uint32_t tag = 0; tag < 7; ++tag)
        EXPECT_EQ(records[tag].tag, tag);
    EXPECT_EQ(records[3].length, 8u);
    EXPECT_EQ(records[5].length, 16u);

    auto loaded = makeSavedWorld();
    EXPECT_EQ(load(*loaded, bytes), bytes.size());
    EXPECT_TRUE(loaded->loadedFromFile);
    // The id record is present and holds the "no session" value, so the load succeeds. A missing
    // id record is a different case and fails.
    EXPECT_EQ(loaded->sessionId, World::kNoSession);
}

// Pins the byte offsets of the session entry. Moving a field would still pass a round trip, but
// would make earlier saved forms unreadable.
TEST(WorldSaveLoad, SessionStateGolden)
{
    const SessionState state = distinctState(0.0);
    const Bytes bytes = bytesOf(bv::slam::SessionStateSerializer(state));
    // The 8-byte header plus the 624-byte payload.
    ASSERT_EQ(bytes.size(), 632u);
    uint32_t header[2];
    std::memcpy(header, bytes.data(), 8);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 624u);
    const uint8_t* payload = bytes.data() + 8;
    // Offsets count from the start of the payload, not from the header.
    const auto f64 = [&](size_t at) {
        double v;
        std::memcpy(&v, payload + at, 8);
        return v;
    };
    const auto f32 = [&](size_t at) {
        float v;
        std::memcpy(&v, payload + at, 4);
        return v;
    };
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(f64(8), 1.0);    // gyroscope bias x
    EXPECT_EQ(f64(32), 4.0);   // accelerometer bias x
    EXPECT_EQ(f64(72), 9.0);   // gravity z
    EXPECT_EQ(f64(80), 10.0);  // first uncertainty value
    // Nine values: 80 + 8 * 8 = 144.
    EXPECT_EQ(f64(144), 18.0); // last one
    EXPECT_EQ(f64(160), 100.0);
    // The last of 36 values: 160 + 35 * 8 = 440, holding 100 + 35.
    EXPECT_EQ(f64(440), 135.0);
    EXPECT_EQ(f64(448), 0.5);
    EXPECT_EQ(payload[456], 1);
    EXPECT_EQ(f64(464), 0.25);
    EXPECT_EQ(f32(472), 1.0f);      // rotation (0, 0)
    // Nine rotation floats take 36 bytes and three translation floats 12, so the pose ends at 472
    // + 48 = 520, where the next field starts.
    EXPECT_EQ(f32(472 + 36), 1.0f); // translation x
    EXPECT_EQ(f32(472 + 44), 3.0f); // translation z
    EXPECT_EQ(f64(520), 201.0);
    EXPECT_TRUE(std::isnan(f64(544))); // rate scales not computed
    EXPECT_EQ(f64(608), 212.0);
    // Pairs of offset and length. They pad the two flags at 0 and 456 to eight bytes, fill the gap
    // between the uncertainty values and the block, and close the payload: 616 + 8 = 624.
    const size_t reserved[][2] = {{1, 7}, {152, 8}, {457, 7}, {616, 8}};
    for (const auto& range : reserved)
        for (size_t i = 0; i < range[1]; ++i)
            EXPECT_EQ(payload[range[0] + i], 0) << range[0] + i;

    // Reserved bytes are ignored on reading; the state comes back whole.
    Bytes dirty = bytes;
    // The 8 skips the header; payload bytes 3 and 620 fall into the first and the last reserved
    // range.
    dirty[8 + 3] = 0xAB;
    dirty[8 + 620] = 0xCD;
    bv::slam::SessionStateSerializer reader;
    ASSERT_EQ(reader.deserialize(blockOf(dirty), 0), 632u);
    // Equality with the clean bytes shows that the dirt was not carried along and that zeros are
    // written again.
    EXPECT_EQ(bytesOf(bv::slam::SessionStateSerializer(reader.value())), bytes);
}

TEST(WorldSaveLoad, TwoSessionRoundTripRepeatsByteForByte)
{
    auto world = twoSessionWorld();
    // Session 3 gets a chain entry but no session state, hence three chains and two states after
    // the load.
    world->imuChains[3] = nullptr; // an empty chain handle
    const Bytes first = bytesOf(*world);

    auto loaded = makeSavedWorld();
    ASSERT_EQ(load(*loaded, first), first.size());
    EXPECT_EQ(loaded->sessionId, 2u);
    EXPECT_EQ(loaded->nextFrameIndex, 41u);
    EXPECT_EQ(loaded->windowFrameIds, world->windowFrameIds);
    EXPECT_EQ(loaded->map.frameCount(), 2u);
    EXPECT_EQ(loaded->observationIndex.pointObservationTotal(), 1u);
    ASSERT_EQ(loaded->imuChains.size(), 3u);
    EXPECT_FALSE(loaded->imuChains.at(3));
    EXPECT_EQ(loaded->imuChains.at(1)->intervals().size(), 3u);
    EXPECT_TRUE(loaded->imuChainsEnabled);
    ASSERT_EQ(loaded->sessionStates.size(), 2u);
    // Session 2 has base 2000 and the last block value adds 100 + 35.
    EXPECT_EQ(loaded->sessionStates.at(2).uncertainty.block[35], 2135.0);
    EXPECT_TRUE(loaded->sessionStates.at(1).timeOffset.converged);

    // Saving the loaded World again also covers saved fields that have no check of their own
    // above.
    EXPECT_EQ(bytesOf(*loaded), first);
}

TEST(WorldSaveLoad, MissingChainRecordTurnsChainsOff)
{
    auto world = twoSessionWorld();
    // Record 4 holds the chains. Its absence is no error: the load reads everything and switches
    // the chains off.
    const Bytes bytes = without(bytesOf(*world), 4);
    auto loaded = makeSavedWorld();
    EXPECT_EQ(load(*loaded, bytes), bytes.size());
    EXPECT_TRUE(loaded->imuChains.empty());
    EXPECT_FALSE(loaded->imuChainsEnabled);
    EXPECT_EQ(loaded->sessionId, 2u);
}

TEST(WorldSaveLoad, MissingSessionRecordsFailOrNot)
{
    auto world = twoSessionWorld();
    const Bytes full = bytesOf(*world);

    auto noSessionId = makeSavedWorld();
    // Set to another value first, so that the reset to "no session" by the failed load can be
    // seen.
    noSessionId->sessionId = 8;
    EXPECT_EQ(load(*noSessionId, without(full, 5)), 0u);
    EXPECT_EQ(noSessionId->sessionId, World::kNoSession);
    // The flag is set even though the load returned 0, so it does not tell whether a load
    // succeeded.
    EXPECT_TRUE(noSessionId->loadedFromFile);

    // Without the session states the load succeeds.
    const Bytes noStates = without(full, 6);
    auto loaded = makeSavedWorld();
    EXPECT_EQ(load(*loaded, noStates), noStates.size());
    EXPECT_EQ(loaded->sessionId, 2u);

    // A session id record with an empty payload is no session id.
    Bytes emptyId = full;
    const Record id = recordWithTag(full, 5);
    const uint32_t zero = 0;
    // Offset 4 in the header is the length. It is set to 0 and the 16 payload bytes are removed as
    // well, so the next record still starts where the reader looks for it.
    std::memcpy(&emptyId[id.at + 4], &zero, 4);
    emptyId.erase(emptyId.begin() + id.at + kHeader, emptyId.begin() + id.at + kHeader + 16);
    auto forged = makeSavedWorld();
    EXPECT_EQ(load(*forged, emptyId), 0u);
    EXPECT_EQ(forged->sessionId, World::kNoSession);
}

TEST(WorldSaveLoad, DamagedNestedRecordFailsTheLoad)
{
    const Bytes full = bytesOf(*twoSessionWorld());
    for (uint32_t tag : {0u, 1u, 2u, 4u, 6u}) {
        SCOPED_TRACE(tag);
        // The nested payload's first header gets a tag its reader does not expect.
        Bytes damaged = full;
        const Record r = recordWithTag(full, tag);
        const uint32_t foreign = 77;
        // Overwrites the tag in place; no length changes, so the outer records still line up and
        // the failure has to come from the nested reader.
        std::memcpy(&damaged[r.at + kHeader], &foreign, 4);
        auto loaded = makeSavedWorld();
        EXPECT_EQ(load(*loaded, damaged), 0u);
        EXPECT_TRUE(loaded->loadedFromFile);
    }
}

TEST(WorldSaveLoad, ForgedCountsFailWithoutAllocating)
{
    const Bytes full = bytesOf(*twoSessionWorld());
    for (uint32_t tag : {2u, 4u, 6u}) {
        SCOPED_TRACE(tag);
        // Each of these records starts with its count record {0, 8, count}.
        Bytes forged = full;
        const Record r = recordWithTag(full, tag);
        // About 1.1 trillion entries. A reader that reserved room for them before comparing the
        // count with the bytes left would ask for at least a terabyte.
        const uint64_t huge = uint64_t(1) << 40;
        // Skips two headers, the record's own and that of its count record, to reach the count
        // value.
        std::memcpy(&forged[r.at + 2 * kHeader], &huge, 8);
        auto loaded = makeSavedWorld();
        EXPECT_EQ(load(*loaded, forged), 0u);
    }
}

TEST(WorldSaveLoad, CutAndRandomRecordsNeverReadPastTheEnd)
{
    const Bytes full = bytesOf(*twoSessionWorld());
    const Record sessionId = recordWithTag(full, 5);
    // A form cut before this point lacks a complete session id and must fail. From here on only
    // the session states are missing or cut.
    const uint64_t sessionIdEnd = sessionId.at + kHeader + sessionId.length;
    // One World takes all the loads, so each also starts from whatever the previous one left
    // behind.
    auto world = makeSavedWorld();
    for (size_t cut = 0; cut < full.size(); ++cut) {
        const Bytes prefix(full.begin(), full.begin() + cut);
        const uint64_t read = load(*world, prefix);
        if (cut < sessionIdEnd)
            ASSERT_EQ(read, 0u) << cut;
        else
            ASSERT_LE(read, cut) << cut; // the optional last record may be left out
    }
    // A fixed seed repeats the same damage on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = full;
        for (int flips = 0; flips < 4; ++flips)
            damaged[random() % damaged.size()] = uint8_t(random());
        // Damage may hit bytes that no check covers, so a load may still succeed. The rule is only
        // that it never reports more bytes than it was given.
        ASSERT_LE(load(*world, damaged), damaged.size());
    }
}

TEST(WorldSaveLoad, LoopClosureListsRoundTrip)
{
    auto world = loopWorld();
    const Bytes first = bytesOf(*world);
    // The size the loop record adds is exact (the chains' estimate is only a bound).
    EXPECT_EQ(world->serializedSize() - twoSessionWorld()->serializedSize(),
              first.size() - bytesOf(*twoSessionWorld()).size());
    const std::vector<Record> records = recordsOf(first);
    // The loop lists add an eighth record after the usual seven.
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records.back().tag, 7u);

    auto loaded = makeSavedWorld();
    ASSERT_EQ(load(*loaded, first), first.size());
    expectSameList(loaded->pendingLoopConstraints, world->pendingLoopConstraints);
    expectSameList(loaded->acceptedLoopConstraints, world->acceptedLoopConstraints);
    expectSameList(loaded->rejectedLoopConstraints, world->rejectedLoopConstraints);
    expectSameList(loaded->adjustmentLoopConstraints, world->adjustmentLoopConstraints);
    expectSameConstraint(loaded->lastAcceptedLoopConstraint, world->lastAcceptedLoopConstraint);
    EXPECT_EQ(loaded->testedLoopPairs, world->testedLoopPairs);
    EXPECT_EQ(loaded->sessionId, 2u);
    EXPECT_EQ(bytesOf(*loaded), first);

    // A constraint with an unset relative pose and times keeps its NaNs.
    world = loopWorld();
    world->pendingLoopConstraints = {std::make_shared<bv::slam::LoopConstraint>()};
    // Loads into the World that already holds the first form's lists. The single pending entry
    // checked next shows that loading replaces a list and does not append to it.
    ASSERT_EQ(load(*loaded, bytesOf(*world)), bytesOf(*world).size());
    ASSERT_EQ(loaded->pendingLoopConstraints.size(), 1u);
    // Tested with isnan because NaN is not equal to itself.
    EXPECT_TRUE(std::isnan(loaded->pendingLoopConstraints[0]->relative.values[3]));
    EXPECT_FALSE(loaded->pendingLoopConstraints[0]->frameA.isValid());
}

TEST(WorldSaveLoad, AFormWithoutLoopRecordLoadsWithEmptyLoopLists)
{
    // A World without loops writes the seven records of the older form.
    EXPECT_EQ(recordsOf(bytesOf(*twoSessionWorld())).size(), 7u);
    // Dropping record 7 gives exactly the form of the World without loops, so the loop lists leave
    // no trace in the other records.
    const Bytes older = without(bytesOf(*loopWorld()), 7);
    EXPECT_EQ(older, bytesOf(*twoSessionWorld()));

    // Whatever the World held before, the loaded one has only what the form holds.
    auto loaded = loopWorld();
    // The target starts with every loop list filled, so the empty lists below prove that the load
    // cleared them.
    ASSERT_EQ(load(*loaded, older), older.size());
    EXPECT_TRUE(loaded->pendingLoopConstraints.empty());
    EXPECT_TRUE(loaded->acceptedLoopConstraints.empty());
    EXPECT_TRUE(loaded->rejectedLoopConstraints.empty());
    EXPECT_TRUE(loaded->adjustmentLoopConstraints.empty());
    EXPECT_FALSE(loaded->lastAcceptedLoopConstraint);
    EXPECT_TRUE(loaded->testedLoopPairs.empty());
    EXPECT_EQ(loaded->sessionId, 2u);
}

TEST(WorldSaveLoad, DamagedLoopRecordFailsTheLoad)
{
    const Bytes full = bytesOf(*loopWorld());
    // Offsets below count from this header: +8 is the first list's header, +16 its count record's
    // header and +24 the count value.
    const Record loops = recordWithTag(full, 7);
    // The loop record's first list starts with its count record {0, 8, count}.
    const uint64_t countAt = loops.at + 2 * kHeader + kHeader;
    // One kind of damage: the bytes are written over the form at the given offset, counted from
    // its start.
    struct Case {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> bytes;
    };
    const uint64_t huge = uint64_t(1) << 40;
    std::vector<uint8_t> hugeBytes(8);
    std::memcpy(hugeBytes.data(), &huge, 8);
    // The first pending entry: {1, length} {1, length} shared pointer, then the fixed record.
    const uint64_t firstFixed = countAt + 8 + 2 * kHeader;
    // Goes to firstFixed + 4, the length half of the fixed record's header, which is loops.at +
    // 52. The first pending entry is not null, so that record exists.
    const uint32_t shortLength = 111;
    std::vector<uint8_t> shortBytes(4);
    std::memcpy(shortBytes.data(), &shortLength, 4);
    const std::vector<Case> cases = {
        {"forged list count", countAt, hugeBytes},
        {"foreign first tag", loops.at + kHeader, {77, 0, 0, 0}},
        {"short fixed record", firstFixed + 4, shortBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = full;
        // Overwrites without inserting, so everything outside the damaged field keeps its place.
        std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + c.at);
        auto loaded = makeSavedWorld();
        EXPECT_EQ(load(*loaded, damaged), 0u);
    }

    // Tested pairs that are not a whole number of 32-byte records: the last record (one pair)
    // shortened by a byte, the loop record's length kept consistent.
    auto world = loopWorld();
    // With a single pair the last record's payload is exactly 32 bytes, which makes its header
    // easy to find from the end.
    world->testedLoopPairs = {{FrameId{2, 1}, FrameId{2, 9}}};
    Bytes pairs = bytesOf(*world);
    const Record record = recordWithTag(pairs, 7);
    const uint64_t end = record.at + kHeader + record.length;
    uint32_t pairLength = 0;
    // The length is the second half of the header, so it sits in the four bytes just before the 32
    // payload bytes.
    std::memcpy(&pairLength, &pairs[end - 32 - 4], 4);
    // Confirms that the offset really found the length before it is changed.
    ASSERT_EQ(pairLength, 32u);
    pairLength = 31;
    std::memcpy(&pairs[end - 32 - 4], &pairLength, 4);
    pairs.erase(pairs.begin() + end - 1);
    // The outer length shrinks by the same byte. Both lengths then match the data, and the only
    // broken rule is that 31 is not a multiple of 32.
    const uint32_t outer = record.length - 1;
    std::memcpy(&pairs[record.at + 4], &outer, 4);
    auto loaded = makeSavedWorld();
    EXPECT_EQ(load(*loaded, pairs), 0u);
}

TEST(WorldSaveLoad, CutAndRandomLoopRecordsNeverReadPastTheEnd)
{
    const Bytes full = bytesOf(*loopWorld());
    const Record loops = recordWithTag(full, 7);
    auto world = makeSavedWorld();
    // Starts where the loop record begins. That first cut leaves the complete seven-record form,
    // which may load, so only the upper bound is checked and not a result of 0.
    for (size_t cut = loops.at; cut < full.size(); ++cut) {
        const Bytes prefix(full.begin(), full.begin() + cut);
        ASSERT_LE(load(*world, prefix), cut) << cut;
    }
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = full;
        // The random offset is added to loops.at and stays below the form's end, so the damage
        // hits the loop record only and its reader is always reached with the earlier records
        // intact.
        for (int flips = 0; flips < 4; ++flips)
            damaged[loops.at + random() % (full.size() - loops.at)] = uint8_t(random());
        ASSERT_LE(load(*world, damaged), damaged.size());
    }
}

} // namespace
