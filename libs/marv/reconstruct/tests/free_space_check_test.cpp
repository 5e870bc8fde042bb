#include <marv/reconstruct/free_space_check.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <functional>

namespace {

using marv::IcpPyramid;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A 320 x 240 camera at the origin, looking along -z, moved `forward` metres along its view.
ntk::Pose3D camera(double forward = 0)
{
    ntk::Pose3D pose;
    pose.setCameraParameters(262.5, 262.5, 159.5, 119.5);
    cv::Mat transform = cv::Mat::eye(4, 4, CV_64F);
    transform.at<double>(2, 3) = forward; // world to camera: z_camera = z_world + forward
    pose.setCameraTransformFromMat(transform);
    return pose;
}

// Depth of a wall `distance` metres in front of the camera, with `patch` (a function of row and
// column) giving other depths where it returns a positive value.
cv::Mat wall(float distance, const std::function<float(int, int)>& patch = nullptr)
{
    cv::Mat depth(kHeight, kWidth, CV_32FC1, cv::Scalar(distance));
    if (patch) {
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c)
                if (patch(r, c) > 0)
                    depth.at<float>(r, c) = patch(r, c);
    }
    return depth;
}

IcpPyramid framePyramid(const cv::Mat& depth, const ntk::Pose3D& pose)
{
    IcpPyramid pyramid;
    marv::initializeFromRawDepthMap(pyramid, 1, depth, pose, 10.0f, false);
    return pyramid;
}

// The model as its raycast from `pose` shows it: the points and normals of a depth image.
IcpPyramid modelPyramid(const cv::Mat& depth, const ntk::Pose3D& pose)
{
    const IcpPyramid seen = framePyramid(depth, pose);
    IcpPyramid model;
    marv::buildReferencePyramid(model, 1, pose, seen.points[0], seen.normals[0]);
    return model;
}

} // namespace

TEST(FreeSpaceCheck, CountsPatchesOfTheFrameInFrontOfTheModelOnly)
{
    // The model: a wall 2 m away. About the share of the points on the model (319 x 239 of them;
    // the last row and column have no normal) that count once a 7 x 7 patch test has eaten 3
    // pixels from every edge of a region.
    const double all = double((kWidth - 1 - 6) * (kHeight - 1 - 6)) / double((kWidth - 1) * (kHeight - 1));
    const double block = double(34 * 34) / double((kWidth - 1) * (kHeight - 1));
    struct Case
    {
        const char* what;
        cv::Mat frame;
        double forward; // of the corrected camera along its view, from which the frame measured
        double low, high;
    };
    const Case cases[] = {
        {"the same wall", wall(2.0f), 0, 0, 0},
        {"10 cm in front", wall(1.9f), 0, all - 0.005, all + 0.005},
        {"3 cm in front, within the margin", wall(1.97f), 0, 0, 0},
        {"10 cm behind (unseen space)", wall(2.1f), 0, 0, 0},
        {"a 4-pixel sliver 50 cm in front", wall(2.0f, [](int, int c) { return c >= 100 && c < 104 ? 1.5f : 0.0f; }), 0, 0, 0},
        {"a 40 x 40 block 50 cm in front",
         wall(2.0f, [](int r, int c) { return r >= 100 && r < 140 && c >= 100 && c < 140 ? 1.5f : 0.0f; }), 0,
         block - 0.002, block + 0.002},
        // The same 2 m measured from a corrected camera 10 cm farther back puts the frame 10 cm
        // in front of the wall; 10 cm closer, behind it.
        {"2 m seen from 10 cm farther back", wall(2.0f), -0.1, all - 0.005, all + 0.005},
        {"2 m seen from 10 cm closer", wall(2.0f), 0.1, 0, 0},
    };
    const ntk::Pose3D predicted = camera();
    const IcpPyramid model = modelPyramid(wall(2.0f), predicted);
    for (const Case& c : cases) {
        // The frame back-projected with the predicted pose, as the tracker builds it; the check
        // moves it to the corrected one.
        const ntk::Pose3D corrected = camera(c.forward);
        IcpPyramid frame = framePyramid(c.frame, predicted);
        const double share = marv::freeSpaceViolationShare(model, frame, predicted, corrected);
        EXPECT_GE(share, c.low) << c.what;
        EXPECT_LE(share, c.high) << c.what;
    }
}

TEST(FreeSpaceCheck, FramePixelsWithoutMeasurementsAndModelHolesDoNotCount)
{
    // Pixels without depth, or with the tiny depth that downsampling leaves in holes, lie at the
    // camera, in front of everything: they are no measurements. A frame whose left half has none,
    // the rest on the model's wall, is consistent.
    const ntk::Pose3D pose = camera();
    const IcpPyramid model = modelPyramid(wall(2.0f), pose);
    for (const float hole : {0.0f, 1e-5f}) {
        cv::Mat halfDepth = wall(2.0f);
        halfDepth.colRange(0, kWidth / 2).setTo(hole);
        EXPECT_EQ(marv::freeSpaceViolationShare(model, framePyramid(halfDepth, pose), pose, pose), 0.0) << hole;
    }

    // Nothing to compare with: no model surface, or empty pyramids.
    EXPECT_EQ(marv::freeSpaceViolationShare(modelPyramid(wall(0.0f), pose), framePyramid(wall(1.0f), pose), pose, pose),
              0.0);
    EXPECT_EQ(marv::freeSpaceViolationShare(IcpPyramid(), IcpPyramid(), pose, pose), 0.0);
}

TEST(FreeSpaceCheck, ChecksAtTheFinestLevelNoWiderThanAsked)
{
    // A 640 x 480 frame with three levels is checked at its 320 x 240 level: a 4-pixel sliver there
    // is an 8-pixel one at full resolution, still below the patch size.
    ntk::Pose3D pose;
    pose.setCameraParameters(525.0, 525.0, 319.5, 239.5);
    cv::Mat modelDepth(480, 640, CV_32FC1, cv::Scalar(2.0f));
    cv::Mat frameDepth = modelDepth.clone();
    frameDepth.colRange(200, 208).setTo(1.5f);
    // A hole: downsampling leaves a tiny positive depth there, which is no measurement either.
    frameDepth(cv::Rect(400, 100, 100, 100)).setTo(0.0f);
    IcpPyramid frame, seen;
    marv::initializeFromRawDepthMap(frame, 3, frameDepth, pose, 10.0f, false);
    marv::initializeFromRawDepthMap(seen, 3, modelDepth, pose, 10.0f, false);
    IcpPyramid model;
    marv::buildReferencePyramid(model, 3, pose, seen.points[0], seen.normals[0]);
    EXPECT_EQ(marv::freeSpaceViolationShare(model, frame, pose, pose), 0.0);

    // At full resolution the same sliver is wide enough to count.
    marv::FreeSpaceCheck fullResolution;
    fullResolution.maxWidth = 640;
    EXPECT_GT(marv::freeSpaceViolationShare(model, frame, pose, pose, fullResolution), 0.0);
}
