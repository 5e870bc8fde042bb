/*
 * Loads, saves and copies the calibration of a colour and depth camera pair, and derives poses,
 * undistortion maps and missing infrared intrinsics from it. loadFromFile fills the fields through
 * readEntries, then creates both poses and lets updatePoses compute them. Poses, distortion flags
 * and maps are derived state: after a change to the intrinsics, distortion or extrinsics they stay
 * stale until updatePoses, updateDistortionFlags and initUndistortMaps run again. Loading does not
 * build the maps. Problems in the file's entries surface as exceptions, while a failed file write
 * is reported through saveToFile's return value.
 */
#include "rgbd_calibration.h"

#include <ntk/image/image_limits.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_output.h>
#include <ntk/utils/file_storage.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <QByteArray>
#include <QFileInfo>
#include <QString>

#include <cmath>
#include <string>

namespace ntk {

namespace {

// Infrared size assumed when the file gives none.
const cv::Size kDefaultInfraredSize(1280, 1024);
// Offset of the infrared principal point from the depth one, in depth pixels.
constexpr double kInfraredCenterShiftX = 3.0;
constexpr double kInfraredCenterShiftY = 3.0 + 16.0;

// Does not return, so the readers below can use it as a plain check. For optional entries
// readEntries catches the exception and goes on.
[[noreturn]] void failField(const char* name)
{
    ntk_throw_exception(std::string("Could not read field ") + name + " from yml file.");
}

// Converts whatever element type was stored, such as the integers of a size, to double, so that
// callers can use at<double>. Several channels are refused because total() counts elements, not
// channels, and the count checks of the callers would be misled.
cv::Mat readDoubleMat(const cv::FileStorage& storage, const char* name)
{
    cv::Mat stored;
    readFileStorageField(storage, name, stored);
    if (stored.channels() != 1)
        failField(name);
    cv::Mat result;
    stored.convertTo(result, CV_64F);
    return result;
}

// The shape must match exactly; a 3x3 matrix stored as nine values in a row is refused.
cv::Mat readMatrix(const cv::FileStorage& storage, const char* name, int rows, int cols)
{
    cv::Mat m = readDoubleMat(storage, name);
    if (m.rows != rows || m.cols != cols)
        failField(name);
    return m;
}

// Checks the number of elements, not the layout, so a row and a column both pass. saveToFile
// relies on this: it writes the depth range as 2x1 and the base and offset as 1x2.
cv::Mat readVector(const cv::FileStorage& storage, const char* name, int count)
{
    cv::Mat m = readDoubleMat(storage, name);
    if (static_cast<int>(m.total()) != count)
        failField(name);
    return m;
}

// Lens distortion: a row or column of 0, 4, 5, 8, 12 or 14 coefficients (what OpenCV accepts).
cv::Mat readDistortion(const cv::FileStorage& storage, const char* name)
{
    cv::Mat m = readDoubleMat(storage, name);
    const int count = static_cast<int>(m.total());
    const bool isVector = m.empty() || m.rows == 1 || m.cols == 1;
    const bool knownCount =
        count == 0 || count == 4 || count == 5 || count == 8 || count == 12 || count == 14;
    if (!isVector || !knownCount)
        failField(name);
    return m;
}

cv::Size readSize(const cv::FileStorage& storage, const char* name)
{
    const cv::Mat m = readVector(storage, name, 2);
    const double width = m.at<double>(0);
    const double height = m.at<double>(1);
    // A sensor's sizes: the undistortion maps and the colour and depth mappings are allocated
    // from them.
    if (!(std::isfinite(width) && std::isfinite(height) && plausibleImageSize(int64_t(width), int64_t(height))))
        failField(name);
    return cv::Size(static_cast<int>(width), static_cast<int>(height));
}

// An empty matrix counts as zero distortion. The negated comparison makes a NaN coefficient count
// as distortion.
bool isZeroDistortion(const cv::Mat& coefficients)
{
    cv::Mat asDouble;
    coefficients.convertTo(asDouble, CV_64F);
    for (auto it = asDouble.begin<double>(); it != asDouble.end<double>(); ++it) {
        if (!(std::abs(*it) < RGBDCalibration::kZeroDistortionThreshold))
            return false;
    }
    return true;
}

cv::Mat sizeMat(const cv::Size& size)
{
    return (cv::Mat_<int>(1, 2) << size.width, size.height);
}

// Fills the matrix row by row through one pointer, which works because a newly allocated matrix is
// continuous. The caller must pass exactly rows * cols values, as the count is not checked.
// Doubles are narrowed to single precision here.
cv::Mat floatMat(int rows, int cols, std::initializer_list<double> values)
{
    cv::Mat m(rows, cols, CV_32F);
    float* out = m.ptr<float>();
    for (double v : values)
        *out++ = static_cast<float>(v);
    return m;
}

// The result has its own storage, so changing it leaves `m` alone. An empty matrix stays empty.
cv::Mat cloneAsDouble(const cv::Mat& m)
{
    cv::Mat result;
    m.convertTo(result, CV_64F);
    return result;
}

// Tests the shape and not the values; an unset, empty matrix fails.
bool isCameraMatrix(const cv::Mat& m)
{
    return m.rows == 3 && m.cols == 3 && m.channels() == 1;
}

} // namespace

// Identity rotations and zero translations mean "no offset", so a new calibration loaded from a
// file without extrinsics gets a depth pose that is not moved.
RGBDCalibration::RGBDCalibration()
    : R_extrinsics(cv::Mat::eye(3, 3, CV_64F)),
      T_extrinsics(cv::Mat::zeros(3, 1, CV_64F)),
      R(cv::Mat::eye(3, 3, CV_64F)),
      T(cv::Mat::zeros(3, 1, CV_64F))
{
}

RGBDCalibration::~RGBDCalibration() = default;

// Assigning a cv::Mat shares its pixels, hence the clones: without them a change to one
// calibration would show in the other. The fields are listed by hand, so a field added to the
// class has to be added here too.
void RGBDCalibration::copyTo(RGBDCalibration& other) const
{
    if (&other == this)
        return;
    other.rgb_intrinsics = rgb_intrinsics.clone();
    other.rgb_distortion = rgb_distortion.clone();
    other.zero_rgb_distortion = zero_rgb_distortion;
    other.depth_intrinsics = depth_intrinsics.clone();
    other.depth_distortion = depth_distortion.clone();
    other.infrared_intrinsics = infrared_intrinsics.clone();
    other.infrared_distortion = infrared_distortion.clone();
    other.zero_depth_distortion = zero_depth_distortion;
    other.R_extrinsics = R_extrinsics.clone();
    other.T_extrinsics = T_extrinsics.clone();
    other.R = R.clone();
    other.T = T.clone();
    // The copy gets poses of its own, and a null pose stays null.
    other.depth_pose.reset(depth_pose ? new Pose3D(*depth_pose) : nullptr);
    other.rgb_pose.reset(rgb_pose ? new Pose3D(*rgb_pose) : nullptr);
    other.rgb_undistort_map1 = rgb_undistort_map1.clone();
    other.rgb_undistort_map2 = rgb_undistort_map2.clone();
    other.depth_undistort_map1 = depth_undistort_map1.clone();
    other.depth_undistort_map2 = depth_undistort_map2.clone();
    other.depth_baseline = depth_baseline;
    other.depth_offset = depth_offset;
    other.depth_multiplicative_correction_factor = depth_multiplicative_correction_factor;
    other.depth_additive_correction_factor = depth_additive_correction_factor;
    other.raw_rgb_size = raw_rgb_size;
    other.rgb_size = rgb_size;
    other.raw_depth_size = raw_depth_size;
    other.depth_size = depth_size;
    other.raw_depth_unit_in_meters = raw_depth_unit_in_meters;
    other.max_depth_in_meters = max_depth_in_meters;
    other.min_depth_in_meters = min_depth_in_meters;
    other.infrared_size = infrared_size;
}

// Has to run after either distortion is replaced, since the flags are not computed on demand.
void RGBDCalibration::updateDistortionFlags()
{
    zero_rgb_distortion = isZeroDistortion(rgb_distortion);
    zero_depth_distortion = isZeroDistortion(depth_distortion);
}

void RGBDCalibration::loadFromFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        ntk_throw_exception("Could not find calibration file.");
    // Parsed from memory so that any path the platform accepts works; a text that does not parse
    // raises ntk::exception naming the file.
    cv::FileStorage storage;
    openFileStorageForReading(storage, path);
    try {
        readEntries(storage);
    } catch (...) {
        // Errors raised by OpenCV while reading are converted here as well, with the path at hand
        // for the message.
        rethrowAsNtkException(path);
    }
    storage.release();

    // Created after the entries have been read, so a failed read does not replace existing poses.
    // updatePoses needs both, as it returns at once when either is null.
    depth_pose.reset(new Pose3D());
    rgb_pose.reset(new Pose3D());
    updatePoses();
}

// The order matters: the infrared fallback further down uses the depth intrinsics, distortion and
// size, and the infrared size. A missing or malformed required entry throws and ends the reading.
void RGBDCalibration::readEntries(const cv::FileStorage& storage)
{
    // Required entries.
    rgb_intrinsics = readMatrix(storage, "rgb_intrinsics", 3, 3);
    rgb_distortion = readDistortion(storage, "rgb_distortion");
    depth_intrinsics = readMatrix(storage, "depth_intrinsics", 3, 3);
    depth_distortion = readDistortion(storage, "depth_distortion");
    updateDistortionFlags();
    R = readMatrix(storage, "R", 3, 3);
    // Turns a stored row of three into the 3x1 column that the constructor also uses.
    T = readVector(storage, "T", 3).reshape(1, 3);
    rgb_size = readSize(storage, "rgb_size");
    raw_rgb_size = readSize(storage, "raw_rgb_size");
    depth_size = readSize(storage, "depth_size");
    raw_depth_size = readSize(storage, "raw_depth_size");

    // Optional entries: a missing or malformed one leaves what it would set as it was.
    try {
        raw_depth_unit_in_meters =
            static_cast<float>(readVector(storage, "raw_depth_unit_in_meters", 1).at<double>(0));
    } catch (const ntk::exception&) {
    }
    try {
        const cv::Mat range = readVector(storage, "min_max_depth_in_meters", 2);
        min_depth_in_meters = static_cast<float>(range.at<double>(0));
        max_depth_in_meters = static_cast<float>(range.at<double>(1));
    } catch (const ntk::exception&) {
    }
    try {
        R_extrinsics = readMatrix(storage, "R_extrinsics", 3, 3);
        T_extrinsics = readVector(storage, "T_extrinsics", 3).reshape(1, 3);
    } catch (const ntk::exception&) {
    }
    // Read before the infrared intrinsics, because their fallback scales by this width.
    try {
        infrared_size = readSize(storage, "infrared_size");
    } catch (const ntk::exception&) {
        // Unlike the entries above, the previous value is not kept but replaced by the default.
        infrared_size = kDefaultInfraredSize;
    }
    try {
        // Read into locals first, so that matrix and distortion are taken together or not at all.
        // A good matrix with malformed distortion leads to both being derived from depth.
        cv::Mat intrinsics = readMatrix(storage, "infrared_intrinsics", 3, 3);
        cv::Mat distortion = readDistortion(storage, "infrared_distortion");
        infrared_intrinsics = intrinsics;
        infrared_distortion = distortion;
    } catch (const ntk::exception&) {
        computeInfraredIntrinsicsFromDepth();
    }
    try {
        const cv::Mat baseAndOffset = readVector(storage, "depth_base_and_offset", 2);
        depth_baseline = baseAndOffset.at<double>(0);
        depth_offset = baseAndOffset.at<double>(1);
    } catch (const ntk::exception&) {
    }
    try {
        depth_multiplicative_correction_factor =
            readVector(storage, "depth_multiplicative_correction_factor", 1).at<double>(0);
    } catch (const ntk::exception&) {
    }
    try {
        depth_additive_correction_factor =
            readVector(storage, "depth_additive_correction_factor", 1).at<double>(0);
    } catch (const ntk::exception&) {
    }
}

// The whole text is built in memory before the file is opened, so an exception while building it
// leaves an existing file alone. Poses, flags and undistortion maps are not written, as they can
// be computed from what is.
bool RGBDCalibration::saveToFile(const QString& path, QString* error) const
{
    // The storage picks its text format from the extension of the name it is given.
    const std::string formatHint = "calibration." + QFileInfo(path).suffix().toStdString();
    cv::FileStorage storage(formatHint, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    writeFileStorageMat(storage, "rgb_intrinsics", cloneAsDouble(rgb_intrinsics));
    writeFileStorageMat(storage, "rgb_distortion", cloneAsDouble(rgb_distortion));
    writeFileStorageMat(storage, "depth_intrinsics", cloneAsDouble(depth_intrinsics));
    writeFileStorageMat(storage, "depth_distortion", cloneAsDouble(depth_distortion));
    // Left out when unset; on loading, the missing entries make readEntries derive them from the
    // depth camera.
    if (!infrared_intrinsics.empty()) {
        writeFileStorageMat(storage, "infrared_intrinsics", cloneAsDouble(infrared_intrinsics));
        writeFileStorageMat(storage, "infrared_distortion", cloneAsDouble(infrared_distortion));
    }
    writeFileStorageMat(storage, "R", cloneAsDouble(R));
    writeFileStorageMat(storage, "T", cloneAsDouble(T));
    writeFileStorageMat(storage, "R_extrinsics", cloneAsDouble(R_extrinsics));
    writeFileStorageMat(storage, "T_extrinsics", cloneAsDouble(T_extrinsics));
    writeFileStorageMat(storage, "rgb_size", sizeMat(rgb_size));
    writeFileStorageMat(storage, "raw_rgb_size", sizeMat(raw_rgb_size));
    writeFileStorageMat(storage, "depth_size", sizeMat(depth_size));
    writeFileStorageMat(storage, "raw_depth_size", sizeMat(raw_depth_size));
    writeFileStorageMat(storage, "raw_depth_unit_in_meters", floatMat(1, 1, {raw_depth_unit_in_meters}));
    writeFileStorageMat(storage, "min_max_depth_in_meters",
                        floatMat(2, 1, {min_depth_in_meters, max_depth_in_meters}));
    writeFileStorageMat(storage, "infrared_size", sizeMat(infrared_size));
    writeFileStorageMat(storage, "depth_base_and_offset", floatMat(1, 2, {depth_baseline, depth_offset}));
    writeFileStorageMat(storage, "depth_multiplicative_correction_factor",
                        floatMat(1, 1, {depth_multiplicative_correction_factor}));
    writeFileStorageMat(storage, "depth_additive_correction_factor",
                        floatMat(1, 1, {depth_additive_correction_factor}));
    // Closes the storage and yields its text; nothing can be written to it afterwards.
    const std::string text = storage.releaseAndGetString();

    FileOutput file;
    // A failed open and a failed commit both fall through to the common error report below.
    if (file.open(path)) {
        file.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
        if (file.commit())
            return true;
    }
    const QString why = QString("Could not write calibration file %1: %2").arg(path, file.reason());
    ntk_log_error("%s.", localPath(why).c_str());
    // `error` may be null; the log gets the message in either case. On success `error` is not
    // touched.
    if (error)
        *error = why;
    return false;
}

// Recomputes both poses from the intrinsics and extrinsics; call it again after changing them.
void RGBDCalibration::updatePoses()
{
    if (!depth_pose || !rgb_pose)
        return;
    depth_pose->setIntrinsicsFromMat(depth_intrinsics);
    // Starts from a cleared transform, so that repeated calls do not pile the extrinsics up.
    depth_pose->resetCameraTransform();
    // Guards the three element reads below; a row and a column are both accepted, since the
    // reshape makes a column of either.
    CV_Assert(T_extrinsics.total() == 3 && T_extrinsics.channels() == 1);
    cv::Mat translation;
    T_extrinsics.reshape(1, 3).convertTo(translation, CV_32F);
    depth_pose->applyTransformAfter(cv::Vec3f(translation.at<float>(0), translation.at<float>(1),
                                              translation.at<float>(2)),
                                    R_extrinsics);
    *rgb_pose = *depth_pose;
    // The colour pose starts as a copy of the depth pose, so the depth extrinsics must be applied
    // before this point.
    rgb_pose->setFromOpencvCamera(rgb_intrinsics, R, T);
}

// Needs both camera matrices and both image sizes, and throws before touching the maps if one is
// missing. Call it again when any of these or the distortion changes.
void RGBDCalibration::initUndistortMaps()
{
    if (!isCameraMatrix(rgb_intrinsics) || !isCameraMatrix(depth_intrinsics) || rgb_size.empty() ||
        depth_size.empty())
        ntk_throw_exception("Cannot build undistortion maps without intrinsics and image sizes.");
    // Passing the same intrinsics as the new camera matrix keeps focal length and principal point,
    // so the pose intrinsics stay valid for undistorted images. The empty matrix means no
    // rectifying rotation. CV_16SC2 gives the fixed-point map pair that cv::remap takes.
    cv::initUndistortRectifyMap(rgb_intrinsics, rgb_distortion, cv::Mat(), rgb_intrinsics, rgb_size,
                                CV_16SC2, rgb_undistort_map1, rgb_undistort_map2);
    cv::initUndistortRectifyMap(depth_intrinsics, depth_distortion, cv::Mat(), depth_intrinsics,
                                depth_size, CV_16SC2, depth_undistort_map1, depth_undistort_map2);
}

// Estimates the infrared camera from the depth one by shifting the principal point and scaling to
// the infrared width. The distortion is copied unscaled, because its coefficients act on
// normalised coordinates, which do not depend on the image size.
void RGBDCalibration::computeInfraredIntrinsicsFromDepth()
{
    if (!isCameraMatrix(depth_intrinsics)) {
        // Both are emptied rather than left stale, and saveToFile then omits them.
        infrared_intrinsics.release();
        infrared_distortion.release();
        return;
    }
    infrared_intrinsics = cloneAsDouble(depth_intrinsics);
    infrared_distortion = cloneAsDouble(depth_distortion);
    // The shift is in depth pixels, so it must come before the scaling. With a depth width of 640
    // and an infrared width of 1280 the scale is 2, and a centre of (320, 240) becomes ((320 + 3)
    // * 2, (240 + 19) * 2) = (646, 518).
    infrared_intrinsics.at<double>(0, 2) += kInfraredCenterShiftX;
    infrared_intrinsics.at<double>(1, 2) += kInfraredCenterShiftY;
    // Without a depth width there is no scale to apply.
    const double scale = depth_size.width > 0
                             ? static_cast<double>(infrared_size.width) / depth_size.width
                             : 1.0;
    // The width ratio is used for both axes, which keeps the ratio of the two focal lengths; the
    // image heights play no part.
    infrared_intrinsics.at<double>(0, 0) *= scale;
    infrared_intrinsics.at<double>(1, 1) *= scale;
    infrared_intrinsics.at<double>(0, 2) *= scale;
    infrared_intrinsics.at<double>(1, 2) *= scale;
}

} // namespace ntk
