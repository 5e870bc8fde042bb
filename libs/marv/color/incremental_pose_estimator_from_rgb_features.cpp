#include "incremental_pose_estimator_from_rgb_features.h"

#include <ntk/camera/rgbd_image.h>
#include <ntk/mesh/rgbd_modeler.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/calib3d.hpp>

#include <Eigen/Geometry>

#include <cmath>

namespace ntk {

namespace {

constexpr float kRatioTest = 0.8f;          // best match must beat the second best by this ratio
constexpr float kReprojectionError = 3.0f;  // pixels, for the inlier test
constexpr int kRansacIterations = 200;
constexpr float kSearchRadius = 40.0f;       // pixels around the predicted position
constexpr double kMaxDescriptorDistance = 64; // bits of 256

// The transform E with colour = E · depth that setFromOpencvCamera applies for the calibration's
// depth-to-colour R, T (toolkit axes: G = diag(1, -1, -1)).
Eigen::Matrix4d depthToColor(const RGBDCalibration& calibration)
{
    Eigen::Matrix4d e = Eigen::Matrix4d::Identity();
    if (calibration.R.empty() || calibration.T.empty())
        return e;
    Eigen::Matrix3d r;
    cv::Mat rd, td;
    calibration.R.convertTo(rd, CV_64F);
    calibration.T.convertTo(td, CV_64F);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = rd.at<double>(i, j);
    const Eigen::Vector3d t(td.at<double>(0), td.at<double>(1), td.at<double>(2));
    const Eigen::DiagonalMatrix<double, 3> g(1, -1, -1);
    e.topLeftCorner<3, 3>() = g * r.inverse() * g;
    e.topRightCorner<3, 1>() = -(g * t);
    return e;
}

} // namespace

IncrementalPoseEstimatorFromRgbFeatures::IncrementalPoseEstimatorFromRgbFeatures(const FeatureSettings& settings,
                                                                                 bool option)
    : m_settings(settings), m_option(option)
{
    m_settings.onlyFeaturesWithDepth = true;
    reset();
}

IncrementalPoseEstimatorFromRgbFeatures::IncrementalPoseEstimatorFromRgbFeatures(
    const IncrementalPoseEstimatorFromRgbFeatures& other)
    : IncrementalPoseEstimatorFromImage(other), m_settings(other.m_settings), m_option(other.m_option)
{
}

IncrementalPoseEstimatorFromRgbFeatures::~IncrementalPoseEstimatorFromRgbFeatures() = default;

void IncrementalPoseEstimatorFromRgbFeatures::reset()
{
    IncrementalPoseEstimatorFromImage::reset();
    m_reference.reset();
}

IncrementalPoseEstimatorFromRgbFeatures* IncrementalPoseEstimatorFromRgbFeatures::clone() const
{
    return new IncrementalPoseEstimatorFromRgbFeatures(*this);
}

std::shared_ptr<const FeatureSet> IncrementalPoseEstimatorFromRgbFeatures::currentFeatures() const
{
    return m_reference;
}

// Each reference feature is looked for near where it appears from the last pose (the camera
// moves little between frames, and the window keeps repeated textures from matching far away):
// the closest descriptor within kSearchRadius pixels, when clearly better than the second
// closest. The colour camera's pose follows from these 3-D to 2-D matches (RANSAC over the
// reprojection error) and is moved back to the depth camera.
bool IncrementalPoseEstimatorFromRgbFeatures::trackAgainstReference(const FeatureSet& features,
                                                                    Pose3D& depthPose) const
{
    if (features.descriptors.empty() || m_reference->descriptors.empty())
        return false;
    const Pose3D predicted = colorPoseFromDepthPose(m_currentImage, depthPose);

    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    for (size_t j = 0; j < m_reference->size(); ++j) {
        const cv::Point3f& world = m_reference->locations[j];
        if (!std::isfinite(world.x))
            continue;
        const cv::Point3f expected = predicted.projectToImage(world);
        if (!(expected.z > 0))
            continue;
        const cv::Mat reference = m_reference->descriptors.row(int(j));
        double best = 1e9, second = 1e9;
        int bestIndex = -1;
        for (size_t i = 0; i < features.size(); ++i) {
            const cv::Point2f& pt = features.keypoints[i].pt;
            if (std::abs(pt.x - expected.x) > kSearchRadius || std::abs(pt.y - expected.y) > kSearchRadius)
                continue;
            const double d = cv::norm(features.descriptors.row(int(i)), reference, cv::NORM_HAMMING);
            if (d < best) {
                second = best;
                best = d;
                bestIndex = int(i);
            } else if (d < second) {
                second = d;
            }
        }
        if (bestIndex < 0 || best > kMaxDescriptorDistance || best >= kRatioTest * second)
            continue;
        objectPoints.push_back(world);
        imagePoints.push_back(features.keypoints[size_t(bestIndex)].pt);
    }
    if (int(objectPoints.size()) < kMinInliers)
        return false;

    const RGBDImageInfo& info = m_currentImage.info();
    cv::Mat camera;
    info.rgbIntrinsics().convertTo(camera, CV_64F);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    if (!cv::solvePnPRansac(objectPoints, imagePoints, camera, cv::noArray(), rvec, tvec, false,
                            kRansacIterations, kReprojectionError, 0.99, inliers, cv::SOLVEPNP_ITERATIVE)
        || int(inliers.size()) < kMinInliers)
        return false;
    // Least-squares refinement on the inliers.
    std::vector<cv::Point3f> inlierObjects;
    std::vector<cv::Point2f> inlierImages;
    for (int i : inliers) {
        inlierObjects.push_back(objectPoints[size_t(i)]);
        inlierImages.push_back(imagePoints[size_t(i)]);
    }
    cv::solvePnP(inlierObjects, inlierImages, camera, cv::noArray(), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);

    cv::Mat rotation;
    cv::Rodrigues(rvec, rotation);
    // OpenCV camera (x right, y down, z forward) to toolkit camera (y up, z backwards).
    Eigen::Matrix4d colorTransform = Eigen::Matrix4d::Identity();
    const Eigen::DiagonalMatrix<double, 3> g(1, -1, -1);
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = rotation.at<double>(i, j);
    colorTransform.topLeftCorner<3, 3>() = g * r;
    colorTransform.topRightCorner<3, 1>() =
        g * Eigen::Vector3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));

    const Eigen::Matrix4d depthTransform = depthToColor(*info.calibration).inverse() * colorTransform;
    cv::Mat m(4, 4, CV_64F);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m.at<double>(i, j) = depthTransform(i, j);
    depthPose.setCameraTransformFromMat(m);
    return true;
}

bool IncrementalPoseEstimatorFromRgbFeatures::estimateCurrentPose()
{
    StepTimer timer("RelativePoseEstimator", 1);
    if (!m_currentImage.calibration()) {
        ntk_log_warning("IncrementalPoseEstimatorFromRgbFeatures: the frame is not calibrated.");
        return false;
    }
    if (!m_currentPose.hasCameraParams())
        m_currentPose = m_currentImage.info().depthPose();

    auto features = std::make_shared<FeatureSet>();
    features->extract(m_currentImage, m_settings);
    timer.markStep(" -- extract features from Image -- ");

    Pose3D depthPose = m_currentPose;
    if (m_reference && !trackAgainstReference(*features, depthPose))
        return false;
    timer.markStep(" -- match with reference -- ");

    m_currentPose = depthPose;
    features->computeLocations(colorPoseFromDepthPose(m_currentImage, m_currentPose));
    m_reference = features;
    return true;
}

} // namespace ntk
