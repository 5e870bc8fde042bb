// Where a point landmark lies in a frame's camera: the frame's own slot, a map keyframe's slot or
// a recent frame's slot carried through the world poses, stale handles refused.

#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::Vector3;

// A pose turned a quarter about z (x to y) and moved by t.
Pose3d quarterTurnAbout(const Vector3& t)
{
    Pose3d pose = Pose3d::identity();
    // The rotation is stored by columns: m[0..2] is where x goes, here (0, 1, 0), and m[3..5] is
    // where y goes, here (-1, 0, 0). The translation follows in m[9..11].
    pose.m[0] = 0.0;
    pose.m[1] = 1.0;
    pose.m[3] = -1.0;
    pose.m[4] = 0.0;
    pose.m[9] = t[0];
    pose.m[10] = t[1];
    pose.m[11] = t[2];
    return pose;
}

Pose3d movedBy(const Vector3& t)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = t[0];
    pose.m[10] = t[1];
    pose.m[11] = t[2];
    return pose;
}

std::shared_ptr<Frame> landmarkFrameAt(const FrameId& id, const Pose3d& pose)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = id;
    frame->setPose(pose);
    return frame;
}

FeatureRef addPoint(Frame& frame, int32_t detection, const Vector3& world)
{
    // The position is given in world coordinates. With the frame at (1, 0, 0), world (1, 0, 5) is
    // body (0, 0, 5).
    return frame.addPointFeature(Frame::kFrameCamera, detection, 0, world, {}, {0.0, 0.0, 1.0},
                                 0.1, 10.0);
}

class LandmarkPositionInCamera : public ::testing::Test
{
protected:
    // Must stay declared before world, which is constructed from it: members are initialised in
    // declaration order.
    bv::SparseConfig config;
    bv::slam::World world{config};
    // The frame asked about: at (1, 0, 0), camera 0 one metre along z, camera 1 turned.
    std::shared_ptr<Frame> frame = landmarkFrameAt(FrameId{3, 0}, movedBy({1.0, 0.0, 0.0}));
    std::shared_ptr<Frame> keyframe = landmarkFrameAt(FrameId{3, 1}, quarterTurnAbout({0.0, 2.0, 0.0}));
    std::shared_ptr<Frame> recent = landmarkFrameAt(FrameId{3, 2}, movedBy({0.0, 0.0, -1.0}));

    void SetUp() override
    {
        // Two cameras make 0 and 1 the valid indices; the bad-index test relies on 2 being just
        // past the end.
        frame->cameras.resize(2);
        frame->cameras[0].bodyFromCamera = movedBy({0.0, 0.0, 1.0});
        frame->cameras[1].bodyFromCamera = quarterTurnAbout({0.0, 0.0, 0.0});
        // Only keyframe enters the map and only recent enters a window slot. The frame asked about
        // is in neither, so its own points can be found only through the frame passed to the call.
        ASSERT_TRUE(world.map.insert(keyframe));
        auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
        slot->frame = recent;
        world.windowSlots.push_back(slot);
    }
};

TEST_F(LandmarkPositionInCamera, OwnMapAndRecentSlotsIntoEachCamera)
{
    const FeatureRef own = addPoint(*frame, 0, {1.0, 0.0, 5.0});
    const FeatureRef inKeyframe = addPoint(*keyframe, 0, {0.0, 3.0, 0.0});
    const FeatureRef inRecent = addPoint(*recent, 4, {2.0, 2.0, 2.0});
    // Each of the three bad handles differs from a valid one in a single field, so a refusal can
    // be traced to that field alone.
    FeatureRef stale = inKeyframe;
    stale.detection = 1;
    FeatureRef beyondSlots = inKeyframe;
    beyondSlots.slot = 5;
    FeatureRef unknownHost = inKeyframe;
    unknownHost.frame = FrameId{3, 9};

    struct Case {
        const char* name;
        FeatureRef ref;
        int32_t camera;
        bool found;
        Vector3 point;
    };
    // Worked example for inKeyframe: world (0, 3, 0) less the frame's (1, 0, 0) gives body (-1, 3,
    // 0). Camera 0 sits one metre along z, giving (-1, 3, -1). Camera 1 undoes the quarter turn,
    // so its x is the body's y and its y is minus the body's x: (3, 1, 0).
    const Case cases[] = {
        {"own slot, frame body", own, Frame::kFrameCamera, true, {0.0, 0.0, 5.0}},
        {"own slot, camera 0", own, 0, true, {0.0, 0.0, 4.0}},
        {"keyframe slot through both poses", inKeyframe, Frame::kFrameCamera, true,
         {-1.0, 3.0, 0.0}},
        {"keyframe slot into camera 0", inKeyframe, 0, true, {-1.0, 3.0, -1.0}},
        {"keyframe slot into the turned camera 1", inKeyframe, 1, true, {3.0, 1.0, 0.0}},
        {"recent frame slot", inRecent, Frame::kFrameCamera, true, {1.0, 2.0, 2.0}},
        {"a handle the slot no longer stores", stale, 0, false, {}},
        {"a slot index beyond the slots", beyondSlots, 0, false, {}},
        {"a host neither the map nor a slot holds", unknownHost, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker value that no case expects, so the check below can tell that a refused handle
        // leaves the output untouched.
        Vector3 out = {7.0, 7.0, 7.0};
        const bv::slam::PointFeature* slot = nullptr;
        ASSERT_EQ(world.landmarkPositionInCamera(c.ref, *frame, c.camera, out, &slot), c.found);
        if (!c.found) {
            EXPECT_EQ(out, (Vector3{7.0, 7.0, 7.0}));
            EXPECT_EQ(slot, nullptr);
            continue;
        }
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->ref, c.ref);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.point[i], 1e-12) << i;
    }
}

TEST_F(LandmarkPositionInCamera, FreedOwnSlotAndBadCameraIndex)
{
    const FeatureRef own = addPoint(*frame, 0, {1.0, 0.0, 5.0});
    Vector3 out;
    // A bad camera index throws even though the handle is valid, while an unresolved handle only
    // returns false. Since -1 throws too, it cannot stand in for kFrameCamera.
    EXPECT_THROW(world.landmarkPositionInCamera(own, *frame, 2, out), std::out_of_range);
    EXPECT_THROW(world.landmarkPositionInCamera(own, *frame, -1, out), std::out_of_range);

    // The slot freed and taken by another point: the old handle no longer resolves.
    frame->removePointFeature(own);
    const FeatureRef reused = addPoint(*frame, 3, {1.0, 0.0, 2.0});
    // The rest proves something only if the new point really took the freed slot; then slot index
    // and frame agree, and the detection (0 against 3) tells the handles apart.
    ASSERT_EQ(reused.slot, own.slot);
    EXPECT_FALSE(world.landmarkPositionInCamera(own, *frame, Frame::kFrameCamera, out));
    ASSERT_TRUE(world.landmarkPositionInCamera(reused, *frame, Frame::kFrameCamera, out));
    EXPECT_EQ(out, (Vector3{0.0, 0.0, 2.0}));
}

} // namespace
