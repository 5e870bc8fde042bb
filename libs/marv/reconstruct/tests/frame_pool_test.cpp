// Pose-keyed frame pools: pose cells, the Euclidian pool's novelty test, limits and eviction.

#include <marv/reconstruct/frame_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr float kDegree = float(M_PI / 180.0);

// A pose whose camera transform translates by `t` after rotating by `angles` (radians).
ntk::Pose3D poseAt(const cv::Vec3f& t, const cv::Vec3f& angles = cv::Vec3f(0, 0, 0))
{
    ntk::Pose3D pose;
    pose.setCameraParameters(500, 500, 320, 240);
    // The rest of the test relies on the sign this gives: a positive `t` yields a positive cell
    // index.
    pose.applyTransformBefore(t, angles);
    return pose;
}

// The image carries no pixels, only a timestamp, which serves as the frame's identity in these
// tests.
marv::FrameWithPose posedFrame(const ntk::Pose3D& pose, int timestamp)
{
    auto frame = ntk::makePtr<ntk::RGBDImage>();
    frame->infoRef().timestamp = timestamp;
    return marv::FrameWithPose(frame, pose);
}

std::vector<int> timestampsOf(const std::vector<marv::FrameWithPose>& frames)
{
    std::vector<int> t;
    for (const auto& f : frames)
        t.push_back(f.frame->info().timestamp);
    return t;
}

TEST(FramePool, PoseCellsTruncateTowardZero)
{
    marv::FramePool pool;
    // With cells of 0.05 m, -0.04 and 0.04 become -0.8 and 0.8 and both truncate to 0, so cell 0
    // is twice as wide as the others. Rounding down would put the first in cell -1. 0.26 gives
    // 5.2, hence 5.
    EXPECT_EQ(pool.cellOf(poseAt({-0.04f, 0.04f, 0.26f})).values, (std::array<int, 6>{0, 0, 5, 0, 0, 0}));
    const marv::PoseCell turned = pool.cellOf(poseAt({0, 0, 0}, {0, 50 * kDegree, -50 * kDegree}));
    EXPECT_EQ(turned.values[4], 2);
    EXPECT_EQ(turned.values[5], -2);
    // A size of 0 has to be handled apart, as it cannot serve as a divisor for the angles.
    pool.setCellSizes(0.05f, 0.0f);
    EXPECT_EQ(pool.cellOf(poseAt({0, 0, 0}, {0, 50 * kDegree, -50 * kDegree})).values,
              (std::array<int, 6>{0, 0, 0, 0, 0, 0}))
        << "a rotation cell of 0 puts every orientation in one cell";
}

TEST(EuclidianFramePool, RefusesPosesCloseToAKeptOne)
{
    struct Case
    {
        const char* what;
        ntk::Pose3D second;
        bool accepted;
    };
    // The scanner's settings: one frame per cell of 0.3 m and 20 degrees.
    const Case cases[] = {
        {"0.1 m and 5 degrees away", poseAt({0.1f, 0, 0}, {0, 5 * kDegree, 0}), false},
        {"0.4 m away in another cell", poseAt({0.4f, 0, 0}), true},
        {"0.1 m and 25 degrees away", poseAt({0.1f, 0, 0}, {0, 25 * kDegree, 0}), true},
        {"0.34 m away in the same cell", poseAt({0.29f, 0, 0.2f}), false},
    };
    // Traced from the kept pose at x = 0.01: x = 0.4 falls in cell 1 (0.4 / 0.3 = 1.33) and is
    // 0.39 m away, so it is new. The last case is 0.34 m away, beyond the 0.3 m, but still in cell
    // 0, which is enough to refuse it.
    for (const Case& c : cases) {
        marv::EuclidianFramePool pool;
        pool.setLimits(1000, 1);
        pool.setCellSizes(0.3f, 20 * kDegree);
        ASSERT_TRUE(pool.addFrame(posedFrame(poseAt({0.01f, 0, 0}), 0)));
        // Asked before adding, so that the answer must match what addFrame then does and asking
        // must not itself store anything.
        EXPECT_EQ(pool.acceptsPose(c.second), c.accepted) << c.what;
        EXPECT_EQ(pool.addFrame(posedFrame(c.second, 1)), c.accepted) << c.what;
        EXPECT_EQ(pool.size(), c.accepted ? 2 : 1) << c.what;
    }
}

TEST(FramePool, EvictsOneFrameBeyondItsLimitsTheSameWayEveryTime)
{
    // Timestamps fall as frames are added, so insertion order is the reverse of time order and the
    // sortedness check below cannot pass by accident.
    auto fill = [](marv::FramePool& pool, int count) {
        for (int i = 0; i < count; ++i)
            pool.addFrame(posedFrame(poseAt({0.1f * float(i), 0, 0}), 1000 - i));
    };
    marv::FramePool pool;
    std::vector<marv::FrameWithPose> frames;
    pool.frames(frames);
    EXPECT_TRUE(frames.empty());

    fill(pool, 101); // each frame in a cell of its own
    EXPECT_EQ(pool.size(), 100);
    pool.frames(frames);
    ASSERT_EQ(frames.size(), 100u);
    const std::vector<int> kept = timestampsOf(frames);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << "frames come sorted by frame time";

    // A second pool fed the same frames must evict the same one, so the choice may not depend on
    // chance or on addresses.
    marv::FramePool again;
    fill(again, 101);
    again.frames(frames);
    EXPECT_EQ(timestampsOf(frames), kept);

    // A full cell drops one of its frames.
    marv::FramePool crowded;
    crowded.setLimits(100, 3);
    // The four poses span 3 mm and share a cell. The fourth is still reported as added, although a
    // frame has to go for it.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(crowded.addFrame(posedFrame(poseAt({0.001f * float(i), 0, 0}), i)));
    EXPECT_EQ(crowded.size(), 3);

    // The vector still holds 100 frames from before; its contents must be replaced, not appended
    // to.
    crowded.frames(frames);
    EXPECT_EQ(frames.size(), 3u);
    crowded.clear();
    EXPECT_EQ(crowded.size(), 0);
}

} // namespace
