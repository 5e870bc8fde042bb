// The final pass's ground step: detected planes that face up at the ground height below their
// keyframe tie it to the "Ground" plane, and the tracker's world follows the correction.
#include "loop_closer_final_pass.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using kvloop::FinalPassScene;
using kvloop::TrajectoryTracker;

constexpr float kSixDegrees = 0.10471975511965977f;

// The plane is ax + by + cz + d = 0 in the keyframe's camera frame. The normal may have any length
// but must not be zero, because the anchor divides by its squared length.
KeyframePlaneDetection planeOf(double a, double b, double c, double d)
{
    KeyframePlaneDetection detection;
    detection.plane = {{a, b, c, d}};
    // The foot of the camera on the plane.
    const double scale = -d / (a * a + b * b + c * c);
    // For (0, -2, 0, 3) the scale is -3/4, so the anchor is (0, 1.5, 0): 1.5 m along +y, which is
    // down when no gravity is reported.
    detection.anchor = {{float(a * scale), float(b * scale), float(c * scale)}};
    return detection;
}

TEST(LoopCloserGround, FloorPlanesTieKeyframesToTheGround)
{
    struct Case {
        const char* name;
        KeyframePlaneDetection plane;
        float trackerGravity[3]; // NaN: the tracker reports none; no tracker when hasTracker is false
        bool hasTracker;
        int32_t expected;
    };
    // The first two rows bracket the height tolerance around 1.5 m: 3 cm off passes, 6 cm off
    // fails. The tilted normal still has unit length, so its distance is exactly 1.5 and only the
    // angle can reject it. Gravity (0, 0, 2) makes +z down and is itself not normalised.
    const Case cases[] = {
        {"1.53 m below counts", planeOf(0, -1, 0, 1.53), {NAN, NAN, NAN}, false, 1},
        {"1.56 m below does not", planeOf(0, -1, 0, 1.56), {NAN, NAN, NAN}, false, 0},
        {"a 6 degree tilt never counts", planeOf(0, -std::cos(kSixDegrees), std::sin(kSixDegrees), 1.5),
         {NAN, NAN, NAN}, false, 0},
        {"an unnormalised plane counts by its distance", planeOf(0, -2, 0, 3.0), {NAN, NAN, NAN}, true, 1},
        {"the tracker's gravity says where up is", planeOf(0, -1, 0, 1.5), {0, 0, 2}, true, 0},
        {"its floor faces against it", planeOf(0, 0, -1, 1.5), {0, 0, 2}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinalPassScene scene([](LoopCloserOptions& o) { o.groundHeight = 1.5f; });
        KVLOOP_REQUIRE_SCENE(scene);
        auto log = std::make_shared<std::vector<std::string>>();
        TrajectoryTracker tracker("active", log);
        for (int k = 0; k < 3; ++k)
            tracker.gravity[k] = c.trackerGravity[k];
        if (c.hasTracker)
            scene.host.active = &tracker;
        Pose3f oldFirst;
        // Starts at a value no case expects, so a task that never ran fails the check below.
        int32_t added = -1;
        scene.onWorkQueue([&] {
            PoseGraph& graph = *scene.closer->poseGraph();
            kvloop::addPlainKeyframe(graph, Pose3f::identity(), 1.0);
            LoopClosureKeyframe* second = kvloop::addPlainKeyframe(graph, Pose3f::fromTranslation(1, 0, 0), 2.0);
            second->detectedPlanes.push_back(c.plane);
            // Copied before the constraints are added, since optimising changes the keyframe poses
            // in place.
            oldFirst = graph.keyframes()[0]->pose;
            added = scene.closer->addGroundConstraints();
        });
        EXPECT_EQ(added, c.expected);
        const PoseGraph& graph = *scene.closer->poseGraph();
        // Must stop the test on a mismatch: the accepted cases index the first observation below.
        ASSERT_EQ(graph.observations().size(), size_t(c.expected));
        if (c.expected == 0) {
            EXPECT_EQ(scene.host.graphUpdates, 0);
            EXPECT_TRUE(tracker.worldTransforms.empty());
            continue;
        }
        EXPECT_EQ(graph.observations()[0].keyframe, 1);
        EXPECT_EQ(graph.observations()[0].detection, 0);
        EXPECT_EQ(graph.observations()[0].plane, 0);
        // Optimised again: the ground is y = 0 and the camera sat about 1.5 m above it.
        EXPECT_EQ(scene.host.graphUpdates, 1);
        const Pose3f newFirst = graph.keyframes()[0]->pose;
        // Only with the default up direction, -y, is the shift along y, which is m[10]. The first
        // keyframe has no plane of its own, so its move shows the correction reaching the whole
        // graph.
        if (std::isnan(c.trackerGravity[0])) {
            EXPECT_NEAR(newFirst.m[10] - oldFirst.m[10], -1.5f, 0.05f);
        }
        if (!c.hasTracker)
            continue;
        ASSERT_EQ(tracker.worldTransforms.size(), 1u);
        // The correction multiplies from the left: new = T * old, hence T = new * old⁻¹.
        const Pose3f expected = newFirst * oldFirst.inversed();
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(tracker.worldTransforms[0].m[i], expected.m[i], 1e-5) << i;
    }
}

} // namespace
