#include "fusion_frames.h"

#include <marv/reconstruct/cpu_icp_tracker.h>

#include <ntk/image/depth_filters.h>
#include <ntk/thread/worker_thread_pool.h>

#include <testsupport/SyntheticCamera.h>
#include <testsupport/SyntheticScene.h>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using marv::CpuIcpTracker;
using marv::IcpPyramid;
using testsupport::CameraIntrinsics;
using testsupport::SyntheticCamera;
using testsupport::SyntheticScene;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The model's view from `camera`: world points and normals of a noise-free rendering, NaN where
// nothing was hit, as a raycast delivers them.
IcpPyramid referencePyramid(const SyntheticScene& scene, const SyntheticCamera& camera, int levels)
{
    const cv::Mat depth = scene.render(camera).depth;
    const ntk::Pose3D pose = camera.toPose();
    cv::Mat points, normals;
    pose.unprojectDepthImageToPoints3(depth, depth > 0, points);
    ntk::computeNormalImage(points, normals);
    IcpPyramid pyramid;
    marv::buildReferencePyramid(pyramid, levels, pose, points, normals);
    return pyramid;
}

// A new frame seen from `truth` (1 mm noise), back-projected with the predicted pose.
IcpPyramid sourcePyramid(const SyntheticScene& scene, const SyntheticCamera& truth,
                         const ntk::Pose3D& predicted, int levels)
{
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    options.noiseSeed = 3;
    const cv::Mat depth = scene.render(truth, options).depth;
    IcpPyramid pyramid;
    marv::initializeFromRawDepthMap(pyramid, levels, depth, predicted, 3.0f, true);
    return pyramid;
}

// `camera` moved by a rotation of `degrees` about `axis` (through the camera centre) and a
// translation, in world coordinates.
SyntheticCamera moved(const SyntheticCamera& camera, const Eigen::Vector3d& axis, double degrees,
                      const Eigen::Vector3d& translation)
{
    Eigen::Isometry3d cameraToWorld = camera.cameraToWorld();
    cameraToWorld.linear() = Eigen::AngleAxisd(degrees * kDegree, axis.normalized()).matrix() *
                             cameraToWorld.linear();
    cameraToWorld.translation() += translation;
    return SyntheticCamera(camera.intrinsics(), cameraToWorld.inverse());
}

// Distance (metres) and angle (degrees) between two world-to-camera transforms.
std::pair<double, double> poseError(const ntk::Pose3D& pose, const SyntheticCamera& truth)
{
    const Eigen::Matrix4d estimated = Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
    const Eigen::Matrix4d delta = estimated.inverse() * truth.worldToCamera().matrix();
    const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(delta.block<3, 3>(0, 0))).angle();
    return {(estimated.inverse().block<3, 1>(0, 3) - truth.cameraToWorld().translation()).norm(),
            angle / kDegree};
}

// `image` halved by the reference pyramid's rule: as points (`normalize` false) or as normals.
cv::Mat halved(const cv::Mat& image, bool normalize)
{
    IcpPyramid pyramid;
    marv::buildReferencePyramid(pyramid, 2, ntk::Pose3D(), image, image);
    return normalize ? pyramid.normals[1] : pyramid.points[1];
}

SyntheticCamera roomCamera()
{
    return SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.3, 0.2, 0.8}, {0.2, -0.9, -1.0});
}

// Camera motions between the model's view and a new frame that the tracker must follow.
struct CameraMotion
{
    Eigen::Vector3d axis;
    double degrees;
    Eigen::Vector3d translation;
};
const CameraMotion kSmallMotions[] = {{{0, 1, 0}, 2.0, {0.02, 0.0, -0.01}},
                                      {{1, 0, 0.3}, -3.0, {-0.01, 0.015, 0.01}},
                                      {{0, 0, 1}, 4.0, {0.0, 0.0, 0.03}}};

} // namespace

TEST(IcpTracker, LevelCountFollowsTheTrackingRows)
{
    const std::pair<int, int> cases[] = {{480, 3}, {240, 2}, {200, 1}, {960, 3}, {120, 1}, {60, 1}};
    for (const auto& [rows, levels] : cases)
        EXPECT_EQ(marv::icpLevelCount(rows), levels) << rows;
}

TEST(IcpTracker, HalvingAveragesCompleteBlocksAndCopiesTheLastRowAndColumn)
{
    const float nan = std::nanf("");
    cv::Mat points(4, 6, CV_32FC3, cv::Scalar(1, 2, 3));
    points.at<cv::Vec3f>(0, 0) = cv::Vec3f(5, 2, 3);
    points.at<cv::Vec3f>(1, 3) = cv::Vec3f(nan, 0, 0);
    points.at<cv::Vec3f>(2, 4) = cv::Vec3f(7, 7, 7); // (1, 2) of the output: last column
    cv::Mat half = halved(points, false);
    ASSERT_EQ(half.size(), cv::Size(3, 2));
    EXPECT_EQ(half.at<cv::Vec3f>(0, 0), cv::Vec3f(2, 2, 3)); // mean of (5,2,3) and three (1,2,3)
    EXPECT_TRUE(std::isnan(half.at<cv::Vec3f>(0, 1)[0]));   // one input is missing
    EXPECT_EQ(half.at<cv::Vec3f>(1, 2), cv::Vec3f(7, 7, 7)); // copies input (2, 4)

    cv::Mat normals(2, 4, CV_32FC3, cv::Scalar(0, 0, 1));
    normals.at<cv::Vec3f>(0, 0) = cv::Vec3f(1, 0, 0);
    half = halved(normals, true);
    ASSERT_EQ(half.size(), cv::Size(2, 1));
    // Last row: copied, not averaged.
    EXPECT_EQ(half.at<cv::Vec3f>(0, 0), cv::Vec3f(1, 0, 0));
    cv::Mat bigger(4, 4, CV_32FC3, cv::Scalar(0, 0, 1));
    bigger.at<cv::Vec3f>(0, 0) = cv::Vec3f(1, 0, 0);
    half = halved(bigger, true);
    EXPECT_NEAR(cv::norm(half.at<cv::Vec3f>(0, 0)), 1.0, 1e-6);
    EXPECT_NEAR(half.at<cv::Vec3f>(0, 0)[0], 0.25 / std::sqrt(0.25 * 0.25 + 0.75 * 0.75), 1e-6);
}

namespace icp_halving_test {

// Points of a room seen by the test camera, and images of random values with missing pixels
// (x NaN), values missing in y or z only, and zero vectors, in sizes whose halves are odd, narrower
// than the lanes or not a multiple of them.
std::vector<cv::Mat> halvingInputs()
{
    std::vector<cv::Mat> inputs;
    const IcpPyramid room = referencePyramid(SyntheticScene::texturedRoom(), roomCamera(), 1);
    inputs.push_back(room.points[0]);
    inputs.push_back(room.normals[0]);
    cv::RNG rng(7);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const cv::Size size : {cv::Size(83, 61), cv::Size(12, 10), cv::Size(18, 7), cv::Size(50, 33)}) {
        cv::Mat image(size, CV_32FC3);
        rng.fill(image, cv::RNG::UNIFORM, cv::Scalar::all(-2.0), cv::Scalar::all(2.0));
        for (int r = 0; r < image.rows; ++r) {
            for (int c = 0; c < image.cols; ++c) {
                cv::Vec3f& v = image.at<cv::Vec3f>(r, c);
                const int kind = rng.uniform(0, 12);
                if (kind == 0)
                    v[0] = nan;
                else if (kind == 1)
                    v[1 + rng.uniform(0, 2)] = nan;
                else if (kind == 2)
                    v = cv::Vec3f(0, 0, 0);
            }
        }
        inputs.push_back(image);
    }
    return inputs;
}

} // namespace icp_halving_test

// The halving eight pixels at a time gives the one-pixel loop's images bit for bit, points and
// normals alike, and so does a whole reference pyramid.
TEST(IcpTracker, HalvingLanesGiveTheSameImagesBitForBit)
{
    const std::vector<cv::Mat> inputs = icp_halving_test::halvingInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (const bool normalize : {false, true}) {
            marv::setHalvingLanes(marv::HalvingLanes::One);
            const cv::Mat one = halved(inputs[i], normalize);
            marv::setHalvingLanes(marv::HalvingLanes::Widest);
            const cv::Mat lanes = halved(inputs[i], normalize);
            EXPECT_TRUE(fusiontest::sameImage(one, lanes)) << "input " << i << " normalize " << normalize;
        }
    }
    IcpPyramid one, lanes;
    marv::setHalvingLanes(marv::HalvingLanes::One);
    marv::buildReferencePyramid(one, 3, roomCamera().toPose(), inputs[0], inputs[1]);
    marv::setHalvingLanes(marv::HalvingLanes::Widest);
    marv::buildReferencePyramid(lanes, 3, roomCamera().toPose(), inputs[0], inputs[1]);
    for (size_t l = 1; l < 3; ++l) {
        EXPECT_TRUE(fusiontest::sameImage(one.points[l], lanes.points[l])) << l;
        EXPECT_TRUE(fusiontest::sameImage(one.normals[l], lanes.normals[l])) << l;
    }
}

TEST(IcpTracker, RecoversASmallCameraMotion)
{
    const SyntheticScene scene = SyntheticScene::texturedRoom();
    const SyntheticCamera reference = roomCamera();
    for (const CameraMotion& c : kSmallMotions) {
        const SyntheticCamera truth = moved(reference, c.axis, c.degrees, c.translation);
        const IcpPyramid ref = referencePyramid(scene, reference, 3);
        IcpPyramid source = sourcePyramid(scene, truth, reference.toPose(), 3);
        CpuIcpTracker tracker;
        ASSERT_TRUE(tracker.updateSourcePose(ref, source)) << tracker.failureReason;
        const auto [distance, angle] = poseError(source.pose, truth);
        EXPECT_LT(distance, 0.002) << c.degrees;
        EXPECT_LT(angle, 0.1) << c.degrees;
        // Intrinsics are those of the source frame.
        EXPECT_DOUBLE_EQ(source.pose.focalX(), 525.0);
    }
}

// Sharing the work over a pool must not change what is computed: the source pyramid is the
// toolkit's back-projection and normals to the bit, and the tracked pose, the sample and the
// pairs are those of a single thread (the sums differ by rounding at most).
TEST(IcpTracker, AWorkerPoolChangesNeitherThePyramidNorTheResult)
{
    const SyntheticScene scene = SyntheticScene::texturedRoom();
    const SyntheticCamera reference = roomCamera();
    const SyntheticCamera truth = moved(reference, {0, 1, 0.2}, 2.5, {0.015, -0.01, 0.01});
    const auto pool = std::make_shared<vortk::WorkerThreadPool>("IcpTest", 3);
    testsupport::RenderOptions options;
    options.depthNoiseStdDev = 0.001;
    options.noiseSeed = 5;
    cv::Mat depth = scene.render(truth, options).depth;
    depth(cv::Rect(0, 0, 40, 30)).setTo(4.0f); // beyond the 3 m limit

    IcpPyramid alone, shared;
    marv::initializeFromRawDepthMap(alone, 3, depth, reference.toPose(), 3.0f, true);
    marv::initializeFromRawDepthMap(shared, 3, depth, reference.toPose(), 3.0f, true, pool.get());
    cv::Mat level0Depth, level0Points, level0Normals;
    cv::medianBlur(depth, level0Depth, 3);
    level0Depth.setTo(0.0f, level0Depth > 3.0f);
    reference.toPose().unprojectDepthImageToPoints3(level0Depth, cv::Mat(), level0Points);
    ntk::computeNormalImage(level0Points, level0Normals);
    EXPECT_TRUE(fusiontest::sameImage(alone.points[0], level0Points));
    EXPECT_TRUE(fusiontest::sameImage(alone.normals[0], level0Normals));
    // The coarser levels: the toolkit's edge-preserving halving of the level above.
    cv::Mat finer = level0Depth;
    for (size_t l = 1; l < 3; ++l) {
        cv::Mat halved;
        ntk::downsampleDepthImage(finer, halved, 2, 0.1f);
        EXPECT_TRUE(fusiontest::sameImage(alone.depths[l], halved)) << l;
        finer = halved;
    }
    for (size_t l = 0; l < 3; ++l) {
        EXPECT_TRUE(fusiontest::sameImage(alone.depths[l], shared.depths[l])) << l;
        EXPECT_TRUE(fusiontest::sameImage(alone.points[l], shared.points[l])) << l;
        EXPECT_TRUE(fusiontest::sameImage(alone.normals[l], shared.normals[l])) << l;
    }

    const IcpPyramid ref = referencePyramid(scene, reference, 3);
    CpuIcpTracker single;
    CpuIcpTracker parallel(pool);
    ASSERT_TRUE(single.updateSourcePose(ref, alone)) << single.failureReason;
    ASSERT_TRUE(parallel.updateSourcePose(ref, shared)) << parallel.failureReason;
    EXPECT_LT(poseError(alone.pose, truth).first, 0.002);
    EXPECT_EQ(parallel.sampledIndices(), single.sampledIndices());
    ASSERT_EQ(parallel.correspondences().size(), single.correspondences().size());
    for (size_t i = 0; i < single.correspondences().size(); ++i) {
        ASSERT_EQ(parallel.correspondences()[i].sourceIndex, single.correspondences()[i].sourceIndex);
        ASSERT_EQ(parallel.correspondences()[i].targetIndex, single.correspondences()[i].targetIndex);
    }
    const double* a = alone.pose.matrixViews().cameraTransform;
    const double* b = shared.pose.matrixViews().cameraTransform;
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

TEST(IcpTracker, SamplesAFifthOfTheSourceButAtLeastAThousandPoints)
{
    struct Case
    {
        int cols;
        int rows;
        int expected; // about
        double tolerance;
    };
    const Case cases[] = {{100, 30, 1000, 90}, {40, 20, 800, 0}, {200, 100, 4000, 200}};
    for (const Case& c : cases) {
        // A plane facing the camera: every pixel has a point and a normal.
        IcpPyramid pyramid;
        cv::Mat points(c.rows, c.cols, CV_32FC3), normals(c.rows, c.cols, CV_32FC3, cv::Scalar(0, 0, 1));
        for (int r = 0; r < c.rows; ++r)
            for (int col = 0; col < c.cols; ++col)
                points.at<cv::Vec3f>(r, col) = cv::Vec3f(0.01f * col, -0.01f * r, -1.0f);
        ntk::Pose3D pose;
        pose.setCameraParameters(100, 100, 0, 0);
        marv::buildReferencePyramid(pyramid, 1, pose, points, normals);
        IcpPyramid source = pyramid;
        CpuIcpTracker tracker;
        tracker.levels = 1;
        tracker.updateSourcePose(pyramid, source);
        EXPECT_NEAR(double(tracker.sampledIndices().size()), c.expected, c.tolerance) << c.cols;
        // The same source size always selects the same indices.
        const std::vector<int> first = tracker.sampledIndices();
        tracker.updateSourcePose(pyramid, source);
        EXPECT_EQ(tracker.sampledIndices(), first);
    }
}

TEST(IcpTracker, FailureReasons)
{
    const SyntheticScene room = SyntheticScene::texturedRoom();
    const SyntheticCamera camera = roomCamera();
    const SyntheticCamera elsewhere =
        SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.3, 0.2, 0.8}, {0.3, 0.2, 2.0});
    const SyntheticCamera turned = moved(camera, {0, 1, 0}, 3.0, {0, 0, 0});
    const SyntheticCamera shifted = moved(camera, {0, 1, 0}, 0.0, {0.03, 0, 0});
    const SyntheticCamera both = moved(camera, {0, 1, 0}, 3.0, {0.03, 0, 0});

    struct Case
    {
        const char* name;
        const SyntheticScene* scene;
        SyntheticCamera reference;
        SyntheticCamera truth;
        double maxDegrees;
        double maxTranslation;
        int reason; // 0: tracked
    };
    const Case cases[] = {
        {"no overlap", &room, elsewhere, camera, 30, 0.1, CpuIcpTracker::NotEnoughOverlap},
        {"3 degrees within 4", &room, camera, turned, 4, 0.1, CpuIcpTracker::NoFailure},
        {"3 degrees beyond 2", &room, camera, turned, 2, 0.1, CpuIcpTracker::RotatedTooFar},
        {"3 cm beyond 2 cm", &room, camera, shifted, 30, 0.02, CpuIcpTracker::MovedTooFar},
        {"both beyond: the translation wins", &room, camera, both, 2, 0.02,
         CpuIcpTracker::MovedTooFar},
    };
    for (const Case& c : cases) {
        const IcpPyramid reference = referencePyramid(*c.scene, c.reference, 3);
        IcpPyramid source = sourcePyramid(*c.scene, c.truth, c.reference.toPose(), 3);
        const ntk::Pose3D predicted = source.pose;
        CpuIcpTracker tracker;
        tracker.cosMaxRotation = std::cos(c.maxDegrees * kDegree);
        tracker.maxSquaredTranslation = c.maxTranslation * c.maxTranslation;
        const bool tracked = tracker.updateSourcePose(reference, source);
        EXPECT_EQ(tracked, c.reason == 0) << c.name;
        EXPECT_EQ(tracker.failureReason, c.reason) << c.name;
        if (!tracked) {
            // A failed step leaves the prediction.
            EXPECT_EQ(source.pose.cameraTransformMatDouble().at<double>(0, 3),
                      predicted.cameraTransformMatDouble().at<double>(0, 3))
                << c.name;
        }
    }
}

// A view of a single plane leaves the sliding and turning within the plane free: the final
// iteration's conditioning test refuses it. The frame matches the model exactly, so that the
// unconstrained directions do not wander off before the final iteration.
TEST(IcpTracker, ALonePlaneIsNotFullyConstrained)
{
    SyntheticScene floorOnly;
    floorOnly.addPlane({0, -1.5, 0}, {0, 1, 0}, testsupport::Material());
    const SyntheticScene room = SyntheticScene::texturedRoom();
    const SyntheticCamera camera = roomCamera();
    struct Case
    {
        const SyntheticScene* scene;
        bool trackLossChecks;
        bool tracked;
        int reason;
    };
    const Case cases[] = {{&floorOnly, true, false, CpuIcpTracker::NotFullyConstrained},
                          {&floorOnly, false, true, CpuIcpTracker::NoFailure},
                          {&room, true, true, CpuIcpTracker::NoFailure}};
    for (const Case& c : cases) {
        const IcpPyramid reference = referencePyramid(*c.scene, camera, 3);
        IcpPyramid source = reference;
        CpuIcpTracker tracker;
        if (!c.trackLossChecks) {
            tracker.trackLossChecks = false;
            tracker.minRotationConditioning = 0;
            tracker.minTranslationConditioning = 0;
        }
        EXPECT_EQ(tracker.updateSourcePose(reference, source), c.tracked) << tracker.failureReason;
        EXPECT_EQ(tracker.failureReason, c.reason);
    }
}

// Source points on three faces of a box, targets the same points moved by a small rigid motion:
// the linearised solution is that motion; pairs with a non-finite coordinate are left out of the
// sums; a lone face fails the translation conditioning.
TEST(IcpTracker, PointToPlaneEstimatorSolvesASmallMotion)
{
    using minipcl::PointXYZRGBNormal;
    using minipcl::registration::PointToPlaneSystem;
    using minipcl::registration::usablePair;
    const Eigen::Matrix3f rotation =
        Eigen::AngleAxisf(float(0.3 * kDegree), Eigen::Vector3f(0.2f, 1.0f, -0.4f).normalized())
            .toRotationMatrix();
    const Eigen::Vector3f translation(0.004f, -0.002f, 0.003f);
    PointToPlaneSystem box, boxWithUnusable, loneFace;
    for (int face = 0; face < 3; ++face) {
        for (int u = 0; u < 20; ++u) {
            for (int v = 0; v < 20; ++v) {
                Eigen::Vector3f p = Eigen::Vector3f::Zero(), n = Eigen::Vector3f::Zero();
                p[face] = 1.0f;
                p[(face + 1) % 3] = 0.05f * u;
                p[(face + 2) % 3] = 0.05f * v;
                n[face] = 1.0f;
                const Eigen::Vector3f q = rotation * p + translation;
                const Eigen::Vector3f m = rotation * n;
                PointXYZRGBNormal a, b;
                a.x = p.x(), a.y = p.y(), a.z = p.z(), a.normalX = n.x(), a.normalY = n.y(), a.normalZ = n.z();
                b.x = q.x(), b.y = q.y(), b.z = q.z(), b.normalX = m.x(), b.normalY = m.y(), b.normalZ = m.z();
                ASSERT_TRUE(usablePair(a, b));
                box.add(a, b);
                boxWithUnusable.add(a, b);
                if (face == 0)
                    loneFace.add(a, b);
            }
        }
    }
    // Pairs the tracker must skip: each has one non-finite coordinate.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < 12; ++k) {
        PointXYZRGBNormal a, b;
        a.x = 0.1f, a.y = 0.2f, a.z = 1.0f, a.normalX = 0, a.normalY = 0, a.normalZ = 1;
        b = a;
        float* values[12] = {&a.x, &a.y, &a.z, &a.normalX, &a.normalY, &a.normalZ,
                             &b.x, &b.y, &b.z, &b.normalX, &b.normalY, &b.normalZ};
        *values[k] = k % 2 ? inf : nan;
        EXPECT_FALSE(usablePair(a, b)) << k;
        if (usablePair(a, b))
            boxWithUnusable.add(a, b);
    }

    minipcl::registration::PointToPlaneEstimator estimator;
    estimator.minRotationConditioning = 0.001;
    estimator.minTranslationConditioning = 0.01;
    const Eigen::Matrix4f solved = estimator.estimateRigidTransformation(box);
    const Eigen::Matrix3f solvedRotation = solved.block<3, 3>(0, 0);
    const Eigen::Vector3f solvedTranslation = solved.block<3, 1>(0, 3);
    EXPECT_LT((solvedRotation - rotation).norm(), 1e-4f);
    EXPECT_LT((solvedTranslation - translation).norm(), 1e-4f); // linearisation error
    EXPECT_EQ(estimator.estimateRigidTransformation(boxWithUnusable), solved);

    EXPECT_TRUE(estimator.estimateRigidTransformation(loneFace).isZero());
    // Without the conditioning test the same lone face still solves (badly).
    estimator.minTranslationConditioning = 0;
    estimator.minRotationConditioning = 0;
    EXPECT_FALSE(estimator.estimateRigidTransformation(loneFace).isZero());
}

TEST(IcpTracker, OppositeNormalsNeverPair)
{
    // The reference sees the same points as the source, with normals turned away.
    IcpPyramid reference;
    cv::Mat points(60, 80, CV_32FC3);
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < 80; ++c)
            points.at<cv::Vec3f>(r, c) = cv::Vec3f(0.01f * (c - 40), -0.01f * (r - 30), -1.0f);
    ntk::Pose3D pose;
    pose.setCameraParameters(100, 100, 40, 30);
    marv::buildReferencePyramid(reference, 1, pose, points, cv::Mat(60, 80, CV_32FC3, cv::Scalar(0, 0, -1)));
    IcpPyramid source;
    marv::buildReferencePyramid(source, 1, pose, points, cv::Mat(60, 80, CV_32FC3, cv::Scalar(0, 0, 1)));
    CpuIcpTracker tracker;
    tracker.levels = 1;
    EXPECT_FALSE(tracker.updateSourcePose(reference, source));
    EXPECT_TRUE(tracker.correspondences().empty());
    EXPECT_EQ(tracker.failureReason, CpuIcpTracker::NotEnoughOverlap);
}

// The pairing runs one, four or eight points at a time: every width must pair the same points
// and add the same sums in the same order, so the tracked pose is the same to the bit. The cases
// put points outside the reference image (a large turn), on missing reference pixels (a hole cut
// into the model) and on pixels too far or turned away (a frame that does not match the model).
TEST(IcpTracker, PointLanesGiveTheSamePoseBitForBit)
{
    const SyntheticScene scene = SyntheticScene::texturedRoom();
    const SyntheticCamera reference = roomCamera();
    struct Case
    {
        CameraMotion motion;
        bool hole;
    };
    const Case cases[] = {{kSmallMotions[0], false},
                          {kSmallMotions[1], true},
                          {{{0, 1, 0.2}, 12.0, {0.06, -0.04, 0.05}}, true}};
    const CpuIcpTracker::Lanes widths[] = {CpuIcpTracker::Lanes::One, CpuIcpTracker::Lanes::Four,
                                           CpuIcpTracker::Lanes::Widest};
    for (const Case& c : cases) {
        const CameraMotion& m = c.motion;
        const SyntheticCamera truth = moved(reference, m.axis, m.degrees, m.translation);
        IcpPyramid ref = referencePyramid(scene, reference, 3);
        if (c.hole) {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            for (int l = 0; l < 3; ++l) {
                const int size = 100 >> l;
                ref.points[size_t(l)](cv::Rect(size, size, size, size)).setTo(cv::Scalar::all(nan));
            }
            ref.revision = 0;
        }
        const IcpPyramid predicted = sourcePyramid(scene, truth, reference.toPose(), 3);
        std::vector<IcpPyramid> results;
        std::vector<CpuIcpTracker> trackers(3);
        for (int w = 0; w < 3; ++w) {
            CpuIcpTracker::setLanes(widths[w]);
            results.push_back(predicted);
            trackers[size_t(w)].updateSourcePose(ref, results.back());
        }
        CpuIcpTracker::setLanes(CpuIcpTracker::Lanes::Widest);
        const CpuIcpTracker& one = trackers[0];
        EXPECT_GT(one.correspondences().size(), 1000u) << m.degrees;
        for (int w = 1; w < 3; ++w) {
            const CpuIcpTracker& lanes = trackers[size_t(w)];
            EXPECT_EQ(lanes.failureReason, one.failureReason) << m.degrees << " width " << w;
            EXPECT_EQ(0, std::memcmp(results[size_t(w)].pose.matrixViews().cameraTransform,
                                     results[0].pose.matrixViews().cameraTransform, 16 * sizeof(double)))
                << m.degrees << " width " << w;
            EXPECT_EQ(0, std::memcmp(lanes.correction().matrixViews().cameraTransform,
                                     one.correction().matrixViews().cameraTransform, 16 * sizeof(double)))
                << m.degrees << " width " << w;
            ASSERT_EQ(lanes.correspondences().size(), one.correspondences().size()) << m.degrees;
            for (size_t i = 0; i < one.correspondences().size(); ++i) {
                ASSERT_EQ(lanes.correspondences()[i].sourceIndex, one.correspondences()[i].sourceIndex);
                ASSERT_EQ(lanes.correspondences()[i].targetIndex, one.correspondences()[i].targetIndex);
            }
        }
    }
}
