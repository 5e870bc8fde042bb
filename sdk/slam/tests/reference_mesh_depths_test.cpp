// Keypoint depths cast into the World's reference mesh at the recorded pose of the image time:
// a wall seen at 2 m from that pose, a surface beyond the 10 m rays, keypoints without a stereo
// partner, the camera pose restored afterwards, and a World without a trajectory or a mesh.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/ReferenceMeshDepths.h"
#include "slam/world/World.h"

#include "calibration/groundtruth/GroundTruthData.h"
#include "frames/mesh/BigMesh.h"

#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using bv::slam::Frame;
using bv::slam::FrameImageData;

constexpr double kImageTime = 10.0;

// A wall at depth z facing the camera (its winding turns the normal towards −z).
std::unique_ptr<bv::BigMesh> wallAt(float z)
{
    auto mesh = std::make_unique<bv::BigMesh>();
    mesh->vertices = {{-50, -50, z}, {50, -50, z}, {50, 50, z}, {-50, 50, z}};
    mesh->faces = {{0, 2, 1}, {0, 3, 2}};
    mesh->computeTriangleNormals();
    return mesh;
}

// The recorded camera stands 1 m behind the origin, looking along +z.
std::shared_ptr<GroundTruthData> recordedTrajectory(double time)
{
    auto data = std::make_shared<GroundTruthData>();
    StampedPose sample;
    sample.pose = Pose3f::fromTranslation(0, 0, -1);
    sample.timestamp = time;
    data->trajectory = {sample};
    return data;
}

FrameImageData stereoRecord()
{
    const KV::Intrinsics k = stereo_test::pinhole(320, 240, 400);
    FrameImageData record = stereo_test::rectifiedRecord(k, 0.05);
    record.primaryMetadata.intrinsics = k;
    record.primaryMetadata.timestamp = kImageTime;
    record.cameraPose = Pose3d::identity(); // its own (estimated) pose differs from the recording
    record.inverseCameraPose = Pose3d::identity();
    record.cameraPose.m[0] = 1.0; // bit pattern checked after the call
    auto& set = record.detectedKeypoints;
    set.keypoints = {stereo_test::keypointAt(160, 120), stereo_test::keypointAt(40, 200),
                     stereo_test::keypointAt(300, 30)};
    set.secondaryKeypoints = set.keypoints;
    set.secondaryKeypoints[2].size = 0.0f; // no stereo partner
    set.depths = {7.0, 7.0, 7.0};
    return record;
}

bool sameBits(const Pose3d& a, const Pose3d& b)
{
    return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
}

TEST(ReferenceMeshDepths, WallAtTheRecordedPose)
{
    bv::SparseConfig config;
    bv::slam::World world(config);
    struct Case {
        const char* name;
        float wallZ;
        double gtTime;
        double expected; // NaN: no depth
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"wall 2 m ahead of the recorded camera", 1.0f, kImageTime + 0.002, 2.0},
        {"surface at 12 m: beyond the rays", 11.0f, kImageTime, nan},
        {"no recorded pose within 5 ms", 1.0f, kImageTime + 0.02, nan},
    };
    for (const Case& c : cases) {
        world.mesh = wallAt(c.wallZ);
        world.groundTruth = recordedTrajectory(c.gtTime);
        FrameImageData record = stereoRecord();
        const Pose3d before = record.cameraPose;
        const Pose3d beforeInverse = record.inverseCameraPose;
        bv::slam::depthsFromReferenceMesh(config, world, record);
        const auto& depths = record.detectedKeypoints.depths;
        ASSERT_EQ(depths.size(), 3u);
        for (size_t i = 0; i < 2; ++i) {
            if (std::isnan(c.expected))
                EXPECT_TRUE(std::isnan(depths[i])) << c.name;
            else
                EXPECT_NEAR(depths[i], c.expected, 1e-5) << c.name;
        }
        EXPECT_TRUE(std::isnan(depths[2])) << c.name; // no partner: NaN over the earlier depth
        EXPECT_TRUE(sameBits(record.cameraPose, before)) << c.name;
        EXPECT_TRUE(sameBits(record.inverseCameraPose, beforeInverse)) << c.name;
    }
}

TEST(ReferenceMeshDepths, WholeFrameAndMissingSources)
{
    bv::SparseConfig config;
    bv::slam::World world(config);
    world.mesh = wallAt(1.0f);
    world.groundTruth = recordedTrajectory(kImageTime);

    const FrameImageData record = stereoRecord();
    Frame frame;
    frame.primaryIntrinsics = record.primaryIntrinsics;
    frame.primaryMetadata = record.primaryMetadata;
    frame.detectedKeypoints = record.detectedKeypoints;
    frame.setPose(Pose3d::identity());
    const Pose3d before = frame.pose;
    bv::slam::depthsFromReferenceMesh(config, world, frame);
    ASSERT_EQ(frame.detectedKeypoints.depths.size(), 3u);
    EXPECT_NEAR(frame.detectedKeypoints.depths[0], 2.0, 1e-5);
    EXPECT_TRUE(std::isnan(frame.detectedKeypoints.depths[2]));
    EXPECT_TRUE(sameBits(frame.pose, before));

    // Without a trajectory or without a mesh the depths stay as they are.
    for (int missing = 0; missing < 2; ++missing) {
        bv::slam::World bare(config);
        if (missing == 0)
            bare.mesh = wallAt(1.0f);
        else
            bare.groundTruth = recordedTrajectory(kImageTime);
        FrameImageData untouched = stereoRecord();
        bv::slam::depthsFromReferenceMesh(config, bare, untouched);
        EXPECT_EQ(untouched.detectedKeypoints.depths, (std::vector<double>{7.0, 7.0, 7.0}));
    }
}

} // namespace
