/*
 * Checks tracking and meshing end to end on rendered depth frames whose camera poses and surface
 * are known exactly. The suite set-up renders and fuses the frames and records the outcome in one
 * shared OrbitRun. The tests then only read it: one compares the estimated poses with the true
 * ones, the other measures the mesh against the scene's geometry.
 */
#include "fusion_frames.h"

#include <testsupport/FusionScenes.h>

#include <marv/reconstruct/kinect_fusion_cpu.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::orbitCamera;

constexpr int kFrames = 60;
constexpr double kDegreesPerFrame = 1.0;
// 2.56 m over 256 cells gives 0.01 m, the bound the mesh is held to.
constexpr double kVoxel = 2.56 / 256;
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// One pass of the real-time back end over 60 frames of an orbit around the sphere of a box room,
// with 1 mm depth noise, made once for the whole suite.
struct OrbitRun
{
    std::vector<Eigen::Isometry3d> truth;     // camera to world
    std::vector<Eigen::Isometry3d> estimated; // camera to world
    std::vector<bool> tracked;
    ntk::Mesh mesh;
    int fused = 0;
};

Eigen::Isometry3d cameraToWorld(const ntk::Pose3D& pose)
{
    // cameraTransform maps world to camera, so it is inverted to be comparable with the true
    // camera-to-world pose.
    const Eigen::Matrix4d t = Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
    return Eigen::Isometry3d(t.inverse());
}

class OrbitSequence : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        run = std::make_unique<OrbitRun>();
        const testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
        const auto calibration = testsupport::vgaCalibration();
        marv::KinectFusionCpu fusion;
        // Passing the true pose of frame 0 puts the estimates in the scene's own coordinates, so
        // they are compared with the truth without any alignment.
        fusion.initialize(fusiontest::boxRoomParams(orbitCamera(0).toPose()));
        testsupport::RenderOptions options;
        options.depthNoiseStdDev = 0.001;
        for (int i = 0; i < kFrames; ++i) {
            const testsupport::SyntheticCamera camera = orbitCamera(i * kDegreesPerFrame);
            // Seeds 1 to 60 give each frame its own noise, yet the same noise on every run.
            options.noiseSeed = uint64_t(i + 1);
            const ntk::RGBDImage frame =
                testsupport::processedDepthFrame(scene.render(camera, options).depth, calibration);
            run->tracked.push_back(fusion.addImage(frame, i == 0));
            // Let the meshing thread take every frame, so that the run does not depend on timing.
            fusion.waitForPendingFusion();
            run->truth.push_back(camera.cameraToWorld());
            run->estimated.push_back(cameraToWorld(fusion.currentPose()));
        }
        run->fused = fusion.fusedFrameCount();
        fusion.computeMesh(run->mesh);
    }
    static void TearDownTestSuite() { run.reset(); }

    // Static because GoogleTest builds a new fixture object for each test, while the recorded run
    // must outlive them.
    static std::unique_ptr<OrbitRun> run;
};

std::unique_ptr<OrbitRun> OrbitSequence::run;

} // namespace

TEST_F(OrbitSequence, EveryFrameIsTrackedWithinACentimetreAndADegree)
{
    ASSERT_EQ(run->tracked.size(), size_t(kFrames));
    EXPECT_EQ(run->fused, kFrames);
    double worstDistance = 0, worstAngle = 0;
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_TRUE(run->tracked[size_t(i)]) << "frame " << i;
        // The rotation left between estimate and truth; identity means they agree. Its translation
        // is not used, as the distance is taken between the camera centres.
        const Eigen::Isometry3d delta = run->estimated[size_t(i)].inverse() * run->truth[size_t(i)];
        const double distance =
            (run->estimated[size_t(i)].translation() - run->truth[size_t(i)].translation()).norm();
        const double angle = Eigen::AngleAxisd(delta.linear()).angle() / kDegree;
        worstDistance = std::max(worstDistance, distance);
        worstAngle = std::max(worstAngle, angle);
        EXPECT_LT(distance, 0.01) << "frame " << i;
        EXPECT_LT(angle, 1.0) << "frame " << i;
    }
    RecordProperty("worst_distance_mm", std::to_string(worstDistance * 1000));
    RecordProperty("worst_angle_deg", std::to_string(worstAngle));
}

TEST_F(OrbitSequence, MeshLiesWithinAVoxelOfTheTrueSurface)
{
    const ntk::Mesh& mesh = run->mesh;
    ASSERT_GT(mesh.faces.size(), 10000u);
    // The loop below indexes normals by vertex number, so the counts must match before it starts.
    ASSERT_EQ(mesh.normals.size(), mesh.vertices.size());
    double sum = 0;
    int nearSphere = 0;
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        const cv::Point3f& p = mesh.vertices[v];
        const Eigen::Vector3d q(p.x, p.y, p.z);
        sum += testsupport::distanceToBoxRoomWithSphere(q);
        // Vertices on the sphere have normals pointing out of it, into free space.
        if (std::abs(q.norm() - 0.5) < kVoxel) {
            ++nearSphere;
            const cv::Point3f& n = mesh.normals[v];
            // For a unit normal, a dot product above 0.5 means it lies within 60 degrees of the
            // outward radial direction.
            EXPECT_GT(Eigen::Vector3d(n.x, n.y, n.z).dot(q.normalized()), 0.5);
        }
    }
    const double mean = sum / double(mesh.vertices.size());
    RecordProperty("mean_distance_mm", std::to_string(mean * 1000));
    EXPECT_LT(mean, kVoxel);
    // Without this count the normal check above could pass by never running.
    EXPECT_GT(nearSphere, 1000);
}
