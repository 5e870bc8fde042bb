// Stereo correspondences against the reference mesh: keypoints placed at the mesh's depth and
// projected into the second camera.

#include "slam/records/SparseConfig.h"
#include "slam/world/MeshReprojection.h"

#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bv::slam::FrameImageData;

// A 10 m square two metres in front of the camera.
bv::BigMesh wallAtTwoMetres()
{
    bv::BigMesh mesh;
    mesh.vertices = {{-5, -5, 2}, {5, -5, 2}, {5, 5, 2}, {-5, 5, 2}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    mesh.computeTriangleNormals();
    return mesh;
}

// A stereo record at the origin looking along +z, the second camera 0.1 m to the right.
FrameImageData stereoRecord()
{
    FrameImageData record;
    record.primaryIntrinsics = KV::Intrinsics(100, 100, 100.0f, 100.0f, 50.0f, 50.0f, 0, 0, 0, 0, 0);
    record.secondaryIntrinsics = record.primaryIntrinsics;
    record.cameraPose = Pose3d::identity();
    record.inverseCameraPose = Pose3d::identity();
    record.secondaryFromPrimary = Pose3d::identity();
    record.secondaryFromPrimary.m[9] = -0.1;
    return record;
}

TEST(MeshReprojection, ErrorsOfStereoCorrespondences)
{
    const bv::SparseConfig config;
    const bv::BigMesh mesh = wallAtTwoMetres();
    FrameImageData record = stereoRecord();
    bv::slam::KeypointSet& set = record.detectedKeypoints;
    // Centre (projects to 45, 50), off-centre, one without a match, one whose ray misses the wall
    // (pointing 80 degrees away), and one more keypoint than matches.
    set.keypoints = {{50, 50, 7, 0, 1}, {60, 40, 7, 0, 1}, {50, 50, 7, 0, 1},
                     {50 + 600, 50, 7, 0, 1}, {50, 50, 7, 0, 1}};
    bv::KeyPoint unmatched;
    set.secondaryKeypoints = {{45, 50, 7, 0, 1}, {55 + 3, 40 + 4, 7, 0, 1}, unmatched,
                              {0, 0, 7, 0, 1}};

    std::vector<double> depths;
    bv::slam::meshDepthsOfRecord(config, mesh, record, depths);
    ASSERT_EQ(depths.size(), 5u);
    EXPECT_NEAR(depths[0], 2.0, 1e-5);
    EXPECT_NEAR(depths[1], 2.0, 1e-5);
    EXPECT_TRUE(std::isnan(depths[3]));

    std::vector<double> errors;
    bv::slam::meshReprojectionErrors(config, &mesh, record, errors);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NEAR(errors[0], 0.0, 1e-3);
    EXPECT_NEAR(errors[1], 5.0, 1e-3);
    EXPECT_TRUE(std::isnan(errors[2]));
    EXPECT_TRUE(std::isnan(errors[3]));
    EXPECT_TRUE(std::isnan(errors[4]));

    // Without a mesh, or with an unset pose, every value is NaN.
    bv::slam::meshReprojectionErrors(config, nullptr, record, errors);
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_TRUE(std::isnan(errors[0]));
    record.cameraPose = Pose3d();
    bv::slam::meshReprojectionErrors(config, &mesh, record, errors);
    EXPECT_TRUE(std::isnan(errors[1]));
}

} // namespace
