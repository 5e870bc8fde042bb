// The RGB-D modelers: the growing point cloud, surfel fusion with its merge and erase rules, and
// the box that limits both.

#include <ntk/mesh/rgbd_modeler.h>
#include <ntk/mesh/surfels_rgbd_modeler.h>

#include <ntk/geometry/pose_3d.h>

#include <testsupport/ProcessedFrames.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using testsupport::planeFrame;

// 16 x 12 pixels with a wide field of view: at 1 m one pixel covers 5 cm, ten surfel cells.
testsupport::CameraIntrinsics smallCamera()
{
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 20.0;
    // The centre lies midway between the outer pixels: (16 - 1) / 2 = 7.5 and (12 - 1) / 2 = 5.5.
    k.cx = 7.5;
    k.cy = 5.5;
    k.width = 16;
    k.height = 12;
    return k;
}

ntk::Pose3D depthPoseOf(const ntk::RGBDImage& frame)
{
    return frame.info().depthPose();
}

// Normals tilted by `degrees` about the camera's y axis.
void tiltNormals(ntk::RGBDImage& frame, double degrees)
{
    // The vector (sin a, 0, cos a) has unit length and stands at angle a to the z axis. Only the
    // normals change; the depth stays that of the flat plane.
    const float a = float(degrees * M_PI / 180.0);
    frame.normalRef().setTo(cv::Vec3f(std::sin(a), 0, std::cos(a)));
}

TEST(PointCloudModeler, AppendsEveryMaskedPixelWithItsColourAndWorldNormal)
{
    ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(10, 20, 30));
    // Masks out four of the 16 columns, which leaves 12 x 12 = 144 pixels per view.
    frame.depthMaskRef()(cv::Rect(0, 0, 4, 12)).setTo(0);
    ntk::RGBDModeler modeler;
    ntk::Pose3D pose = depthPoseOf(frame);
    pose.applyTransformBefore(cv::Vec3f(0, 0, 0), cv::Vec3f(0, float(M_PI / 2), 0));

    ASSERT_TRUE(modeler.addNewView(frame, pose));
    // The same view again: this modeler appends without merging, so the mesh holds 2 x 144 = 288
    // vertices.
    ASSERT_TRUE(modeler.addNewView(frame, pose));
    const ntk::Mesh& mesh = modeler.currentMesh();
    ASSERT_EQ(mesh.vertices.size(), 2u * 12 * 12);
    ASSERT_TRUE(mesh.hasColors());
    ASSERT_TRUE(mesh.hasNormals());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        // Taking each vertex back through the pose must give the plane again. It lies at z = -1
        // because the camera looks along its negative z axis.
        const cv::Point3f camera = pose.transformToCamera(mesh.vertices[i]);
        EXPECT_NEAR(camera.z, -1.0f, 1e-4);
        // The frame's bytes are in B, G, R order and the mesh holds them reversed.
        EXPECT_EQ(mesh.colors[i], cv::Vec3b(30, 20, 10));
        // The camera's +z normal, turned by the inverse of the pose's quarter turn about y.
        EXPECT_NEAR(mesh.normals[i].x, -1.0f, 1e-4);
        EXPECT_NEAR(mesh.normals[i].z, 0.0f, 1e-4);
    }

    modeler.reset();
    EXPECT_TRUE(modeler.currentMesh().vertices.empty());
}

TEST(PointCloudModeler, RefusesUncalibratedFrames)
{
    ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(1, 2, 3));
    // The pose is read from the frame's calibration, so it has to be taken before the calibration
    // is removed.
    const ntk::Pose3D pose = depthPoseOf(frame);
    frame.setCalibration(ntk::Ptr<ntk::RGBDCalibration>());
    ntk::RGBDModeler modeler;
    EXPECT_FALSE(modeler.addNewView(frame, pose));
    EXPECT_TRUE(modeler.currentMesh().vertices.empty());
}

TEST(SurfelModeler, MergesRepeatedViewsAndMeshesSurfelsSeenOftenEnough)
{
    const ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(10, 20, 30));
    ntk::SurfelsRGBDModeler modeler;
    EXPECT_TRUE(modeler.meshSurfelsAsPatches());

    ASSERT_TRUE(modeler.addNewView(frame, depthPoseOf(frame)));
    // Neighbouring pixels lie ten cells apart, so each of the 192 pixels starts a surfel of its
    // own.
    EXPECT_EQ(modeler.numPoints(), 16 * 12);
    modeler.computeMesh();
    EXPECT_TRUE(modeler.currentMesh().vertices.empty()) << "one view is below the default minimum of 2";

    // The same view from the same pose falls on the existing surfels: the number of points stays
    // at 192 and each view count rises to 2.
    ASSERT_TRUE(modeler.addNewView(frame, depthPoseOf(frame)));
    EXPECT_EQ(modeler.numPoints(), 16 * 12);
    for (const auto& entry : modeler.surfels()) {
        EXPECT_EQ(entry.second.view_count, 2);
        EXPECT_EQ(entry.second.color, cv::Vec3b(30, 20, 10));
        EXPECT_NEAR(entry.second.location.z, -1.0f, 1e-4);
        // The map key must still be the cell of the location after merging, or later lookups would
        // miss the surfel.
        EXPECT_EQ(entry.first, modeler.cellOf(entry.second.location));
    }
    modeler.computeMesh();
    // A patch takes six vertices and four faces, so 192 surfels give 1152 vertices and 768 faces.
    EXPECT_EQ(modeler.currentMesh().vertices.size(), 6u * 16 * 12);
    EXPECT_EQ(modeler.currentMesh().faces.size(), 4u * 16 * 12);

    // The setting takes effect at the next computeMesh, which builds from the stored surfels
    // without another view: one vertex for each and no faces.
    modeler.setMeshSurfelsAsPatches(false);
    modeler.computeMesh();
    EXPECT_EQ(modeler.currentMesh().vertices.size(), 16u * 12);
    EXPECT_TRUE(modeler.currentMesh().faces.empty());
}

TEST(SurfelModeler, EraseRulesDependOnHowOftenASurfelWasSeen)
{
    // Surfels first seen obliquely (normals 55 degrees off the view axis) at 1 m; then the sensor
    // measures the surface 5 cm further, seen head-on.
    ntk::RGBDImage oblique = planeFrame(smallCamera(), 1.0f, cv::Vec3b(10, 10, 10));
    tiltNormals(oblique, 55);
    // The frames differ in depth, normals and colour but share one camera, so a single pose serves
    // both.
    const ntk::RGBDImage behind = planeFrame(smallCamera(), 1.05f, cv::Vec3b(90, 90, 90));
    const ntk::Pose3D pose = depthPoseOf(behind);

    struct Case
    {
        int obliqueViews;
        float expectedDepth; // where the surfels lie afterwards
    };
    // After one oblique view the surfels give way to the surface at 1.05 m; after three they hold
    // at 1.0 m.
    for (const Case c : {Case{1, 1.05f}, Case{3, 1.0f}}) {
        ntk::SurfelsRGBDModeler modeler;
        for (int i = 0; i < c.obliqueViews; ++i)
            modeler.addNewView(oblique, pose);
        modeler.addNewView(behind, pose);
        // Contradicted rarely-seen surfels are replaced by the new surface; often-seen ones stay
        // and their pixels create nothing new.
        EXPECT_EQ(modeler.numPoints(), 16 * 12) << c.obliqueViews;
        // The count is 192 in both cases, so only the depth tells a replaced surfel from a kept
        // one.
        for (const auto& entry : modeler.surfels())
            EXPECT_NEAR(entry.second.location.z, -c.expectedDepth, 1e-4) << c.obliqueViews;
    }
}

TEST(SurfelModeler, ResolutionChangesEmptyTheModelAndFramesNeedNormals)
{
    const ntk::RGBDImage frame = planeFrame(smallCamera(), 1.0f, cv::Vec3b(10, 20, 30));
    ntk::SurfelsRGBDModeler modeler;
    modeler.addNewView(frame, depthPoseOf(frame));
    ASSERT_GT(modeler.numPoints(), 0);

    modeler.setResolution(ntk::SurfelsRGBDModeler::kDefaultResolution + 0.000005f);
    EXPECT_GT(modeler.numPoints(), 0) << "a change of at most 0.00001 keeps the surfels";
    // Surfels are stored under the cell of their location, so keys made with the old cell size
    // would not fit the new one.
    modeler.setResolution(0.01f);
    EXPECT_EQ(modeler.numPoints(), 0);
    EXPECT_FLOAT_EQ(modeler.resolution(), 0.01f);

    ntk::RGBDImage withoutNormals = frame;
    withoutNormals.normalRef() = cv::Mat();
    // True does not mean that anything was added: a frame without normals is accepted and creates
    // no surfels. The model is already empty here, so the count of 0 shows it.
    EXPECT_TRUE(modeler.addNewView(withoutNormals, depthPoseOf(frame)));
    EXPECT_EQ(modeler.numPoints(), 0);
}

TEST(SurfelModeler, MergeWeighsByViewsAndKeepsTheMostFrontalNormal)
{
    ntk::Surfel s;
    s.location = {0, 0, 0};
    s.normal = {0, 0, 1};
    s.color = cv::Vec3b(0, 100, 255);
    s.radius = 0.01f;
    s.view_count = 3;
    s.best_view_angle = 0.5f;
    // The copy then gets its own value in every field that the merge is checked on.
    ntk::Surfel o = s;
    o.location = {0.4f, 0, 0};
    o.normal = {0, 1, 0};
    o.color = cv::Vec3b(100, 0, 0);
    o.radius = 0.02f;
    o.view_count = 1;
    o.best_view_angle = 0.2f;

    // Location and colour are weighted 3 to 1: x = (3 x 0 + 0.4) / 4 = 0.1, and the last colour
    // byte is 3 x 255 / 4 = 191.25, cut to 191. The normal is not averaged but taken whole from
    // the surfel with the smaller view angle, 0.2 against 0.5.
    ntk::SurfelsRGBDModeler::mergeSurfel(s, o);
    EXPECT_FLOAT_EQ(s.location.x, 0.1f);
    EXPECT_EQ(s.color, cv::Vec3b(25, 75, 191));
    EXPECT_EQ(s.normal, cv::Point3f(0, 1, 0));
    EXPECT_FLOAT_EQ(s.radius, 0.02f);
    EXPECT_FLOAT_EQ(s.best_view_angle, 0.2f);
    EXPECT_EQ(s.view_count, 4);
}

} // namespace
