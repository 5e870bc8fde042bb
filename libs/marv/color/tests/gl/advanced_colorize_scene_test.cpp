// The optimised-pose colouring on the colouring scene with keyframe poses perturbed by about one
// degree and one centimetre: poses move toward the truth, colours beat the colour means on the
// same input, face mode keeps keyframe 0, and the pool size does not change the result.

#include <marv/color/color_mean_vertex_coloring.h>
#include <marv/color/optimized_pose_vertex_coloring.h>

#include <testsupport/ColoringScene.h>
#include <testsupport/LogCapture.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>

namespace {

// Input shared by the tests. truth[i] and perturbed[i] hold the same frame object and differ only
// in the pose, so a difference between runs on the two lists comes from the poses alone. Both
// lists follow the order of scene.cameras.
struct Input
{
    testsupport::ColoringScene scene = testsupport::coloringScene(100);
    std::vector<marv::FrameWithPose> truth;
    std::vector<marv::FrameWithPose> perturbed;
    ntk::Mesh mesh;

    Input()
    {
        const auto calibration = scene.sensor.makeCalibration();
        for (size_t i = 0; i < scene.cameras.size(); ++i) {
            const auto frame = ntk::makePtr<ntk::RGBDImage>(scene.capture(i, calibration));
            // Built from the depth intrinsics. The tests compare colour camera poses, which
            // colorPoses() derives from these.
            const ntk::Pose3D pose =
                testsupport::SyntheticCamera(scene.sensor.depthIntrinsics, scene.cameras[i].worldToCamera()).toPose();
            truth.emplace_back(frame, pose);
            ntk::Pose3D moved = pose;
            // Even keyframes get -1 and odd ones +1, so neighbours move apart in x and z and turn
            // opposite ways about y. The y shift and the x and z turns are the same for all of
            // them.
            const float sign = (i % 2) ? 1.f : -1.f;
            const float degree = float(M_PI / 180);
            // The shift is sqrt(6² + 6² + 5²) = 9.8 mm long, and the three angles combine in the
            // same way to about 0.98 degree.
            moved.applyTransformBefore(cv::Vec3f(0.006f * sign, -0.006f, 0.005f * sign),
                                       cv::Vec3f(0.6f * degree, -0.6f * degree * sign, 0.5f * degree));
            perturbed.emplace_back(frame, moved);
        }
        mesh = scene.mesh;
    }
};

// Built on the first call and kept for the whole run, so the scene is rendered into frames once.
// It is const: a test that colours the mesh has to work on a copy.
const Input& input()
{
    static const Input in;
    return in;
}

// Colour camera poses, index for index with the keyframes. A failed conversion is reported as a
// test failure but does not stop the loop, and the size still matches.
std::vector<ntk::Pose3D> colorPoses(const std::vector<marv::FrameWithPose>& keyframes)
{
    std::vector<ntk::Pose3D> poses(keyframes.size());
    for (size_t i = 0; i < keyframes.size(); ++i)
        EXPECT_TRUE(marv::keyframeColorPose(keyframes[i], poses[i]));
    return poses;
}

// Mean colour error over the vertices of clearly seen material (away from edges and contacts).
double meanColorError(const testsupport::ColoringScene& scene, const ntk::Mesh& mesh)
{
    double sum = 0;
    int count = 0;
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        const cv::Point3f& p = mesh.vertices[v];
        const bool floor = std::abs(p.y - float(scene.kFloorY)) < 1e-4f;
        // Floor vertices drop out within 1 cm of a checker edge, near or under the box, within
        // 0.25 of the point x = 0.3, z = 0, and beyond 0.7 in x or z. At (0.3, 0.2) the distance
        // is 0.2, so that vertex is skipped. Vertices off the floor count only from y = 0.27
        // upward.
        if (floor ? (scene.checkerEdgeDistance(p) < 0.01f || scene.hiddenUnderBox(p, -0.05f)
                     || std::hypot(p.x - 0.3f, p.z) < 0.25f || std::abs(p.x) > 0.7f || std::abs(p.z) > 0.7f)
                  : p.y < 0.27f)
            continue;
        const cv::Vec3b truth = scene.trueColor(p);
        for (int c = 0; c < 3; ++c)
            sum += std::abs(int(mesh.colors[v][c]) - int(truth[c]));
        ++count;
    }
    // Averaged over channels as well: a vertex off by 6, 0 and 3 contributes 3. If no vertex
    // qualifies the result is huge, so the comparison in the test fails instead of passing on an
    // empty selection.
    return count ? sum / (3.0 * count) : 1e9;
}

// Mean over the pairs a[i], b[i], in radians when angle is set and in metres otherwise. b needs at
// least as many poses as a, and a must not be empty, or the division gives NaN.
double meanPoseDistance(const std::vector<ntk::Pose3D>& a, const std::vector<ntk::Pose3D>& b, bool angle)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto d = a[i].distanceTo(b[i]);
        sum += angle ? d.second : d.first;
    }
    return sum / double(a.size());
}

// Colours a copy of the shared mesh, so every mapper starts from the same geometry and colours.
// Other parameters, such as face_mode, have to be set on the mapper before this call.
ntk::Mesh colorize(marv::TextureMapper& mapper, const std::vector<marv::FrameWithPose>& keyframes)
{
    ntk::Mesh mesh = input().mesh;
    mapper.setParameter("min_resolution", 0.1); // the scene's mesh is fine enough already
    mapper.apply(keyframes, mesh);
    return mesh;
}

TEST(OptimizedPoseVertexColoring, correctsPerturbedPosesAndBeatsTheColourMeans)
{
    const Input& in = input();
    const std::vector<ntk::Pose3D> truth = colorPoses(in.truth);
    const std::vector<ntk::Pose3D> start = colorPoses(in.perturbed);

    marv::OptimizedPoseVertexColoring advanced;
    const ntk::Mesh refined = colorize(advanced, in.perturbed);
    // Has to stop the test on a mismatch, because meanPoseDistance() below indexes both lists by
    // the size of the first.
    ASSERT_EQ(advanced.refinedPoses().size(), truth.size());
    EXPECT_GT(advanced.lastIterationCount(), 1);
    EXPECT_LE(advanced.lastIterationCount(), marv::OptimizedPoseVertexColoring::kMaxIterations);
    // Angle and shift are checked separately, so a gain in one cannot hide a loss in the other.
    const double angleBefore = meanPoseDistance(start, truth, true);
    const double angleAfter = meanPoseDistance(advanced.refinedPoses(), truth, true);
    const double shiftBefore = meanPoseDistance(start, truth, false);
    const double shiftAfter = meanPoseDistance(advanced.refinedPoses(), truth, false);
    EXPECT_LT(angleAfter, angleBefore) << angleBefore << " -> " << angleAfter << " rad";
    EXPECT_LT(shiftAfter, shiftBefore) << shiftBefore << " -> " << shiftAfter << " m";

    marv::ColorMeanVertexColoring simple;
    const ntk::Mesh means = colorize(simple, in.perturbed);
    const double advancedError = meanColorError(in.scene, refined);
    const double simpleError = meanColorError(in.scene, means);
    // Demands an error at least a fifth lower: with 10 for the means, the refined colours must
    // stay below 8.
    EXPECT_LT(advancedError, simpleError * 0.8) << advancedError << " against " << simpleError;
    std::printf("poses %.4f -> %.4f rad, %.4f -> %.4f m; colour error %.2f (means %.2f); %d iterations\n", angleBefore,
                angleAfter, shiftBefore, shiftAfter, advancedError, simpleError, advanced.lastIterationCount());

    ASSERT_TRUE(refined.hasColors());
    ASSERT_TRUE(refined.hasNormals());
    ASSERT_EQ(refined.faceLabels.size(), refined.faces.size());
    EXPECT_TRUE(refined.texture.empty());
    // The mesh comes back in its own frame.
    EXPECT_EQ(refined.vertices[0], in.mesh.vertices[0]);
}

// Two runs that differ only in thread count. Floating-point sums depend on the order of addition,
// so exact equality holds only if the way work is split among threads does not affect that order.
TEST(OptimizedPoseVertexColoring, faceModeKeepsTheFirstPoseAndThreadsDoNotMatter)
{
    const Input& in = input();
    marv::OptimizedPoseVertexColoring one;
    one.setThreadCount(1);
    one.setParameter("face_mode", true);
    const ntk::Mesh a = colorize(one, in.perturbed);
    marv::OptimizedPoseVertexColoring eight;
    eight.setThreadCount(8);
    eight.setParameter("face_mode", true);
    const ntk::Mesh b = colorize(eight, in.perturbed);

    const std::vector<ntk::Pose3D> start = colorPoses(in.perturbed);
    const cv::Mat first = start[0].cameraTransformMatDouble();
    const cv::Mat kept = one.refinedPoses()[0].cameraTransformMatDouble();
    // NORM_INF of two matrices is their largest absolute element difference. Zero means that pose
    // 0 comes back unchanged, without even a rounding error from a recomputation.
    EXPECT_EQ(cv::norm(first, kept, cv::NORM_INF), 0.0);
    for (size_t k = 0; k < start.size(); ++k)
        EXPECT_EQ(cv::norm(one.refinedPoses()[k].cameraTransformMatDouble(),
                           eight.refinedPoses()[k].cameraTransformMatDouble(), cv::NORM_INF),
                  0.0)
            << "keyframe " << k;
    // Colours and labels are compared exactly too, which extends the check from the poses to the
    // colouring that follows them.
    EXPECT_EQ(a.colors, b.colors);
    EXPECT_EQ(a.faceLabels, b.faceLabels);
}

TEST(OptimizedPoseVertexColoring, oneKeyframeColoursWithoutIterating)
{
    const Input& in = input();
    marv::OptimizedPoseVertexColoring mapper;
    const ntk::Mesh mesh = colorize(mapper, {in.truth[0]});
    // Zero iterations, yet the pose list is still filled, with the starting colour pose unchanged.
    EXPECT_EQ(mapper.lastIterationCount(), 0);
    ASSERT_EQ(mapper.refinedPoses().size(), 1u);
    EXPECT_EQ(cv::norm(mapper.refinedPoses()[0].cameraTransformMatDouble(),
                       colorPoses({in.truth[0]})[0].cameraTransformMatDouble(), cv::NORM_INF),
              0.0);
    int coloured = 0;
    // Adds 1 for each face labelled 0, the index of the only keyframe; faces labelled -1 add
    // nothing.
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        coloured += mesh.faceLabels[f] == 0;
    EXPECT_GT(coloured, 1000);
}

TEST(OptimizedPoseVertexColoring, withoutUsableKeyframesLogsAndLeavesTheMesh)
{
    // Created before the mapper runs so that its messages are captured; the text is read after
    // both calls.
    testsupport::LogCapture log;
    ntk::Mesh mesh = input().mesh;
    marv::OptimizedPoseVertexColoring mapper;
    mapper.apply({}, mesh);
    EXPECT_EQ(mesh.vertices, input().mesh.vertices);
    EXPECT_EQ(mesh.colors, input().mesh.colors);
    // A frame without calibration or colour intrinsics counts as no keyframe.
    auto bare = ntk::makePtr<ntk::RGBDImage>();
    // The frame does have an image, 64 x 48, so it is the lack of camera data and not of pixels
    // that rules it out.
    bare->rawRgbRef() = cv::Mat3b(48, 64, cv::Vec3b(1, 2, 3));
    mapper.apply({marv::FrameWithPose(bare, ntk::Pose3D())}, mesh);
    EXPECT_EQ(mesh.vertices, input().mesh.vertices);
    const std::string text = log.text();
    EXPECT_NE(text.find("ERROR: No keyframes, cannot colorize."), std::string::npos) << text;
}

} // namespace
