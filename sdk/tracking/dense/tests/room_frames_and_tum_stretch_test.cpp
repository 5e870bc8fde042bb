// The dense trackers' test data: the textured room's RGB-D frames and mesh, and the reader of the
// recorded TUM stretches (including what it does with broken association lists).

#include "DenseFrameFixtures.h"

#include "kvtest/TumStretch.h"

#include <scenemath/BoxRoom.h>
#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// The ray of pixel (x, y) in world coordinates and the camera centre.
Eigen::Vector3d worldRay(const Pose3f& pose, const KV::Intrinsics& in, double x, double y)
{
    // The half pixel puts the ray through the pixel's centre. Its z is 1, so multiplying by a
    // depth along the optical axis, not by a distance along the ray, gives the point. Only the
    // rotation is applied; the caller adds the eye position.
    const Eigen::Vector3d ray((x + 0.5 - in.cx) / in.fx, (y + 0.5 - in.cy) / in.fy, 1.0);
    Eigen::Vector3d out;
    for (int k = 0; k < 3; ++k)
        out[k] = pose.r(k, 0) * ray[0] + pose.r(k, 1) * ray[1] + pose.r(k, 2) * ray[2];
    return out;
}

} // namespace

TEST(RoomFrames, CleanDepthLiesOnTheRoomsSurfaces)
{
    kvtest::RoomFrameOptions clean;
    clean.noise = clean.quantise = clean.edgeHoles = false;
    kvtest::RoomRgbdFrame frame;
    const Pose3f pose = kvtest::roomOrbitPose(35.0);
    kvtest::renderRoomFrame(frame, pose, clean);
    const KV::Intrinsics in = kvtest::roomCameraIntrinsics();
    ASSERT_EQ(frame.depth.width, 640);
    EXPECT_EQ(frame.depth.metadata.intrinsics, in);
    EXPECT_EQ(frame.depth.pixelSizeFactor, kvtest::kKinectPixelSizeFactor);
    // The orbit looks at the sphere's centre: the middle pixel sees the sphere 0.5 m before it.
    const double eyeDistance = scenemath::boxRoomOrbitEye(35.0).norm();
    // Depths are in millimetres and the sphere sits at the origin with a radius of 0.5 m: an eye 2
    // m away would read 1500. The tolerance of 1 mm absorbs the half pixel by which this pixel
    // misses the exact image centre.
    EXPECT_NEAR(*frame.depth.pixelAt(320, 240), (eyeDistance - 0.5) * 1000.0, 1.0);
    const Eigen::Vector3d eye(pose.m[9], pose.m[10], pose.m[11]);
    int textured = 0;
    // The strides visit 13 rows and 16 columns, 208 pixels in all. The last column is 618, so
    // reading the neighbour at x + 1 further down stays inside the row.
    for (int32_t y = 5; y < 480; y += 37)
        for (int32_t x = 3; x < 640; x += 41) {
            const float mm = *frame.depth.pixelAt(x, y);
            // With edgeHoles switched off no pixel may be a hole.
            ASSERT_FALSE(std::isnan(mm));
            const Eigen::Vector3d point = eye + worldRay(pose, in, x, y) * (mm * 0.001);
            EXPECT_LT(scenemath::distanceToBoxRoomWithSphere(point), 1e-4) << x << "," << y;
            // Rows are addressed by stride, which may be larger than the width. One differing
            // neighbour pair is enough to show that the image is not a flat grey.
            const uint8_t grey = frame.intensity.pixels.data()[y * frame.intensity.stride + x];
            textured += grey != frame.intensity.pixels.data()[y * frame.intensity.stride + x + 1] ? 1 : 0;
        }
    EXPECT_GT(textured, 0);
}

TEST(RoomFrames, SensorFaultsQuantiseNoiseAndHoles)
{
    // The first frame is the reference without faults; the other two use the default options, and
    // hence the same seed, to show that the faults repeat.
    kvtest::RoomRgbdFrame clean, faulty, again;
    kvtest::RoomFrameOptions none;
    none.noise = none.quantise = none.edgeHoles = false;
    const Pose3f pose = kvtest::roomOrbitPose(10.0);
    kvtest::renderRoomFrame(clean, pose, none);
    kvtest::renderRoomFrame(faulty, pose);
    kvtest::renderRoomFrame(again, pose);
    const ShiftConversion conversion(kvtest::kinectShiftModel(), kvtest::kKinectPixelSizeFactor, 0.0f);
    int holes = 0, valid = 0;
    double sumSquares = 0;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x) {
            const float mm = *faulty.depth.pixelAt(x, y);
            // NaN is unequal to itself, so two holes are matched with isnan and only real depths
            // with ==. The assertion ends the test at the first mismatch instead of reporting up
            // to 307200 of them.
            ASSERT_TRUE(std::isnan(mm) ? std::isnan(*again.depth.pixelAt(x, y))
                                       : mm == *again.depth.pixelAt(x, y))
                << "equal seeds, equal frames";
            if (std::isnan(mm)) {
                ++holes;
                continue;
            }
            ++valid;
            // Whole shift codes.
            const double shift = conversion.shiftOfDepth(mm);
            // Converting the depth back must land on an integer code; 1e-3 covers the rounding of
            // the float depth.
            ASSERT_NEAR(shift, std::round(shift), 1e-3);
            const double error = mm - *clean.depth.pixelAt(x, y);
            sumSquares += error * error;
        }
    // Holes along the sphere's outline only; the noise and the shift steps of a few millimetres.
    EXPECT_GT(holes, 100);
    // A twentieth of the image is 15360 pixels.
    EXPECT_LT(holes, 640 * 480 / 20);
    // The error mixes noise and quantisation. Below 1 mm the faults would hardly have been
    // applied, above 10 mm they would be too strong. Without any valid pixel this is 0/0, and both
    // checks fail on the NaN.
    const double rms = std::sqrt(sumSquares / valid);
    EXPECT_GT(rms, 1.0);
    EXPECT_LT(rms, 10.0);
}

TEST(RoomFrames, MeshFacesPointIntoTheRoomAndOutOfTheSphere)
{
    const bv::BigMesh mesh = kvtest::roomMesh();
    ASSERT_GT(mesh.faceCount(), 0);
    for (const auto& face : mesh.faces) {
        const auto& a = mesh.vertices[size_t(face[0])];
        const auto& b = mesh.vertices[size_t(face[1])];
        const auto& c = mesh.vertices[size_t(face[2])];
        const Eigen::Vector3d pa(a.x, a.y, a.z), pb(b.x, b.y, b.z), pc(c.x, c.y, c.z);
        // The order of the three vertices decides the direction of this normal, so swapping two of
        // them in the mesh would flip its sign.
        const Eigen::Vector3d normal = (pb - pa).cross(pc - pa);
        const Eigen::Vector3d centre = (pa + pb + pc) / 3;
        // A face without area has no direction, and the sign test below would mean nothing for it.
        ASSERT_GT(normal.norm(), 0.0);
        // The sphere's radius is 0.5 m around the origin, so 0.6 m separates its faces from those
        // of the walls.
        const bool onSphere = centre.norm() < 0.6;
        // Sphere faces point away from the centre, wall faces towards it.
        EXPECT_EQ(normal.dot(centre) > 0, onSphere);
        // The middle of a flat triangle lies slightly inside the sphere its corners touch, hence 1
        // cm here against the 0.1 mm asked of rendered depths.
        EXPECT_LT(scenemath::distanceToBoxRoomWithSphere(centre), 0.01);
    }
}

TEST(TumStretch, ReadsTheRecordedStretches)
{
    kvtest::TumStretch stretch;
    // The recording may be absent on a machine; the test is then skipped, not failed.
    if (!stretch.open(kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "no recorded stretch in " << kvtest::TumStretch::fastStretchPath();
    EXPECT_EQ(stretch.size(), 88u);
    DepthImage depth;
    CameraImage intensity;
    ASSERT_TRUE(stretch.loadDepth(0, depth));
    ASSERT_TRUE(stretch.loadIntensity(0, intensity));
    EXPECT_EQ(depth.metadata.intrinsics, kvtest::TumStretch::intrinsics());
    EXPECT_EQ(intensity.width, 640);
    int valid = 0;
    double sum = 0;
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x)
            if (!std::isnan(*depth.pixelAt(x, y))) {
                ++valid;
                sum += *depth.pixelAt(x, y);
            }
    // SOURCE.md: 76-77 % of the pixels valid, median depth about 0.92 m.
    EXPECT_NEAR(valid / (640.0 * 480.0), 0.765, 0.03);
    // This is the mean, not the median quoted above, and distant pixels pull it upwards, so the
    // range reaches much further above 920 mm than below.
    EXPECT_GT(sum / valid, 700.0);
    EXPECT_LT(sum / valid, 1600.0);
    // Ground truth inside the recorded range, interpolated between samples; none outside.
    Pose3f pose;
    const double time = stretch.frame(10).depthTime;
    ASSERT_TRUE(stretch.groundTruthPose(time, pose));
    // Blending two rotation matrices entry by entry would shorten the columns: halfway between
    // rotations 10 degrees apart their length can drop to cos 5 = 0.996. Unit columns show that
    // the interpolated rotation is a proper one.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(std::hypot(pose.r(0, c), pose.r(1, c), pose.r(2, c)), 1.0, 1e-5);
    // A millisecond later the handheld camera has moved by well under a millimetre.
    Pose3f later;
    ASSERT_TRUE(stretch.groundTruthPose(time + 0.001, later));
    EXPECT_LT(densetest::translationLength(later.inversed() * pose), 0.001);
    // Taking the nearest recorded sample would usually give the same pose for both times, so a
    // nonzero motion points to interpolation.
    EXPECT_GT(densetest::translationLength(later.inversed() * pose), 0.0);
    EXPECT_FALSE(stretch.groundTruthPose(stretch.frame(0).depthTime - 10.0, pose));
    // Indices run from 0 to size() - 1, and the first one past the end is refused.
    EXPECT_FALSE(stretch.loadDepth(stretch.size(), depth));
}

TEST(TumStretch, RejectsBrokenAssociationLists)
{
    const std::filesystem::path folder =
        std::filesystem::path(MARAVEL_TEST_TMP_DIR) / "tum_stretch_broken_lists";
    std::filesystem::create_directories(folder);
    const std::string dir = folder.string();
    std::mt19937 random(7);
    const std::string valid =
        "# comment\n1.0 rgb/a.png 1.01 depth/a.png\n2.0 rgb/b.png 2.01 depth/b.png\n";
    // The valid text has 72 characters. Its first 36 end in "depth/a", which still leaves four
    // fields on that line, so one pair is counted.
    struct Case {
        std::string text;
        size_t frames;
    } cases[] = {
        {valid, 2},
        // Cut inside the second line's depth path: the pair is listed, its file is missing.
        {valid.substr(0, valid.size() / 2), 1},
        {"", 0},
        {"1.0 rgb/a.png\nnot numbers at all\n", 0},
    };
    for (const Case& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before open reads it.
        std::ofstream(dir + "/associations.txt") << c.text;
        kvtest::TumStretch stretch;
        std::string error;
        // Opening succeeds only if at least one pair was read, so an empty list is a failure with
        // an error text.
        EXPECT_EQ(stretch.open(dir, &error), c.frames > 0) << c.text;
        EXPECT_EQ(stretch.size(), c.frames);
        if (c.frames == 0) {
            EXPECT_FALSE(error.empty());
        }
        // Listed files that do not exist load as failures.
        DepthImage depth;
        CameraImage intensity;
        for (size_t i = 0; i < stretch.size(); ++i) {
            EXPECT_FALSE(stretch.loadDepth(i, depth));
            EXPECT_FALSE(stretch.loadIntensity(i, intensity));
        }
    }
    // Random bytes and truncations of a valid list never crash the reader.
    for (int round = 0; round < 200; ++round) {
        // The + 1 allows lengths from 0 to 72, so the untruncated list can occur as well.
        std::string text = valid.substr(0, random() % (valid.size() + 1));
        for (char& ch : text)
            if (random() % 8 == 0)
                ch = char(random() % 256);
        // Binary mode keeps the random bytes as they are on platforms that translate line ends.
        std::ofstream(dir + "/associations.txt", std::ios::binary) << text;
        kvtest::TumStretch stretch;
        // The result is ignored because a damaged list may still hold a usable pair; only the
        // upper limit of two is certain.
        stretch.open(dir);
        EXPECT_LE(stretch.size(), 2u);
    }
    EXPECT_FALSE(kvtest::TumStretch().open(dir + "/missing"));
}

TEST(TrajectoryError, RigidMotionOfTheWholePathCostsNothing)
{
    std::vector<Eigen::Vector3d> truth, moved, bent;
    const Eigen::AngleAxisd turn(0.7, Eigen::Vector3d(1, 2, 3).normalized());
    for (int i = 0; i < 20; ++i) {
        truth.emplace_back(0.1 * i, std::sin(0.3 * i), 0.05 * i * i);
        // The copy is truth turned by 0.7 rad and shifted, which the alignment inside the error
        // measure must remove completely.
        moved.push_back(turn * truth.back() + Eigen::Vector3d(1, -2, 0.5));
        // Every point is off by 1 cm, alternating in sign, so no single rigid motion can remove
        // it. The alignment may still lower the error slightly, hence the wider tolerance.
        bent.push_back(truth.back() + Eigen::Vector3d(i % 2 ? 0.01 : -0.01, 0, 0));
    }
    EXPECT_NEAR(scenemath::absoluteTrajectoryError(moved, truth), 0.0, 1e-9);
    EXPECT_NEAR(scenemath::absoluteTrajectoryError(bent, truth), 0.01, 1e-3);
    EXPECT_THROW(scenemath::absoluteTrajectoryError({}, {}), std::invalid_argument);
    EXPECT_THROW(scenemath::absoluteTrajectoryError(moved, {truth[0]}), std::invalid_argument);
}
