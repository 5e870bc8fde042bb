// The observation graphs and the World's observation index: both directions with keypoint bits
// and per-camera counts, covisibility kept in step, frame retirement with the anchor and weighted
// culling rules, canRemoveFrame on a map that would split, records and truncated input.

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

using bv::slam::CovisibilityEdgeKey;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::ObservationGraph;
using bv::slam::ObservationIndex;
using bv::slam::World;

// The first word of the id is the same for each frame here, so frames differ by index alone.
FrameId frame(uint64_t index) { return FrameId{7, index}; }

// The anchor is the frame named in the reference, whether or not that frame observes the landmark.
// Calling this again with the same numbers gives an equal reference, so tests can rebuild one
// instead of keeping it.
FeatureRef landmark(uint64_t anchor, int64_t slot)
{
    FeatureRef ref;
    ref.frame = frame(anchor);
    ref.camera = 0;
    ref.detection = static_cast<int32_t>(slot);
    ref.slot = slot;
    return ref;
}

FeatureMatch observation(uint64_t in, const FeatureRef& ref, int32_t camera = 0,
                         int32_t keypoint = 0, int32_t depth = FeatureMatch::kNoDepth)
{
    FeatureMatch o;
    o.frameId = frame(in);
    o.feature = ref;
    o.cameraIndex = camera;
    o.keypointIndex = keypoint;
    o.provisional = 0;
    o.depthState = depth;
    return o;
}

// Each use also checks that the written length equals the size announced beforehand, so every
// record saved in these tests is covered.
std::vector<uint8_t> bytesOf(const bv::Serializable& object)
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = object.serialize(buffer);
    EXPECT_EQ(written, object.serializedSize());
    return std::vector<uint8_t>(buffer.data(), buffer.data() + written);
}

// Copies the first bytes of a record, so a smaller size gives a truncated one. The size must not
// exceed the record's length; zero skips the copy, as an empty block may have no storage.
ByteBuffer blockOf(const std::vector<uint8_t>& bytes, size_t size)
{
    ByteBuffer block;
    block.resize(size, ByteBuffer::kDiscardContents);
    if (size != 0)
        std::memcpy(block.data(), bytes.data(), size);
    return block;
}

TEST(ObservationGraph, OneObservationSetsBitsAndCountersAndRepeatsChangeNothing)
{
    ObservationGraph graph;
    const FeatureRef l = landmark(1, 0);
    graph.add(observation(1, l, 0, 5));
    // An observation is keyed by frame and landmark, so this second one is dropped even though its
    // keypoint differs. The bit vector stays at 5 + 1 = 6 entries and keypoint 9 is never marked.
    graph.add(observation(1, l, 0, 9)); // repeated key
    EXPECT_EQ(graph.observationCount(), 1u);
    EXPECT_EQ(graph.keypointUse().at(frame(1)).at(0).size(), 6u);
    EXPECT_TRUE(graph.isKeypointObserved(frame(1), 0, 5));
    EXPECT_FALSE(graph.isKeypointObserved(frame(1), 0, 9));
    EXPECT_EQ(graph.observationCounts().at(frame(1)).perCamera, std::vector<uint64_t>{1});
    // Observations made with kFrameCamera are counted in the combined counter, apart from the
    // per-camera vector.
    graph.add(observation(1, landmark(1, 1), FeatureRef::kFrameCamera, 2));
    EXPECT_EQ(graph.observationCounts().at(frame(1)).combined, 1u);
    EXPECT_EQ(graph.cameraObservationCount(frame(1), FeatureRef::kFrameCamera), 1u);
    EXPECT_EQ(graph.cameraObservationCount(frame(1), 0), 1u);
    // Zero comes back both for a landmark the graph does not know and for the removal of a last
    // observation, so the return value does not tell these two apart.
    EXPECT_EQ(graph.removeObservation(landmark(9, 9), frame(1)), 0);
    EXPECT_EQ(graph.removeObservation(l, frame(1)), 0);
    EXPECT_FALSE(graph.isKeypointObserved(frame(1), 0, 5));
    EXPECT_EQ(graph.cameraObservationCount(frame(1), 0), 0u);
    EXPECT_FALSE(graph.setObservationStatus(frame(1), l, 1));
    EXPECT_THROW(graph.add(observation(1, l, -3, 0)), std::invalid_argument);
}

// Adding through the index links the new observer with the frames that already see the landmark,
// and removing a landmark takes the same links away. An edge's weight is thus the number of
// landmarks its two frames share.
TEST(ObservationIndex, EdgesFollowSharedLandmarks)
{
    ObservationIndex index;
    // The table list holds pointers into the two graphs, not copies: entry 0 is the point graph's
    // table and entry 1 the line graph's.
    EXPECT_EQ(index.covisibilityTables[0], &index.pointGraph->covisibility);
    EXPECT_EQ(index.covisibilityTables[1], &index.lineGraph->covisibility);
    EXPECT_FLOAT_EQ(index.pointGraph->covisibility.edgeWeights.max_load_factor(), 0.75f);
    const FeatureRef l = landmark(1, 0);
    for (uint64_t f : {1, 2, 3})
        index.addPointObservation(observation(f, l));
    index.addPointObservation(observation(2, l)); // repeated: no new edges
    for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {2, 3}})
        EXPECT_EQ(index.sharedObservationCount(0, frame(a), frame(b)), 1u);
    const FeatureRef m = landmark(1, 1);
    index.addPointObservation(observation(1, m));
    index.addPointObservation(observation(2, m));
    // Frames 1 and 2 share both l and m, and the order of the two ids does not matter. Removing l
    // takes one off each of its three pairs, which leaves 1 for this pair and nothing for frame 3.
    EXPECT_EQ(index.sharedObservationCount(0, frame(2), frame(1)), 2u);
    index.removePointLandmark(l);
    EXPECT_EQ(index.sharedObservationCount(0, frame(1), frame(2)), 1u);
    EXPECT_EQ(index.sharedObservationCount(0, frame(1), frame(3)), 0u);
    EXPECT_EQ(index.neighbourCount(0, frame(3)), 0u);
    EXPECT_THROW(index.sharedObservationCount(2, frame(1), frame(2)), std::out_of_range);
}

// Collects what the removal reports through its callbacks, so the test can compare it with what
// the graph holds afterwards.
struct Retirement {
    std::vector<FeatureRef> removed;
    std::vector<std::pair<FeatureRef, FrameId>> reanchored;
};

TEST(ObservationGraph, FrameRemovalCullsOrReanchorsLandmarks)
{
    struct Case {
        const char* name;
        bool weighted;
        std::vector<uint64_t> seenBy;
        std::vector<int32_t> depth;
        uint64_t removedFrame;
        bool survives;
        bool reanchored;
    };
    // The landmark is anchored in frame 1. Under the anchor rule two remaining observers keep it
    // and one does not. Under the weighted rule an observation with depth state 2 counts 2 and one
    // with state 0 counts 1: taking frame 1 from {2, 0, 0} leaves 1 + 1 = 2, from {2, 2, 0} it
    // leaves 2 + 1 = 3. The third case also shows that a landmark can be reported as re-anchored
    // and still be culled.
    const Case cases[] = {
        {"anchor rule: anchored in A seen by three", false, {1, 2, 3}, {0, 0, 0}, 1, true, true},
        {"anchor rule: seen by two loses one", false, {1, 2}, {0, 0}, 2, false, false},
        {"weighted rule: weight 2 left is culled", true, {1, 2, 3}, {2, 0, 0}, 1, false, true},
        {"weighted rule: weight 3 left stays", true, {1, 2, 3}, {2, 2, 0}, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObservationGraph graph;
        graph.cullByWeight = c.weighted;
        const FeatureRef l = landmark(1, 0);
        for (size_t i = 0; i < c.seenBy.size(); ++i) {
            graph.add(observation(c.seenBy[i], l, 0, 0, c.depth[i]));
            // The test works on the graph without an index, so it links the frames by hand, once
            // for each pair of observers.
            for (size_t j = 0; j < i; ++j)
                graph.covisibility.addEdge(frame(c.seenBy[i]), frame(c.seenBy[j]));
        }
        Retirement r;
        graph.removeFrame(
            frame(c.removedFrame), [&](const FeatureRef& ref) { r.removed.push_back(ref); },
            [&](const FeatureRef& ref, const FrameId& to) { r.reanchored.emplace_back(ref, to); },
            nullptr);
        // Each surviving case starts with three observers and loses one; a culled landmark must
        // leave none behind.
        EXPECT_EQ(graph.landmarkObservationCount(l), c.survives ? 2u : 0u);
        EXPECT_EQ(r.removed.size(), c.survives ? 0u : 1u);
        ASSERT_EQ(r.reanchored.size(), c.reanchored ? 1u : 0u);
        if (c.reanchored) {
            EXPECT_NE(r.reanchored[0].second, frame(c.removedFrame));
        }
        EXPECT_EQ(graph.frames().count(frame(c.removedFrame)), 0u);
        EXPECT_EQ(graph.keypointUse().count(frame(c.removedFrame)), 0u);
        EXPECT_EQ(graph.observationCounts().count(frame(c.removedFrame)), 0u);
        for (uint64_t other : c.seenBy)
            EXPECT_EQ(graph.covisibility.weight(frame(c.removedFrame), frame(other)), 0u);
        EXPECT_EQ(graph.observationCount(), c.survives ? 2u : 0u);
    }
}

// Works on a whole world, where a keyframe has to be entered both in the map and in the
// observation index. The world is built from config, which is why config is declared before it.
class WorldIndex : public ::testing::Test
{
protected:
    void addKeyframe(uint64_t index, std::vector<FeatureRef> own = {})
    {
        auto f = std::make_shared<bv::slam::Frame>();
        f->frameId() = frame(index);
        for (const FeatureRef& ref : own) {
            bv::slam::PointFeature slot;
            slot.ref = ref;
            f->pointFeatures.push_back(slot);
        }
        world.map.insertFrame(f);
        world.observationIndex.addFrame(frame(index));
    }
    void see(const FeatureRef& l, std::initializer_list<uint64_t> frames)
    {
        for (uint64_t f : frames)
            world.observationIndex.addPointObservation(observation(f, l));
    }
    bv::SparseConfig config;
    World world{config};
};

TEST_F(WorldIndex, CanRemoveFrameOnlyWhenTheMapStaysConnected)
{
    addKeyframe(1);
    addKeyframe(2);
    addKeyframe(3);
    // A-B and B-C share landmarks of weight 2, so all of B's vanish with it.
    const bv::slam::FrameRetirementRules rules;
    // Frames 1, 2 and 3 are A, B and C of the comments here. Each of these landmarks has two
    // observers, one of them B, so without B a single observer is left and nothing joins A to C.
    for (int64_t s = 0; s < 2; ++s) {
        see(landmark(1, s), {1, 2});
        see(landmark(2, s), {2, 3});
    }
    std::vector<std::vector<FrameId>> components;
    // The map is in one piece at the start, so the refusal below is about the split that the
    // removal would cause.
    world.observationIndex.connectedComponents(0, world, components);
    EXPECT_EQ(components.size(), 1u);
    EXPECT_FALSE(world.observationIndex.canRemoveFrame(world, rules, frame(2)));
    bv::slam::FrameRetirementRules lenient = rules;
    lenient.landmarkWeightThreshold = 0;
    // This link between A and C is in place before both of the next two checks, so the lenient and
    // the normal rules are each asked about a map that holds together without B.
    see(landmark(1, 9), {1, 3});
    EXPECT_TRUE(world.observationIndex.canRemoveFrame(world, lenient, frame(2)));
    // A landmark of A and C that B does not see keeps them together.
    EXPECT_TRUE(world.observationIndex.canRemoveFrame(world, rules, frame(2)));
    // C leaves A and B joined by their own landmarks.
    EXPECT_TRUE(world.observationIndex.canRemoveFrame(world, rules, frame(3)));
    // B's own point slots vanish with it unless kept: A's landmark slots in B do not matter, but
    // making A's landmarks B's own shows the switch is read.
    bv::slam::FrameRetirementRules keep = lenient;
    keep.keepOwnPointLandmarks = true;
    EXPECT_TRUE(world.observationIndex.canRemoveFrame(world, keep, frame(1)));
    // There are two covisibility tables, so kind 5 is refused instead of being read past the list.
    EXPECT_THROW(world.observationIndex.connectedComponents(5, world, components), std::out_of_range);
}

TEST_F(WorldIndex, RetiringAKeyframeReparentsTreeAndCullsThroughCallbacks)
{
    addKeyframe(1);
    addKeyframe(2);
    addKeyframe(3);
    // Without frame 2 the first landmark still has two observers and stays. The second has frame 3
    // alone and is culled, and although it was anchored in frame 2 it is reported as removed and
    // not as re-anchored.
    see(landmark(1, 0), {1, 2, 3});
    see(landmark(2, 1), {2, 3});
    std::vector<FeatureRef> removed;
    std::vector<FeatureRef> reanchored;
    world.observationIndex.removeFrame(
        frame(2), nullptr, [&](const FeatureRef& l) { removed.push_back(l); }, nullptr,
        [&](const FeatureRef& l, const FrameId&) { reanchored.push_back(l); }, &world);
    // Clearing the frame's neighbour entries is a separate step that follows removeFrame.
    world.observationIndex.eraseNeighbourEntries(frame(2));
    EXPECT_EQ(removed, std::vector<FeatureRef>{landmark(2, 1)});
    EXPECT_TRUE(reanchored.empty());
    FrameId parent;
    // Frames 1 and 3 are still joined by the first landmark, so the tree is left with that one
    // edge and frame 3 hangs under frame 1.
    EXPECT_TRUE(world.observationIndex.parentFrame(0, frame(3), parent));
    EXPECT_EQ(parent, frame(1));
    EXPECT_EQ(world.observationIndex.sharedObservationCount(0, frame(1), frame(3)), 1u);
    EXPECT_EQ(world.observationIndex.neighbourCount(0, frame(2)), 0u);
    std::vector<bv::slam::FramePair> edges;
    world.observationIndex.table(0).treeEdges(edges);
    EXPECT_EQ(edges, (std::vector<bv::slam::FramePair>{{frame(1), frame(3)}}));
}

TEST(ObservationIndexRecord, SizesAndRoundTrip)
{
    ObservationIndex empty;
    const std::vector<uint8_t> emptyBytes = bytesOf(empty);
    EXPECT_EQ(emptyBytes.size(), 718u);
    EXPECT_EQ(bytesOf(*empty.pointGraph).size(), 209u);

    ObservationGraph one;
    one.add(observation(1, landmark(1, 0), 0, 5));
    const std::vector<uint8_t> oneBytes = bytesOf(one);
    uint32_t landmarksLength = 0, framesLength = 0;
    std::memcpy(&landmarksLength, oneBytes.data() + 4, 4);
    // Each block starts with 8 bytes whose second half is the block's length. With a landmark
    // block of 240 bytes, the length of the frame block is read at 8 + 240 + 4 = 252.
    std::memcpy(&framesLength, oneBytes.data() + 8 + landmarksLength + 4, 4);
    EXPECT_EQ(landmarksLength, 240u);
    EXPECT_EQ(framesLength, 224u);
    ObservationGraph back;
    ASSERT_EQ(back.deserialize(blockOf(oneBytes, oneBytes.size()), 0), oneBytes.size());
    // Nothing was removed from this graph, so its bits and counters can be compared directly.
    // After removals, vectors may keep trailing empty entries that a graph read back does not
    // have.
    EXPECT_EQ(back.keypointUse(), one.keypointUse());
    EXPECT_EQ(back.observationCounts(), one.observationCounts());
    EXPECT_EQ(back.observationCount(), 1u);

    ObservationIndex read;
    EXPECT_EQ(read.deserialize(blockOf(emptyBytes, emptyBytes.size()), 0), 718u);
    // After reading, the list must point at the tables of the object that was read into.
    EXPECT_EQ(read.covisibilityTables[0], &read.pointGraph->covisibility);

    // A table count of 3 (or 1) fails the read and leaves the list alone.
    for (int32_t count : {3, 1}) {
        std::vector<uint8_t> patched = emptyBytes;
        // Skips both 209-byte graphs and the three 8-byte headers around them, which puts the
        // table count at byte 442. The accepted count is 2, so the loop tries one above and one
        // below.
        const size_t countAt = 8 + 209 + 8 + 209 + 8;
        std::memcpy(patched.data() + countAt, &count, 4);
        ObservationIndex bad;
        EXPECT_EQ(bad.deserialize(blockOf(patched, patched.size()), 0), 0u);
        EXPECT_EQ(bad.covisibilityTables.size(), 2u);
        EXPECT_EQ(bad.covisibilityTables[1], &bad.lineGraph->covisibility);
    }
}

// A churned synthetic map: edge weights always equal a recount from the observations, counters
// equal the stored observations, the trees stay valid, and the record reads back equal.
TEST_F(WorldIndex, ChurnKeepsEverythingConsistent)
{
    constexpr uint64_t kKeyframes = 50;
    constexpr int64_t kLandmarks = 2000;
    // A fixed seed makes a failing run repeatable.
    std::mt19937 random(11);
    for (uint64_t k = 1; k <= kKeyframes; ++k)
        addKeyframe(k);
    ObservationIndex& index = world.observationIndex;
    std::uniform_int_distribution<uint64_t> pickFrame(1, kKeyframes);
    std::set<uint64_t> retired;
    for (int64_t s = 0; s < kLandmarks; ++s) {
        const FeatureRef l = landmark(pickFrame(random), s);
        for (int i = 0; i < 4; ++i) {
            const uint64_t f = pickFrame(random);
            // Four draws can hit the same frame more than once, so a landmark ends up with one to
            // four observers. The slot number is unique to each landmark, which keeps the
            // references distinct.
            if (!index.pointGraph->hasObservation(frame(f), l))
                index.addPointObservation(observation(f, l, static_cast<int32_t>(f % 3),
                                                      static_cast<int32_t>(s), s % 2 ? 2 : 0));
        }
    }
    // Compares the index with a count made from scratch. A failed ASSERT here leaves the lambda
    // and not the test, so the steps after a failing check still run.
    auto check = [&] {
        const auto& graph = *index.pointGraph;
        // Each landmark adds one to each pair of its observers, so four observers give six pairs.
        // The recount has no zero entries, so an edge left behind with weight 0 would fail the
        // comparison as well.
        std::unordered_map<CovisibilityEdgeKey, uint32_t, bv::slam::CovisibilityEdgeKeyHash> recount;
        for (const auto& l : graph.landmarks())
            for (auto a = l.second.begin(); a != l.second.end(); ++a)
                for (auto b = std::next(a); b != l.second.end(); ++b)
                    ++recount[CovisibilityEdgeKey::of(a->first.frame, b->first.frame)];
        ASSERT_EQ(recount, graph.covisibility.edgeWeights);
        uint64_t total = 0;
        for (const auto& f : graph.frames()) {
            total += f.second.size();
            uint64_t counted = 0;
            // The per-camera vector is enough here: the churn uses camera indices 0 to 2 and never
            // kFrameCamera, so nothing goes to the combined counter.
            for (uint64_t c : graph.observationCounts().at(f.first).perCamera)
                counted += c;
            ASSERT_EQ(counted, f.second.size());
            for (const auto& o : f.second)
                ASSERT_TRUE(graph.isKeypointObserved(f.first, o.second.cameraIndex,
                                                     o.second.keypointIndex));
        }
        ASSERT_EQ(total, graph.observationCount());
        for (const auto* table : index.covisibilityTables)
            for (const auto& node : table->spanningTree) {
                // The root of a tree has no valid parent. Any other node must be listed exactly
                // once among its parent's children, so the links agree in both directions.
                if (!node.second.parent.isValid())
                    continue;
                const auto& kids = table->spanningTree.at(node.second.parent).children;
                ASSERT_EQ(std::count(kids.begin(), kids.end(), node.first), 1);
            }
    };
    check();
    bv::slam::FrameRetirementRules rules;
    for (uint64_t k = 3; k <= kKeyframes; k += 3) {
        // A frame whose loss would split the map is left in place, so the number retired depends
        // on the map; a check below makes sure it is not zero.
        if (!index.canRemoveFrame(world, rules, frame(k)))
            continue;
        // This callback goes back into the index while removeFrame is still running, so a landmark
        // has to be removable in the middle of a retirement.
        auto removeLandmark = [&](const FeatureRef& l) { index.removePointLandmark(l); };
        index.removeFrame(frame(k), nullptr, removeLandmark, nullptr, nullptr, &world);
        index.eraseNeighbourEntries(frame(k));
        // The map lets go of the frame last, because removeFrame is still given the world.
        world.map.eraseFrame(frame(k));
        retired.insert(k);
        check();
    }
    EXPECT_FALSE(retired.empty());
    const std::vector<uint8_t> bytes = bytesOf(index);
    ObservationIndex read;
    ASSERT_EQ(read.deserialize(blockOf(bytes, bytes.size()), 0), bytes.size());
    // Only the length is compared, as the entries of an index that was read back may be written in
    // another order. The contents are compared separately.
    EXPECT_EQ(bytesOf(read).size(), bytes.size());
    EXPECT_EQ(read.pointGraph->covisibility.edgeWeights, index.pointGraph->covisibility.edgeWeights);
    EXPECT_EQ(read.pointGraph->covisibility.spanningTree,
              index.pointGraph->covisibility.spanningTree);
    // The rebuilt bits and counters hold the same set bits and non-zero counts (vectors that grew
    // for observations since removed are not stored).
    auto usage = [](const ObservationGraph& graph) {
        std::set<std::tuple<uint64_t, uint64_t, size_t>> bits;
        for (const auto& f : graph.keypointUse())
            for (const auto& c : f.second)
                for (size_t k = 0; k < c.second.size(); ++k)
                    if (c.second[k])
                        bits.emplace(f.first.w1, c.first, k);
        // The counts share the set with the bits. Adding 1000 to the camera index keeps them
        // apart: the count of camera 2 is filed under 1002, while the bits use 0 to 2.
        for (const auto& f : graph.observationCounts())
            for (size_t c = 0; c < f.second.perCamera.size(); ++c)
                if (f.second.perCamera[c] != 0)
                    bits.emplace(f.first.w1, 1000 + c, f.second.perCamera[c]);
        return bits;
    };
    EXPECT_EQ(usage(*read.pointGraph), usage(*index.pointGraph));
    EXPECT_EQ(bytesOf(index), bytes); // saving twice is byte for byte the same
    // Cuts the record at 0, 97, 194 bytes and so on, always short of the full length. Each prefix
    // must read as 0 bytes, wherever the cut falls, and the failing size is printed.
    for (size_t size = 0; size < bytes.size(); size += 97) {
        ObservationIndex partial;
        EXPECT_EQ(partial.deserialize(blockOf(bytes, size), 0), 0u) << size;
    }
}

} // namespace
