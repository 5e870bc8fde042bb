// Editing a keyframe index as loop closure does: keyframes inserted from features with one
// rebuild at the end, a keyframe removed from the middle, the last moved after a correction.

#include "reloc/keyframes/KeyframeIndex.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using bv::KeyframeIndex;
using Points = std::vector<std::array<float, 3>>;

// Edits a keyframe index step by step and compares its stored rows and its answers with values
// computed here. The keyframes are random points with random descriptors from a fixed seed;
// toWorld gives the rows the index should hold, and query offers a keyframe's own features back to
// it, so the pose found should be the pose stored. The first test is one sequence in which each
// step starts from the index the last one left, so its blocks cannot be reordered. The second
// checks that a refused insertion leaves the index as it was.
struct Keyframe {
    int64_t key;
    Pose3f pose;
    Points points; // camera frame
    // 32 bytes for each point, in the order of the points.
    std::vector<uint8_t> descriptors;
    // Built on a pointer into descriptors, so the keyframe must outlive its use and its bytes must
    // not be reallocated meanwhile.
    bv::DescriptorMatrix matrix() const { return {descriptors.data(), points.size(), 32}; }
};

std::vector<Keyframe> threeKeyframes()
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> lateral(-0.5f, 0.5f), depth(1.0f, 2.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Keyframe> out;
    for (int k = 0; k < 3; ++k) {
        Keyframe f{10 + k, Pose3f::fromTranslation(0.5f * float(k), 0.0f, 0.0f), {}, {}};
        // The counts 40, 45 and 50 differ so that a row range assigned to the wrong keyframe shows
        // up.
        for (int i = 0; i < 40 + 5 * k; ++i) {
            f.points.push_back({lateral(random), lateral(random), depth(random)});
            for (int b = 0; b < 32; ++b)
                f.descriptors.push_back(uint8_t(byte(random)));
        }
        out.push_back(std::move(f));
    }
    return out;
}

// The pose is passed in and not taken from the keyframe, so the same points can be placed at a
// corrected pose too.
Points toWorld(const Keyframe& f, const Pose3f& pose)
{
    Points out;
    for (const auto& p : f.points) {
        const BVVector3<float> w = pose * BVVector3<float>{p[0], p[1], p[2]};
        out.push_back({w.x, w.y, w.z});
    }
    return out;
}

KeyframeIndex::QueryReport query(KeyframeIndex& index, const Keyframe& f)
{
    CameraImage camera;
    camera.metadata.intrinsics = KV::Intrinsics(640, 480, 525, 525, 320, 240, 0, 0, 0, 0, 0);
    camera.metadata.cameraKind = 0;
    KeyframeIndex::QueryFeatures q;
    for (const auto& p : f.points) {
        q.points.push_back(p);
        // Projects with the same focal length and centre as the intrinsics above, so pixels and 3D
        // points agree: x = 0.2 at depth 1 gives 525 * 0.2 + 320 = 425.
        q.pixels.push_back({525 * p[0] / p[2] + 320, 525 * p[1] / p[2] + 240});
    }
    q.descriptors = f.matrix();
    return index.relocalizeFeatures(camera, q, nullptr);
}

void expectPoseNear(const Pose3f& a, const Pose3f& b, float tolerance)
{
    // Compares all twelve stored numbers, rotation and translation alike; a tolerance of 0 asks
    // for equal values.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << i;
}

KeyframeIndex::IndexSettings settings()
{
    KeyframeIndex::IndexSettings s;
    s.lshKeySize = 8;
    return s;
}

TEST(KeyframeIndexEditing, InsertRemoveAndMoveKeyframesAsLoopClosureDoes)
{
    const std::vector<Keyframe> keyframes = threeKeyframes();
    KeyframeIndex index(settings(), KeyframeIndex::RelocalizationSettings());

    // Rebuilt on the last insertion only.
    for (size_t k = 0; k < 3; ++k) {
        // The points are stored by each call, but the search index exists only after the call that
        // asks for a rebuild. Passing true each time would repeat that work for every keyframe.
        ASSERT_TRUE(index.insertKeyframeFeatures(keyframes[k].key, keyframes[k].pose, keyframes[k].points,
                                                 keyframes[k].matrix(), nullptr, k == 2));
        EXPECT_EQ(index.hasLshIndex(), k == 2);
    }
    ASSERT_EQ(index.pointCount(), 40u + 45u + 50u);
    EXPECT_EQ(query(index, keyframes[1]).result.key, 11);

    // The middle one goes: the others keep their rows, in order, with their ranges.
    index.removeKeyframe(11, true);
    KeyframeIndex::KeyframeRecord first, last;
    ASSERT_TRUE(index.keyframe(10, first));
    ASSERT_TRUE(index.keyframe(12, last));
    EXPECT_EQ(index.keyframeCount(), 2u);
    EXPECT_EQ(first.firstRow, 0);
    EXPECT_EQ(first.endRow, 40);
    // Ranges run from firstRow up to but not including endRow. This keyframe started at row 40 +
    // 45 = 85 and moves down by the 45 removed rows to 40.
    EXPECT_EQ(last.firstRow, 40);
    EXPECT_EQ(last.endRow, 90);
    Points expected = toWorld(keyframes[0], keyframes[0].pose);
    const Points lastWorld = toWorld(keyframes[2], keyframes[2].pose);
    expected.insert(expected.end(), lastWorld.begin(), lastWorld.end());
    // An exact comparison: the remaining rows are moved within the list, not computed anew.
    EXPECT_EQ(index.worldPoints(), expected);
    std::vector<int64_t> keys(40, 10);
    keys.insert(keys.end(), 50, 12);
    EXPECT_EQ(index.rowKeys(), keys);
    // Its descriptors are gone, and the random ones of the other two keyframes must not pass for a
    // match.
    EXPECT_FALSE(query(index, keyframes[1]).result.isValid());
    const KeyframeIndex::QueryReport beforeMove = query(index, keyframes[2]);
    ASSERT_TRUE(beforeMove.result.isValid());
    expectPoseNear(beforeMove.result.cameraPose, keyframes[2].pose, 1e-4f);

    // Moved to its own pose: nothing changes.
    index.updateKeyframePose(12, keyframes[2].pose);
    const Points same = index.worldPoints();
    // A small tolerance is allowed here, since moving a keyframe may recompute its rows with
    // rounding.
    for (size_t i = 0; i < same.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(same[i][c], expected[i][c], 1e-6f);

    // Moved by a correction: only its rows move, and it relocalises at the new pose.
    Pose3f corrected = Pose3f::fromTranslation(0.9f, 0.1f, -0.2f);
    // Adds a turn of 0.2 radians about the y axis, so that the rotation is tested along with the
    // shift.
    corrected.r(0, 0) = corrected.r(2, 2) = std::cos(0.2f);
    corrected.r(0, 2) = std::sin(0.2f);
    corrected.r(2, 0) = -std::sin(0.2f);
    index.updateKeyframePose(12, corrected);
    const Points moved = index.worldPoints();
    const Points movedLast = toWorld(keyframes[2], corrected);
    // The rows of keyframe 10 must not change at all, hence the exact comparison; the moved rows
    // are allowed rounding.
    for (size_t i = 0; i < 40; ++i)
        EXPECT_EQ(moved[i], expected[i]);
    for (size_t i = 0; i < 50; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(moved[40 + i][c], movedLast[i][c], 1e-5f);
    ASSERT_TRUE(index.keyframe(12, last));
    // The record must hold the new pose exactly as given, since later edits start from it.
    expectPoseNear(last.pose, corrected, 0.0f);
    const KeyframeIndex::QueryReport afterMove = query(index, keyframes[2]);
    ASSERT_TRUE(afterMove.result.isValid());
    EXPECT_EQ(afterMove.result.key, 12);
    expectPoseNear(afterMove.result.cameraPose, corrected, 1e-4f);

    // A key that is not stored changes nothing.
    index.updateKeyframePose(99, Pose3f::identity());
    index.removeKeyframe(99, true);
    EXPECT_EQ(index.worldPoints(), moved);

    // Down to none: every query is empty.
    index.removeKeyframe(10, false);
    index.removeKeyframe(12, true);
    EXPECT_EQ(index.pointCount(), 0u);
    EXPECT_TRUE(index.rowKeys().empty());
    EXPECT_FALSE(index.hasKeyframes());
    for (const Keyframe& f : keyframes)
        EXPECT_FALSE(query(index, f).result.isValid());
}

TEST(KeyframeIndexEditing, FeatureInsertionsThatCannotBeStoredChangeNothing)
{
    const std::vector<Keyframe> keyframes = threeKeyframes();
    KeyframeIndex index(settings(), KeyframeIndex::RelocalizationSettings());
    ASSERT_TRUE(index.insertKeyframeFeatures(1, Pose3f::identity(), keyframes[0].points, keyframes[0].matrix(), nullptr, true));
    const Points before = index.worldPoints();
    Points outOfRange = keyframes[1].points;
    // Puts every point at 3.5 m, beyond the depths the index accepts with these settings.
    for (auto& p : outOfRange)
        p[2] = 3.5f;
    // Has the right number of rows, so the width of 64 bytes is the only thing wrong with it.
    const std::vector<uint8_t> wide(keyframes[1].points.size() * 64, 1);
    struct Case {
        const char* what;
        Points points;
        bv::DescriptorMatrix descriptors;
    };
    const Case cases[] = {
        {"no point in the depth range", outOfRange, keyframes[1].matrix()},
        {"fewer descriptor rows than points", keyframes[1].points, {keyframes[1].descriptors.data(), 3, 32}},
        {"descriptors of another width", keyframes[1].points, {wide.data(), keyframes[1].points.size(), 64}},
        {"no descriptor bytes", keyframes[1].points, {nullptr, keyframes[1].points.size(), 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(index.insertKeyframeFeatures(2, Pose3f::identity(), c.points, c.descriptors, nullptr, true));
        // Key 2 must leave neither rows nor a record behind, even though the call also asked for a
        // rebuild.
        EXPECT_EQ(index.worldPoints(), before);
        EXPECT_EQ(index.keyframeCount(), 1u);
    }
}

} // namespace
