// The query side of the keyframe index on crafted features: the match tests (distance limit,
// ratio test, a lone neighbour), what each solver needs, the inlier limit and its rejected pose,
// the vote, and the empty answers.

#include "reloc/keyframes/KeyframeIndex.h"

#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace {

using bv::KeyframeIndex;
using Points = std::vector<std::array<float, 3>>;

constexpr int32_t kDescriptorBytes = 32;

KV::Intrinsics cameraIntrinsics() { return KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0); }

CameraImage queryCamera()
{
    CameraImage image;
    image.metadata.intrinsics = cameraIntrinsics();
    image.metadata.cameraKind = 0;
    image.metadata.instantExposure = 1;
    image.metadata.timestamp = 42.0;
    return image;
}

// A keyframe of `count` points 1 to 2.5 m in front of an identity camera, each with its own
// random descriptor.
struct CraftedKeyframe {
    Points points;
    std::vector<uint8_t> descriptors;

    explicit CraftedKeyframe(size_t count, uint32_t seed = 7)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> lateral(-0.8f, 0.8f), depth(1.0f, 2.5f);
        std::uniform_int_distribution<int> byte(0, 255);
        for (size_t i = 0; i < count; ++i) {
            points.push_back({lateral(random), lateral(random) * 0.7f, depth(random)});
            for (int b = 0; b < kDescriptorBytes; ++b)
                descriptors.push_back(uint8_t(byte(random)));
        }
    }
    bv::DescriptorMatrix matrix() const { return {descriptors.data(), points.size(), uint64_t(kDescriptorBytes)}; }
};

// Query features of the keyframe seen from the camera at `cameraToWorld` (the keyframe stored
// with the identity pose): pixels, camera points, the stored descriptors with `flippedBits` of
// each changed.
struct Query {
    KeyframeIndex::QueryFeatures features;
    std::vector<uint8_t> bytes;
};

Query queryOf(const CraftedKeyframe& keyframe, const Pose3f& cameraToWorld, int flippedBits = 0)
{
    Query q;
    q.bytes = keyframe.descriptors;
    for (size_t i = 0; i < keyframe.points.size(); ++i)
        for (int bit = 0; bit < flippedBits; ++bit)
            q.bytes[i * kDescriptorBytes + size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
    const Pose3f worldToCamera = cameraToWorld.inversed();
    const KV::Intrinsics k = cameraIntrinsics();
    for (const auto& p : keyframe.points) {
        const BVVector3<float> c = worldToCamera * BVVector3<float>{p[0], p[1], p[2]};
        q.features.points.push_back({c.x, c.y, c.z});
        q.features.pixels.push_back({k.fx * c.x / c.z + k.cx, k.fy * c.y / c.z + k.cy});
    }
    q.features.descriptors = {q.bytes.data(), keyframe.points.size(), uint64_t(kDescriptorBytes)};
    return q;
}

KeyframeIndex::IndexSettings craftedIndexSettings()
{
    KeyframeIndex::IndexSettings s;
    // Short keys in every table: a descriptor some thirty bits off still shares a bucket.
    s.lshKeySize = 4;
    return s;
}

KeyframeIndex::RelocalizationSettings solverSettings(int32_t solver)
{
    KeyframeIndex::RelocalizationSettings s;
    s.solverKind = solver;
    return s;
}

Pose3f shifted(float x, float y, float z) { return Pose3f::fromTranslation(x, y, z); }

TEST(KeyframeQueryMatching, DistanceLimitRatioTestAndLoneNeighbour)
{
    const CraftedKeyframe keyframe(40);
    struct Case {
        const char* what;
        int flippedBits;
        bool duplicateKeyframe; // every row stored twice: best and second best both at distance d
        size_t expectedPairs;
    };
    const Case cases[] = {
        {"exact match, the second neighbour far or absent", 0, false, 40},
        {"34 bits off passes", 34, false, 40},
        {"35 bits off fails", 35, false, 0},
        {"best and second best both 0: ratio 0/0 fails", 0, true, 0},
        {"best and second best both 10: ratio 1 fails", 10, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyframeIndex index(craftedIndexSettings(), solverSettings(0));
        ASSERT_TRUE(index.insertKeyframeFeatures(1, Pose3f::identity(), keyframe.points, keyframe.matrix(), nullptr, true));
        if (c.duplicateKeyframe) {
            ASSERT_TRUE(index.insertKeyframeFeatures(2, Pose3f::identity(), keyframe.points, keyframe.matrix(), nullptr, true));
        }
        const Query q = queryOf(keyframe, Pose3f::identity(), c.flippedBits);
        KeyframeIndex::Correspondences matches;
        ASSERT_TRUE(index.matchFeatures(q.features, matches));
        EXPECT_EQ(matches.cameraPoints3d.size(), c.expectedPairs);
        EXPECT_TRUE(matches.pixels2d.empty()); // the rigid solver needs no 2-D pairs
        for (const int64_t key : matches.keys3d)
            EXPECT_EQ(key, 1);
    }
}

TEST(KeyframeQueryMatching, PointsOutsideTheDepthRangeGiveOnlyTwoDimensionalPairs)
{
    const CraftedKeyframe keyframe(40);
    KeyframeIndex index(craftedIndexSettings(), solverSettings(1));
    ASSERT_TRUE(index.insertKeyframeFeatures(1, Pose3f::identity(), keyframe.points, keyframe.matrix(), nullptr, true));
    Query q = queryOf(keyframe, Pose3f::identity());
    q.features.points[0][2] = 0.4999f;
    q.features.points[1][2] = 3.0001f;
    q.features.points[2][2] = NAN;
    q.features.points[3][2] = 0.5f;
    q.features.points[4][2] = 3.0f;
    KeyframeIndex::Correspondences matches;
    ASSERT_TRUE(index.matchFeatures(q.features, matches));
    EXPECT_EQ(matches.pixels2d.size(), 40u);
    EXPECT_EQ(matches.cameraPoints3d.size(), 37u);
}

TEST(KeyframeQueryVerification, EverySolverFindsThePoseAndNamesTheKeyframe)
{
    // Two keyframes: 20 points under key 5, 60 under key 9; the query sees both.
    const CraftedKeyframe few(20, 1), many(60, 2);
    const Pose3f query = shifted(0.05f, -0.02f, 0.1f);
    for (const int32_t solver : {0, 1, 2}) {
        SCOPED_TRACE(solver);
        KeyframeIndex::RelocalizationSettings settings = solverSettings(solver);
        settings.minInliers3d = 10;
        settings.minInliers2d = 10;
        KeyframeIndex index(craftedIndexSettings(), settings);
        ASSERT_TRUE(index.insertKeyframeFeatures(5, Pose3f::identity(), few.points, few.matrix(), nullptr, false));
        ASSERT_TRUE(index.insertKeyframeFeatures(9, Pose3f::identity(), many.points, many.matrix(), nullptr, true));
        const Query a = queryOf(few, query), b = queryOf(many, query);
        KeyframeIndex::QueryFeatures both = a.features;
        both.pixels.insert(both.pixels.end(), b.features.pixels.begin(), b.features.pixels.end());
        both.points.insert(both.points.end(), b.features.points.begin(), b.features.points.end());
        std::vector<uint8_t> bytes = a.bytes;
        bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
        both.descriptors = {bytes.data(), both.pixels.size(), uint64_t(kDescriptorBytes)};

        const KeyframeIndex::QueryReport report = index.relocalizeFeatures(queryCamera(), both, nullptr);
        ASSERT_TRUE(report.result.isValid());
        EXPECT_EQ(report.solverUsed, solver);
        EXPECT_EQ(report.result.key, 9);
        EXPECT_EQ(report.result.sensorCode, 1); // camera kind 0
        EXPECT_DOUBLE_EQ(report.result.timestamp, 42.0);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(report.result.cameraPose.m[i], query.m[i], 1e-3) << i;
        double t = 0, ms = 0;
        EXPECT_TRUE(index.lastQueryTiming(t, ms));
        EXPECT_DOUBLE_EQ(t, 42.0);
    }
}

// Pairs that all agree with the identity pose (camera points = world points).
KeyframeIndex::Correspondences agreeingPairs(size_t count3d, size_t count2d)
{
    const CraftedKeyframe keyframe(std::max(count3d, count2d), 3);
    const Query q = queryOf(keyframe, Pose3f::identity());
    KeyframeIndex::Correspondences m;
    for (size_t i = 0; i < count3d; ++i) {
        m.cameraPoints3d.push_back(keyframe.points[i]);
        m.worldPoints3d.push_back(keyframe.points[i]);
        m.keys3d.push_back(int64_t(i % 2)); // keys 0 and 1 in turn
    }
    for (size_t i = 0; i < count2d; ++i) {
        m.pixels2d.push_back(q.features.pixels[i]);
        m.worldPoints2d.push_back(keyframe.points[i]);
        m.keys2d.push_back(int64_t(i % 2));
    }
    return m;
}

TEST(KeyframeQueryVerification, SolverInputsInlierLimitsAndTheRejectedPose)
{
    struct Case {
        const char* what;
        int32_t solver;
        size_t pairs3d, pairs2d;
        int32_t expectedSolver;
        bool valid;
        bool rejected;
    };
    // The rigid search counts its inliers without the three pairs of the fitted sample; the
    // limit needs more than minInliers3d (30).
    const Case cases[] = {
        {"rigid with two pairs runs nothing", 0, 2, 0, -1, false, false},
        {"rigid at the limit is rejected", 0, 33, 0, 0, false, true},
        {"rigid one above the limit", 0, 34, 0, 0, true, false},
        {"PnP with three pairs runs nothing", 2, 0, 3, -1, false, false},
        {"PnP with four pairs runs, too few inliers", 2, 0, 4, 2, false, true},
        {"PnP above the 2-D limit", 2, 0, 40, 2, true, false},
        {"hybrid needs three 3-D pairs", 1, 2, 40, -1, false, false},
        {"hybrid with both counts above their limits", 1, 40, 40, 1, true, false},
        {"hybrid with too few 2-D inliers is rejected", 1, 40, 20, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyframeIndex index(craftedIndexSettings(), solverSettings(c.solver));
        const KeyframeIndex::QueryReport report =
            index.verifyMatches(7.0, queryCamera(), nullptr, agreeingPairs(c.pairs3d, c.pairs2d), nullptr);
        EXPECT_EQ(report.solverUsed, c.expectedSolver);
        EXPECT_EQ(report.result.isValid(), c.valid);
        EXPECT_EQ(report.rejectedPose.isValid(), c.rejected);
        EXPECT_EQ(report.pairCount3d, int32_t(c.pairs3d));
        EXPECT_EQ(report.pairCount2d, int32_t(c.pairs2d));
        if (std::string(c.what) == "rigid at the limit is rejected") {
            EXPECT_EQ(report.inlierCount3d, 30);
        }
        if (!c.valid) {
            EXPECT_EQ(report.result.key, -1);
        }
    }
}

TEST(KeyframeQueryVerification, ListsThatDoNotPairUpSolveNothing)
{
    for (const int32_t solver : {0, 1, 2}) {
        SCOPED_TRACE(solver);
        KeyframeIndex index(craftedIndexSettings(), solverSettings(solver));
        KeyframeIndex::Correspondences pairs = agreeingPairs(40, 40);
        pairs.worldPoints2d.pop_back();
        pairs.cameraPoints3d.resize(20);
        const KeyframeIndex::QueryReport report = index.verifyMatches(7.0, queryCamera(), nullptr, pairs, nullptr);
        EXPECT_EQ(report.solverUsed, -1);
        EXPECT_FALSE(report.result.isValid());
    }
}

TEST(KeyframeQueryVerification, EqualVotesGoToTheKeyCountedFirst)
{
    // Keys 0 and 1 alternate, so 40 agreeing pairs give each 20 inliers (less the fitted ones for
    // the rigid count, but the vote counts every inlier of the mask): key 0 is counted first.
    KeyframeIndex::RelocalizationSettings settings = solverSettings(2);
    KeyframeIndex index(craftedIndexSettings(), settings);
    const KeyframeIndex::QueryReport report = index.verifyMatches(7.0, queryCamera(), nullptr, agreeingPairs(0, 40), nullptr);
    ASSERT_TRUE(report.result.isValid());
    EXPECT_EQ(report.result.key, 0);
}

TEST(KeyframeQueryVerification, DenseCheckWithoutRenderContextLeavesThePoseUnchecked)
{
    KeyframeIndex::RelocalizationSettings checked = solverSettings(0);
    checked.denseCheck = true;
    KeyframeIndex plain(craftedIndexSettings(), solverSettings(0)), withCheck(craftedIndexSettings(), checked);
    DepthImage depth;
    depth.metadata.intrinsics = cameraIntrinsics();
    const auto pairs = agreeingPairs(40, 0);
    const auto a = plain.verifyMatches(7.0, queryCamera(), &depth, pairs, nullptr);
    const auto b = withCheck.verifyMatches(7.0, queryCamera(), &depth, pairs, nullptr);
    ASSERT_TRUE(b.result.isValid());
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(a.result.cameraPose.m[i], b.result.cameraPose.m[i]);
}

// Rows of another width than the query's (a 64-byte index met by 32-byte ORB rows, or the other
// way round) cannot be compared: every query answers "not found" and nothing throws, also on the
// image path, whose extractor always gives 32-byte rows, and on the index's own queue.
TEST(KeyframeQueryMatching, RowsOfAnotherWidthFindNothing)
{
    const CraftedKeyframe keyframe(40);
    std::vector<uint8_t> wide;
    for (size_t i = 0; i < keyframe.points.size(); ++i)
        for (int copy = 0; copy < 2; ++copy)
            wide.insert(wide.end(), keyframe.descriptors.begin() + long(i) * kDescriptorBytes,
                        keyframe.descriptors.begin() + long(i + 1) * kDescriptorBytes);
    const bv::DescriptorMatrix wideRows(wide.data(), keyframe.points.size(), 2 * kDescriptorBytes);

    KeyframeIndex wideIndex(craftedIndexSettings(), solverSettings(0));
    ASSERT_TRUE(wideIndex.insertKeyframeFeatures(1, Pose3f::identity(), keyframe.points, wideRows, nullptr, true));
    const Query narrow = queryOf(keyframe, Pose3f::identity());
    KeyframeIndex::Correspondences matches;
    EXPECT_FALSE(wideIndex.matchFeatures(narrow.features, matches));
    EXPECT_FALSE(wideIndex.relocalizeFeatures(queryCamera(), narrow.features, nullptr).result.isValid());

    KeyframeIndex narrowIndex(craftedIndexSettings(), solverSettings(0));
    ASSERT_TRUE(narrowIndex.insertKeyframeFeatures(1, Pose3f::identity(), keyframe.points, keyframe.matrix(), nullptr, true));
    Query wideQuery = queryOf(keyframe, Pose3f::identity());
    wideQuery.features.descriptors = wideRows;
    EXPECT_FALSE(narrowIndex.matchFeatures(wideQuery.features, matches));
    // The same index still matches rows of its own width.
    EXPECT_TRUE(narrowIndex.matchFeatures(narrow.features, matches));

    // A textured grey image gives the extractor keypoints, so the 32-byte rows meet the wide index.
    auto grey = std::make_shared<CameraImage>(queryCamera());
    grey->allocate8bit(640, 480);
    std::mt19937 random(3);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            grey->pixels.data()[size_t(y) * size_t(grey->stride) + size_t(x)] = uint8_t(((x / 8 + y / 8) % 2) * 200 + random() % 40);
    DepthImage depth;
    bv::RelocalizerResult result;
    EXPECT_NO_THROW(result = wideIndex.relocalize(depth, grey, nullptr, {0, 1, 0}, nullptr));
    EXPECT_FALSE(result.isValid());

    // A failing block on the index's own queue ends that block only.
    struct QueueAccess : KeyframeIndex {
        using KeyframeIndex::KeyframeIndex;
        using KeyframeIndex::runOnRelocalizationQueue;
    } queued(craftedIndexSettings(), solverSettings(0));
    bool ranAfter = false;
    queued.runOnRelocalizationQueue([] { throw std::runtime_error("failed query"); }, true);
    queued.runOnRelocalizationQueue([&ranAfter] { ranAfter = true; }, true);
    EXPECT_TRUE(ranAfter);
}

TEST(KeyframeQueryVerification, WithoutAnIndexEveryQueryIsEmpty)
{
    KeyframeIndex index(craftedIndexSettings(), solverSettings(0));
    const CraftedKeyframe keyframe(40);
    const Query q = queryOf(keyframe, Pose3f::identity());
    KeyframeIndex::Correspondences matches;
    EXPECT_FALSE(index.matchFeatures(q.features, matches));
    const KeyframeIndex::QueryReport report = index.relocalizeFeatures(queryCamera(), q.features, nullptr);
    EXPECT_FALSE(report.result.isValid());
    EXPECT_EQ(report.result.sensorCode, -1);
    EXPECT_EQ(report.result.key, -1);
    EXPECT_DOUBLE_EQ(report.result.timestamp, 42.0);
    EXPECT_EQ(report.solverUsed, -1);

    auto grey = std::make_shared<CameraImage>(queryCamera());
    grey->allocate8bit(640, 480);
    DepthImage depth;
    const bv::RelocalizerResult result = index.relocalize(depth, grey, nullptr, {0, 1, 0}, nullptr);
    EXPECT_FALSE(result.isValid());
    EXPECT_EQ(result.sensorCode, -1);
    EXPECT_FALSE(index.hasKeyframes());
}

} // namespace
