// The saved form of the forest relocaliser: record and node goldens, round trips, and crafted or
// damaged files, which must fail with 0 and never crash or allocate without bound.

#include "reloc/forest/RegressionForest.h"
#include "reloc/forest/RelocalizerForm.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "kvtest/Fuzz.h"
#include "kvtest/GuardedBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace bv::reloc;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<TreeNode> leaf(std::vector<Mode> modes)
{
    auto node = std::make_shared<TreeNode>();
    node->modes = std::make_shared<std::vector<Mode>>(std::move(modes));
    return node;
}

Mode modeAt(uint32_t support, float x, float y, float z)
{
    Mode m;
    m.support = support;
    m.position = {x, y, z};
    return m;
}

std::shared_ptr<TreeNode> depthCenterSplit(std::shared_ptr<TreeNode> left, std::shared_ptr<TreeNode> right)
{
    auto node = std::make_shared<TreeNode>();
    node->split = std::make_shared<SplitFeature>();
    node->split->kind = DepthCenter;
    node->split->b = {-3, 7};
    node->split->depthThreshold = 12.5f;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

Bytes formOf(const RegressionForest* forest)
{
    bv::MemoryBlockBuffer buffer;
    const uint64_t written = writeRelocalizerForm(buffer, forest);
    EXPECT_EQ(written, relocalizerFormSize(forest));
    return Bytes(buffer.block().data(), buffer.block().data() + buffer.block().size());
}

template <typename T>
void put(Bytes& out, T value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

Bytes record(uint32_t tag, const Bytes& payload, int32_t length)
{
    Bytes out;
    put(out, tag);
    put(out, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes record(uint32_t tag, const Bytes& payload)
{
    return record(tag, payload, static_cast<int32_t>(payload.size()));
}

Bytes int32Bytes(int32_t value)
{
    Bytes out;
    put(out, value);
    return out;
}

// The Relocalizer form around a forest of the given tree payloads and declared count.
Bytes craftedForm(int32_t declaredTrees, const std::vector<Bytes>& treePayloads)
{
    Bytes forest = record(1, int32Bytes(declaredTrees));
    for (const Bytes& tree : treePayloads) {
        const Bytes r = record(2, tree);
        forest.insert(forest.end(), r.begin(), r.end());
    }
    Bytes form = record(0, int32Bytes(kRelocalizerFormVersion));
    const Bytes r = record(1, forest);
    form.insert(form.end(), r.begin(), r.end());
    return form;
}

uint64_t readForm(const Bytes& bytes, std::unique_ptr<RegressionForest>& forest)
{
    GuardedBytes arena(bytes.size() + 16);
    return readRelocalizerForm(arena.place(bytes), 0, forest);
}

TEST(ForestFormat, GoldenSizesAndBytes)
{
    // No trees: version record, forest header and count record.
    RegressionForest empty;
    const Bytes emptyForm = formOf(&empty);
    const Bytes expected = {0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0,  1, 0, 0, 0, 12, 0, 0, 0,
                            1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(emptyForm, expected);
    std::unique_ptr<RegressionForest> read;
    EXPECT_EQ(readForm(emptyForm, read), 32u);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->trees.empty());

    // A leaf of one mode: kind 2, count 1, position, support.
    TreeNode oneMode = *leaf({modeAt(7, 1.0f, -2.0f, 0.5f)});
    const Bytes leafBytes = kvtest::serializedBytes(oneMode);
    ASSERT_EQ(leafBytes.size(), 21u);
    EXPECT_EQ(oneMode.serializedSize(), 21u);
    Bytes expectedLeaf = {2};
    put(expectedLeaf, uint32_t(1));
    put(expectedLeaf, 1.0f);
    put(expectedLeaf, -2.0f);
    put(expectedLeaf, 0.5f);
    put(expectedLeaf, uint32_t(7));
    EXPECT_EQ(leafBytes, expectedLeaf);

    // A kind-5 split with two one-mode leaves: 10 + 21 + 21.
    const auto split = depthCenterSplit(leaf({modeAt(1, 0, 0, 1)}), leaf({modeAt(2, 0, 1, 0)}));
    const Bytes splitBytes = kvtest::serializedBytes(*split);
    ASSERT_EQ(splitBytes.size(), 52u);
    EXPECT_EQ(split->serializedSize(), 52u);
    Bytes expectedHead = {1, 5};
    put(expectedHead, int16_t(-3));
    put(expectedHead, int16_t(7));
    put(expectedHead, 12.5f);
    EXPECT_EQ(Bytes(splitBytes.begin(), splitBytes.begin() + 10), expectedHead);

    RegressionForest forest;
    forest.trees = {oneMode, *split};
    EXPECT_EQ(forest.serializedSize(), 12u + (21 + 8) + (52 + 8));
    EXPECT_EQ(relocalizerFormSize(&forest), forest.serializedSize() + 20);
    EXPECT_EQ(formOf(&forest).size(), forest.serializedSize() + 20);
    // No forest at all: the forest header with length 0, read back as an empty forest.
    const Bytes noForest = formOf(nullptr);
    ASSERT_EQ(noForest.size(), 20u);
    EXPECT_EQ(readForm(noForest, read), 20u);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->trees.empty());
}

TEST(ForestFormat, SplitKindsWriteTheirOwnFields)
{
    const uint64_t sizes[] = {16, 12, 16, 12, 14, 10, 14, 14, 10, 10, 2};
    for (uint32_t kind = 0; kind <= 10; ++kind) {
        SCOPED_TRACE(kind);
        TreeNode node;
        node.split = std::make_shared<SplitFeature>();
        *node.split = SplitFeature::forReading();
        node.split->kind = kind;
        node.split->channelA = 2;
        node.split->channelB = 1;
        node.split->a = {1, 2};
        node.split->b = {3, 4};
        node.split->c = {5, 6};
        node.split->d = {7, 8};
        node.split->depthThreshold = 0.25f;
        node.split->imageThreshold = -0.5f;
        node.right = leaf({modeAt(1, 1, 2, 3)});
        EXPECT_EQ(TreeNode::splitHeaderBytes(kind), sizes[kind]);
        const Bytes bytes = kvtest::serializedBytes(node);
        ASSERT_EQ(bytes.size(), sizes[kind] + 1 + 21);
        // The absent left child is one 0 byte and reads back absent.
        EXPECT_EQ(bytes[sizes[kind]], 0);
        TreeNode back;
        GuardedBytes arena(bytes.size());
        ASSERT_EQ(back.deserialize(arena.place(bytes), 0), bytes.size());
        EXPECT_FALSE(back.left);
        ASSERT_TRUE(back.right && back.right->modes);
        ASSERT_TRUE(back.split);
        EXPECT_EQ(back.split->kind, kind);
        // What the kind stores comes back; the rest keeps the reading defaults.
        const SplitFeature& f = *back.split;
        const bool colour = kind <= 3, depth = kind == 4 || kind == 5, image = kind <= 3 || kind >= 6;
        EXPECT_EQ(f.channelA, colour ? 2 : -1);
        EXPECT_EQ(f.b.x, depth ? 3 : -32767);
        EXPECT_EQ(f.a.x, kind == 4 ? 1 : -32767);
        EXPECT_EQ(f.c.y, (kind == 0 || kind == 2 || kind == 6 || kind == 7) ? 6 : -32767);
        EXPECT_EQ(f.d.y, (image && kind <= 9) ? 8 : -32767);
        EXPECT_EQ(std::isnan(f.depthThreshold), !depth);
        EXPECT_EQ(std::isnan(f.imageThreshold), !(image && kind <= 9));
    }
}

TEST(ForestFormat, AKindAboveNineReadsAsASplitThatGoesLeft)
{
    // Split node, feature kind 42 (no fields), a leaf on each side.
    Bytes tree = {1, 42};
    for (float x : {1.0f, 2.0f}) {
        const Bytes child = kvtest::serializedBytes(*leaf({modeAt(1, x, 0, 0)}));
        tree.insert(tree.end(), child.begin(), child.end());
    }
    std::unique_ptr<RegressionForest> forest;
    const Bytes form = craftedForm(1, {tree});
    ASSERT_EQ(readForm(form, forest), form.size());
    ASSERT_EQ(forest->trees.size(), 1u);
    const TreeNode& root = forest->trees[0];
    ASSERT_TRUE(root.split);
    EXPECT_EQ(root.split->kind, 42u);
    EXPECT_TRUE(std::isnan(root.split->imageThreshold));
    EXPECT_EQ(root.split->channelA, -1);

    std::vector<ScenePoint> positions;
    FeatureFrame frame;
    EXPECT_TRUE(root.collectLeafModes(frame, FeatureSample{1, 1, 1, 1, 1.0f}, positions));
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0][0], 1.0f);
}

TEST(ForestFormat, DescentStopsAtAnAbsentChildOrANodeWithNeitherModesNorSplit)
{
    std::vector<ScenePoint> positions;
    const FeatureFrame frame;
    const FeatureSample sample{1, 1, 1, 1, 1.0f};
    // The NaN response of an empty frame goes left, where there is no child.
    const auto noLeft = depthCenterSplit(nullptr, leaf({modeAt(1, 0, 0, 0)}));
    EXPECT_FALSE(noLeft->collectLeafModes(frame, sample, positions));
    const auto emptyLeft = depthCenterSplit(std::make_shared<TreeNode>(), nullptr);
    EXPECT_FALSE(emptyLeft->collectLeafModes(frame, sample, positions));
    EXPECT_TRUE(positions.empty());
    // A leaf gives its modes in order, an empty leaf succeeds with none.
    const auto twoModes = depthCenterSplit(leaf({modeAt(3, 1, 0, 0), modeAt(1, 2, 0, 0)}), nullptr);
    EXPECT_TRUE(twoModes->collectLeafModes(frame, sample, positions));
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1][0], 2.0f);
    EXPECT_TRUE(leaf({})->collectLeafModes(frame, sample, positions));
    // A node read back with kind byte 0 or above 2 is empty and consumed one byte.
    for (uint8_t kind : {uint8_t(0), uint8_t(3), uint8_t(255)}) {
        TreeNode node;
        const Bytes bytes = {kind};
        GuardedBytes arena(1);
        EXPECT_EQ(node.deserialize(arena.place(bytes), 0), 1u);
        EXPECT_FALSE(node.split || node.modes || node.left || node.right);
    }
}

TEST(ForestFormat, RoundTripKeepsEveryNode)
{
    RegressionForest forest;
    forest.trees.push_back(*depthCenterSplit(
        depthCenterSplit(leaf({modeAt(4, 1, 2, 3)}), nullptr),
        leaf({modeAt(9, -1, -2, -3), modeAt(2, 0.5f, 0.25f, 0.125f)})));
    forest.trees.push_back(*leaf({}));
    const Bytes form = formOf(&forest);
    std::unique_ptr<RegressionForest> back;
    ASSERT_EQ(readForm(form, back), form.size());
    EXPECT_EQ(formOf(back.get()), form);
    ASSERT_EQ(back->trees.size(), 2u);
    ASSERT_TRUE(back->trees[1].modes);
    EXPECT_TRUE(back->trees[1].modes->empty());
    EXPECT_FALSE(back->trees[0].left->right);
    EXPECT_EQ((*back->trees[0].right->modes)[1].position[2], 0.125f);
}

// The scene-folder check's view of the form: the records of a written form, with or without a
// forest, are a whole form; the version record alone, a record after the forest, and a saved
// tracker's records (a one-byte version) are not.
TEST(ForestFormat, OnlyTheRecordsOfAWrittenFormAreAWholeForm)
{
    RegressionForest forest;
    forest.trees.push_back(*leaf({modeAt(4, 1, 2, 3)}));
    for (const RegressionForest* written : {static_cast<const RegressionForest*>(&forest),
                                            static_cast<const RegressionForest*>(nullptr)}) {
        const Bytes form = formOf(written);
        std::vector<std::pair<uint32_t, uint64_t>> records;
        for (size_t at = 0; at + 8 <= form.size();) {
            uint32_t header[2];
            std::memcpy(header, form.data() + at, 8);
            records.emplace_back(header[0], header[1]);
            at += 8 + header[1];
        }
        EXPECT_TRUE(bv::reloc::isWholeRelocalizerForm(records));
        EXPECT_FALSE(bv::reloc::isWholeRelocalizerForm({records[0]}));
        records.emplace_back(1, 0);
        EXPECT_FALSE(bv::reloc::isWholeRelocalizerForm(records));
    }
    EXPECT_FALSE(bv::reloc::isWholeRelocalizerForm({{0, 1}, {1, 100}})) << "a saved tracker's records";
}

TEST(ForestFormat, WrongVersionsAndCutRecordsFail)
{
    RegressionForest forest;
    forest.trees.push_back(*depthCenterSplit(leaf({modeAt(1, 0, 0, 1)}), leaf({modeAt(2, 0, 1, 0)})));
    Bytes form = formOf(&forest);
    std::unique_ptr<RegressionForest> read;
    for (int32_t version : {1, 3}) {
        Bytes other = form;
        std::memcpy(other.data() + 8, &version, 4);
        read = std::make_unique<RegressionForest>();
        EXPECT_EQ(readForm(other, read), 0u);
        EXPECT_FALSE(read);
    }
    EXPECT_EQ(readForm(Bytes(form.begin(), form.begin() + 11), read), 0u);
    EXPECT_FALSE(read);

    // A forest cut inside its tree record: the forest fails; the form gives 0 (its forest record
    // runs past the end) and keeps no forest.
    const Bytes forestBytes(form.begin() + 20, form.end());
    const Bytes cut(forestBytes.begin(), forestBytes.end() - 10);
    RegressionForest partial;
    GuardedBytes arena(forestBytes.size());
    EXPECT_EQ(partial.deserialize(arena.place(cut), 0), 0u);
    EXPECT_EQ(partial.deserialize(arena.place(forestBytes), 0), forestBytes.size());
    EXPECT_EQ(readForm(Bytes(form.begin(), form.end() - 10), read), 0u);
    EXPECT_FALSE(read);
    // The form reads from an offset inside a larger buffer.
    Bytes shifted = {9, 9, 9};
    shifted.insert(shifted.end(), form.begin(), form.end());
    GuardedBytes shiftedArena(shifted.size());
    EXPECT_EQ(readRelocalizerForm(shiftedArena.place(shifted), 3, read), form.size());
    ASSERT_EQ(read->trees.size(), 1u);
}

Bytes splitChain(int levels)
{
    // `levels` split nodes of a kind without fields, each the left child of the one before, and
    // a leaf at the bottom.
    Bytes bytes;
    for (int i = 0; i < levels; ++i) {
        bytes.push_back(1);
        bytes.push_back(10);
    }
    const Bytes bottom = kvtest::serializedBytes(*leaf({modeAt(1, 0, 0, 0)}));
    bytes.insert(bytes.end(), bottom.begin(), bottom.end());
    for (int i = 0; i < levels; ++i)
        bytes.push_back(0); // each right child absent
    return bytes;
}

TEST(ForestFormat, CraftedFilesFailWithoutCrashOrHugeAllocation)
{
    std::unique_ptr<RegressionForest> forest;
    struct Crafted {
        const char* name;
        Bytes forestBytes;
    };
    Bytes hugeModes = {2};
    put(hugeModes, int32_t(0x7FFFFFFF));
    hugeModes.insert(hugeModes.end(), 32, 0);
    Bytes negativeModes = {2};
    put(negativeModes, int32_t(-1));
    const Bytes leafBytes = kvtest::serializedBytes(*leaf({modeAt(1, 0, 0, 0)}));
    const Bytes countOnly = record(1, int32Bytes(0));
    const std::vector<Crafted> cases = {
        {"a negative tree count", craftedForm(-1, {leafBytes})},
        {"a tree count of 2^31 - 1", craftedForm(0x7FFFFFFF, {leafBytes, leafBytes})},
        {"more trees than records", craftedForm(3, {leafBytes, leafBytes})},
        {"a huge mode count", craftedForm(1, {hugeModes})},
        {"a negative mode count", craftedForm(1, {negativeModes})},
        {"a 100,000-deep chain of splits", craftedForm(1, {splitChain(100000)})},
        {"an empty tree record", craftedForm(1, {Bytes()})},
    };
    for (const Crafted& c : cases) {
        SCOPED_TRACE(c.name);
        // The version and forest records are whole, but the forest inside fails part-way:
        // the form fails with it and keeps no forest.
        const uint64_t used = readForm(c.forestBytes, forest);
        EXPECT_EQ(used, 0u);
        EXPECT_FALSE(forest);
        RegressionForest direct;
        const Bytes inner(c.forestBytes.begin() + 20, c.forestBytes.end());
        GuardedBytes arena(inner.size());
        EXPECT_EQ(direct.deserialize(arena.place(inner), 0), 0u);
        EXPECT_LE(direct.trees.size(), 3u);
    }
    // A length that runs past the end of the buffer.
    Bytes overlong = record(0, int32Bytes(2));
    const Bytes forestRecord = record(1, countOnly, 1 << 30);
    overlong.insert(overlong.end(), forestRecord.begin(), forestRecord.end());
    EXPECT_EQ(readForm(overlong, forest), 0u);
}

TEST(ForestFormat, NestingIsLimitedFarAboveTrainedTrees)
{
    // 1,000 levels (the root at level 0, the leaf at level 1,000 - 1) read; one more fails.
    for (int splits : {TreeNode::kMaxReadDepth - 1, TreeNode::kMaxReadDepth}) {
        SCOPED_TRACE(splits);
        const Bytes chain = splitChain(splits);
        TreeNode root;
        GuardedBytes arena(chain.size());
        const uint64_t used = root.deserialize(arena.place(chain), 0);
        EXPECT_EQ(used, splits < TreeNode::kMaxReadDepth ? chain.size() : 0u);
    }
}

TEST(ForestFormat, FuzzedFormsNeverCrash)
{
    std::mt19937 rng(5);
    RegressionForest forest;
    for (int t = 0; t < 3; ++t) {
        forest.trees.push_back(*depthCenterSplit(
            depthCenterSplit(leaf({modeAt(rng() % 9, 1, 2, 3)}), leaf({})),
            leaf({modeAt(2, -1, -2, -3), modeAt(1, 0.5f, 0.25f, 0.125f)})));
        forest.trees.back().split->kind = t == 0 ? ColorPairNormalized : t == 1 ? GrayCenter : DepthPair;
    }
    const Bytes valid = formOf(&forest);
    const FeatureFrame frame;
    size_t accepted = 0;
    kvtest::fuzzReader(valid, [&](const ByteBuffer& bytes) {
        std::unique_ptr<RegressionForest> read;
        if (readRelocalizerForm(bytes, 0, read) == 0 || !read)
            return;
        ++accepted;
        // Whatever was read can be descended, measured and written again.
        std::vector<ScenePoint> positions;
        read->collectCandidates(frame, FeatureSample{2, 2, 2, 2, 1.0f}, positions);
        EXPECT_EQ(formOf(read.get()).size(), relocalizerFormSize(read.get()));
    }, 2000, 300);
    EXPECT_GT(accepted, 0u);
    // Every strict prefix of the forest's own bytes fails.
    const Bytes forestBytes(valid.begin() + 20, valid.end());
    GuardedBytes arena(forestBytes.size());
    for (size_t n = 0; n < forestBytes.size(); ++n) {
        RegressionForest partial;
        EXPECT_EQ(partial.deserialize(arena.place(forestBytes.data(), n), 0), 0u) << n;
    }
}

} // namespace
