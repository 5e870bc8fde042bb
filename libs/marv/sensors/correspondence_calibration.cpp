/*
 * Feeds groups of matching 3-D, colour and depth points to OpenCV's calibration fits and stores
 * the results in an RGBDCalibration. Both fits work on a copy of the groups and write their
 * results only after OpenCV has succeeded. The stereo fit takes the stored intrinsics as given and
 * the colour fit resets R and T, so colour goes first and stereo second. Neither touches the pose
 * objects, so rebuildPoses comes last.
 */
#include <marv/sensors/correspondence_calibration.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cfloat>

namespace ntk {

namespace {
// Fewest points per view that OpenCV's initial pose estimate accepts for a non-planar rig.
constexpr int kMinimumGroupSize = 6;
} // namespace

// The three lists run in parallel: the same group and point index means the same correspondence in
// each, so they must grow and shrink together.
void CorrespondenceGroups::startGroup()
{
    objectPoints.emplace_back();
    colorPoints.emplace_back();
    depthPoints.emplace_back();
}

void CorrespondenceGroups::add(const cv::Point3f& object, const cv::Point2f& color, const cv::Point2f& depth)
{
    if (objectPoints.empty())
        startGroup();
    objectPoints.back().push_back(object);
    colorPoints.back().push_back(color);
    depthPoints.back().push_back(depth);
}

int CorrespondenceGroups::count() const
{
    int total = 0;
    for (const auto& group : objectPoints)
        total += int(group.size());
    return total;
}

void CorrespondenceGroups::dropSmallGroups(int minimumSize)
{
    // Walking backwards keeps the indices still to be visited valid after an erase. With sizes 8,
    // 3, 6 and a minimum of 6, only index 1 goes, leaving 8, 6.
    for (size_t i = objectPoints.size(); i-- > 0;) {
        if (int(objectPoints[i].size()) >= minimumSize)
            continue;
        objectPoints.erase(objectPoints.begin() + long(i));
        colorPoints.erase(colorPoints.begin() + long(i));
        depthPoints.erase(depthPoints.begin() + long(i));
    }
}

cv::Mat pinholeMatrix(double fx, double fy, double cx, double cy)
{
    // Starting from identity supplies the zero skew and the 1 in the bottom right corner.
    cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
    k.at<double>(0, 0) = fx;
    k.at<double>(1, 1) = fy;
    k.at<double>(0, 2) = cx;
    k.at<double>(1, 2) = cy;
    return k;
}

void resetExtrinsicsAndDistortion(RGBDCalibration& calibration)
{
    calibration.rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    calibration.depth_distortion = cv::Mat::zeros(1, 5, CV_64F);
    calibration.zero_rgb_distortion = true;
    calibration.zero_depth_distortion = true;
    calibration.R = cv::Mat::eye(3, 3, CV_64F);
    calibration.T = cv::Mat::zeros(3, 1, CV_64F);
}

bool fitColorIntrinsics(const CorrespondenceGroups& input, RGBDCalibration& calibration)
{
    CorrespondenceGroups groups = input;
    groups.dropSmallGroups(kMinimumGroupSize);
    if (groups.objectPoints.empty())
        return false;
    // Copying a cv::Mat shares its data, so without clone() the fit would write into the
    // calibration even when it fails.
    cv::Mat k = calibration.rgb_intrinsics.clone();
    cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
    std::vector<cv::Mat> rotations, translations;
    // The stored matrix is the starting point, which OpenCV requires for non-planar points. The
    // fixed aspect ratio ties fy to fx: from 500 and 510, a fitted fx of 550 gives fy 561.
    const int flags = cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_PRINCIPAL_POINT
                      | cv::CALIB_ZERO_TANGENT_DIST;
    try {
        cv::calibrateCamera(groups.objectPoints, groups.colorPoints, calibration.raw_rgb_size, k, distortion,
                            rotations, translations, flags,
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON));
    } catch (const cv::Exception&) {
        return false;
    }
    // A fit can end without an exception and still hold NaN or infinity; checkRange rejects both.
    if (!cv::checkRange(k))
        return false;
    calibration.rgb_intrinsics = k;
    calibration.rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    calibration.zero_rgb_distortion = true;
    // This discards any earlier stereo result, which belonged to the old intrinsics.
    calibration.R = cv::Mat::eye(3, 3, CV_64F);
    calibration.T = cv::Mat::zeros(3, 1, CV_64F);
    return true;
}

bool fitStereoExtrinsics(const CorrespondenceGroups& input, RGBDCalibration& calibration)
{
    CorrespondenceGroups groups = input;
    groups.dropSmallGroups(kMinimumGroupSize);
    if (groups.objectPoints.empty())
        return false;
    cv::Mat r, t, e, f;
    try {
        cv::stereoCalibrate(groups.objectPoints, groups.colorPoints, groups.depthPoints, calibration.rgb_intrinsics,
                            calibration.rgb_distortion, calibration.depth_intrinsics, calibration.depth_distortion,
                            calibration.raw_depth_size, r, t, e, f, cv::CALIB_FIX_INTRINSIC,
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-7));
    } catch (const cv::Exception&) {
        return false;
    }
    // The fit gives colour-to-depth (camera 1 to camera 2); the calibration holds depth-to-colour.
    calibration.R = r.t();
    // Inverts d = r · c + t into c = rᵀ · d - rᵀ · t. With r the identity and t = (0.025, 0, 0), T
    // becomes (-0.025, 0, 0).
    calibration.T = -(r.t() * t);
    return true;
}

void rebuildPoses(RGBDCalibration& calibration)
{
    if (!calibration.depth_pose)
        calibration.depth_pose.reset(new Pose3D());
    if (!calibration.rgb_pose)
        calibration.rgb_pose.reset(new Pose3D());
    calibration.updatePoses();
}

} // namespace ntk
