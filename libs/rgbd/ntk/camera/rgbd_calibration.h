#pragma once

// Calibration of one RGB-D sensor: intrinsics and lens distortion of its colour, depth and
// infrared cameras, image sizes, depth unit and range, the depth-to-colour transform, the
// disparity model and a linear depth correction. Stored as "calibration.yml" (OpenCV file
// storage, one matrix entry per key). From these it derives the depth and colour camera poses and,
// on request, the undistortion maps.
//
// Matrices hold 64-bit floats. Sizes are (width, height) in pixels. Lengths are metres.

#include <opencv2/core/mat.hpp>

namespace cv {
class FileStorage;
}

#include <memory>

class QString;

namespace ntk {

class Pose3D;

class RGBDCalibration
{
public:
    // Coefficients of magnitude below this count as no lens distortion.
    static constexpr double kZeroDistortionThreshold = 1e-5;

    RGBDCalibration();
    ~RGBDCalibration();
    RGBDCalibration(const RGBDCalibration&) = delete;
    RGBDCalibration& operator=(const RGBDCalibration&) = delete;

    // Deep copy of every matrix, map, number and size; `other`'s poses become copies of these
    // (none when this calibration has none).
    void copyTo(RGBDCalibration& other) const;

    // Reads "calibration.yml". Fails with "Could not find calibration file." when nothing is at
    // the path (the calibration is then unchanged), with "Could not read field <key> from yml
    // file." when a required entry is missing or has the wrong shape (entries read before it keep
    // their new values and the poses are not rebuilt), and with ": <path>: <reason>" when the text
    // is not a calibration file our writers could have produced or does not parse. Optional entries that are missing keep their current values; see the source for
    // the infrared fall-backs. Rebuilds both poses at the end.
    void loadFromFile(const QString& path);
    // Writes the calibration; the text format follows the extension (".yml": YAML). The file
    // replaces the earlier one only once written whole (ntk::FileOutput); false when that failed,
    // the failure ("Could not write calibration file <path>: <reason>", errno's text) logged as an
    // error and set in `error` when given.
    bool saveToFile(const QString& path, QString* error = nullptr) const;

    // Rebuilds the two poses from the matrices; does nothing while either pose is missing.
    // Call after changing intrinsics or extrinsics.
    void updatePoses();
    // Builds the four undistortion maps (16-bit fixed-point pairs for cv::remap). Fails with
    // "Cannot build undistortion maps without intrinsics and image sizes." when a camera matrix is
    // not 3x3 or an image size is empty.
    void initUndistortMaps();
    // Infrared intrinsics and distortion from the depth ones: principal point shifted by (3, 19)
    // pixels, then everything scaled by infrared width / depth width.
    void computeInfraredIntrinsicsFromDepth();

    // Recomputes the two zero-distortion flags from the distortion coefficients.
    void updateDistortionFlags();

private:
    // The entries of a calibration file, required then optional.
    void readEntries(const cv::FileStorage& storage);

public:
    cv::Mat rgb_intrinsics;
    cv::Mat rgb_distortion;
    bool zero_rgb_distortion = true;
    cv::Mat depth_intrinsics;
    cv::Mat depth_distortion;
    cv::Mat infrared_intrinsics;
    cv::Mat infrared_distortion;
    bool zero_depth_distortion = true;

    // Placement of the depth camera (applied after the identity to build depth_pose).
    cv::Mat R_extrinsics;
    cv::Mat T_extrinsics;
    // From the depth camera to the colour camera (OpenCV stereo convention), metres.
    cv::Mat R;
    cv::Mat T;

    std::unique_ptr<Pose3D> depth_pose;
    std::unique_ptr<Pose3D> rgb_pose;

    cv::Mat rgb_undistort_map1, rgb_undistort_map2;
    cv::Mat depth_undistort_map1, depth_undistort_map2;

    // Disparity model: baseline (metres) and disparity offset.
    double depth_baseline = 0.075;
    double depth_offset = 1090.0;
    // depth' = m·depth + a (a in metres).
    double depth_multiplicative_correction_factor = 1.0;
    double depth_additive_correction_factor = 0.0;

    cv::Size raw_rgb_size{0, 0};
    cv::Size rgb_size{0, 0};
    cv::Size raw_depth_size{0, 0};
    cv::Size depth_size{0, 0};

    float raw_depth_unit_in_meters = 0.001f;
    float max_depth_in_meters = 5.0f;
    float min_depth_in_meters = 0.4f;

    cv::Size infrared_size{0, 0};
};

} // namespace ntk
