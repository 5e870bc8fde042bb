/*
 * Turns the raw planes of a frame into depth in metres, colour, a validity mask, mappings between
 * the two cameras and a grey image. processImage() stores the frame in m_image and runs the steps
 * that the flags select, in a fixed order; each step works on that frame's planes. The rejecting
 * filters only clear mask pixels and leave the depth value in place, so users of the depth have to
 * consult the mask. The previous depth image is kept from frame to frame, so one processor should
 * follow one stream, on one thread at a time.
 */
#include "rgbd_processor.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/image/depth_filters.h>
#include <ntk/utils/debug.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace ntk {

namespace {

constexpr unsigned char kValid = 255;
constexpr float kDefaultDepthUnit = 0.001f;      // metres per 16-bit unit without calibration
constexpr int kMaxDisparity = 2047;              // Kinect disparity values at or above: no depth
constexpr double kMaxDisparityDepth = 30.0;      // metres
constexpr double kDefaultDisparityFocal = 580.0; // pixels, without a depth pose
constexpr double kDefaultDisparityOffset = 1090.0;
constexpr double kDefaultDisparityBaseline = 0.075;
constexpr double kCorrectionTolerance = 1e-5;
// Bilateral filter used on depth: 7-pixel diameter, sigmas 20, neighbours within 1 % of depth.
constexpr int kBilateralDiameter = 7;
constexpr double kBilateralSigma = 20.0;
constexpr float kBilateralRelativeTolerance = 0.01f;

// Past the pole of a disparity model the depth turns negative and becomes 0, "no measurement";
// exactly at the pole the division gives infinity, which becomes 30 m.
double clampDepth(double z)
{
    return std::min(std::max(z, 0.0), kMaxDisparityDepth);
}

} // namespace

RGBDProcessor::RGBDProcessor() : m_flags(UndistortImages) {}

RGBDProcessor::~RGBDProcessor() = default;

// The reference is writable although the method is const, because the undistortion steps build
// missing maps inside the calibration that the frames share.
RGBDCalibration& RGBDProcessor::requireCalibration() const
{
    if (!m_image || !m_image->calibration())
        throwFailure("Calibration required.");
    return *m_image->calibration();
}

// Float depth takes precedence over the 16-bit plane. The float plane is cloned because later
// steps change depth in place and the raw plane must keep its values. With a unit of 0.001, a
// 16-bit value of 1500 becomes 1.5 m.
cv::Mat RGBDProcessor::rawDepthInMeters() const
{
    if (!m_image->rawDepth().empty())
        return m_image->rawDepth().clone();
    if (m_image->rawDepth16bits().empty())
        return cv::Mat();
    const RGBDCalibration* calibration = m_image->calibration().get();
    const float unit = calibration ? calibration->raw_depth_unit_in_meters : kDefaultDepthUnit;
    cv::Mat meters;
    m_image->rawDepth16bits().convertTo(meters, CV_32F, unit);
    return meters;
}

void RGBDProcessor::processImage(RGBDImage& image)
{
    // Every step reaches the frame through this pointer. It is not reset on return, so it must not
    // be used once the frame is gone.
    m_image = &image;
    const bool calibrated = static_cast<bool>(image.calibration());

    // Code -1 flips both axes, a half turn. The raw plane itself is rewritten, so processing the
    // same frame a second time turns it back.
    if (!image.rawRgb().empty() && hasFlag(FlipColorImage))
        cv::flip(image.rawRgbRef(), image.rawRgbRef(), -1);

    // Stretches the intensity in the raw plane itself, its smallest value to 0 and its largest to
    // 255; KeepRawImages prevents this.
    if (!hasFlag(KeepRawImages) && !image.rawIntensity().empty())
        cv::normalize(image.rawIntensity(), image.rawIntensityRef(), 0, 255, cv::NORM_MINMAX);

    // The copy is left out only when undistort() will fill the same planes: with a calibration,
    // UndistortImages set, and neither KeepRawImages nor CopyRawImages.
    const bool rawCopy = hasFlag(KeepRawImages) || !calibrated || !hasFlag(UndistortImages)
                         || hasFlag(CopyRawImages);
    if (rawCopy) {
        image.rawAmplitude().copyTo(image.amplitudeRef());
        image.depthRef() = rawDepthInMeters();
        image.rawRgb().copyTo(image.rgbRef());
        image.rawIntensity().copyTo(image.intensityRef());
    }

    // Without depth there is nothing to mask, filter or map, and the grey image is not made
    // either. A false rawCopy implies a calibration, so undistortColor() finds the one it
    // requires.
    if (image.rawDepth().empty() && image.rawDepth16bits().empty()) {
        // A colour-only frame still gets its colour image when the raw planes were not copied.
        if (!rawCopy && image.rgb().empty() && !image.rawRgb().empty())
            undistortColor();
        return;
    }

    if (calibrated && hasFlag(UndistortImages))
        undistort();

    // At most one model runs, the first whose flag is set. It has to follow undistort(), which
    // refills depth from the raw plane when the depth camera has no distortion and would discard
    // converted values.
    if (hasFlag(KinectDisparityInverse))
        disparityToDepthInverse();
    else if (hasFlag(KinectDisparityTangent))
        disparityToDepthTangent();
    else if (hasFlag(KinectDisparityFromCalibration))
        disparityToDepthFromCalibration();

    // Validity mask over the accepted range.
    const cv::Mat& depth = image.depth();
    // The mask judges depth before the linear correction below. With a maximum of 5 m and a factor
    // of 1.1, a pixel at 4.8 m passes here and becomes 5.28 m; only FilterDepthRange, which tests
    // the corrected value, then removes it.
    cv::Mat& mask = image.depthMaskRef();
    mask.create(depth.size(), CV_8UC1);
    image.infoRef().minDepth = m_minDepth;
    image.infoRef().maxDepth = m_maxDepth;
    for (int r = 0; r < depth.rows; ++r) {
        const float* d = depth.ptr<float>(r);
        unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c < depth.cols; ++c)
            m[c] = (d[c] >= m_minDepth && d[c] <= m_maxDepth) ? kValid : 0; // NaN fails both
    }

    if (calibrated) {
        const RGBDCalibration& calibration = *image.calibration();
        const float m = float(calibration.depth_multiplicative_correction_factor);
        const float a = float(calibration.depth_additive_correction_factor);
        // Written as a negated test so that a NaN coefficient does not pass for "no correction".
        // Pixels without a measurement are left out: with m = 1.02 and a = 0.01, 2 m becomes 2.05
        // m, but 0 stays 0 instead of turning into a false 1 cm.
        if (!(std::abs(m - 1.0f) <= kCorrectionTolerance && std::abs(a) <= kCorrectionTolerance)) {
            cv::Mat& d = image.depthRef();
            for (int r = 0; r < d.rows; ++r) {
                float* row = d.ptr<float>(r);
                for (int c = 0; c < d.cols; ++c)
                    if (row[c] > kMinValidDepth)
                        row[c] = m * row[c] + a;
            }
        }
        // The order from here on matters. Range conversion, median and bilateral filter change
        // depth and so precede the tests that judge it. Mapping follows those tests, so rejected
        // pixels are not mapped; erosion comes last, so the border pixels it removes have still
        // been mapped.
        if (hasFlag(ConvertRangeToDepth))
            convertRangeToDepth();
        if (hasFlag(ReservedStep))
            reservedStep();
        if (hasFlag(SmoothDepthMask))
            smoothDepthMask();
        if (hasFlag(MedianFilter))
            medianFilterDepth();
        if (hasFlag(BilateralFilter))
            bilateralFilter();
        // The angle filter reads the normals, so its flag alone is enough to request them.
        if (hasFlag(ComputeNormals) || hasFlag(FilterByNormalAngle)) {
            if (hasFlag(SkipNormalEstimation))
                skipNormals();
            else
                computeNormals();
        }
        if (hasFlag(FilterDepthRange))
            depthThreshold();
        if (hasFlag(FilterByAmplitude))
            filterByAmplitude();
        if (hasFlag(FilterDepthEdges))
            filterDepthEdges();
        if (hasFlag(FilterByNormalAngle))
            filterByNormalAngle();
        if (hasFlag(FilterTemporalOutliers))
            filterTemporalOutliers();
        if (hasFlag(ComputeMapping))
            computeMappings();
        if (hasFlag(ErodeDepthMask))
            erodeDepthMask();
    }

    if (!image.rgb().empty()) {
        // Weights 0.299, 0.587, 0.114 on the first, second and third byte.
        cv::cvtColor(image.rgb(), image.rgbAsGrayRef(), cv::COLOR_RGB2GRAY);
    }
}

void RGBDProcessor::computeNormals()
{
    requireCalibration();
}

void RGBDProcessor::bilateralFilter()
{
    const cv::Mat& depth = m_image->depth();
    if (depth.empty())
        return;
    cv::Mat filtered;
    depthBilateralFilter(depth, filtered, kBilateralDiameter, kBilateralSigma, kBilateralSigma,
                         kBilateralRelativeTolerance, cv::BORDER_REFLECT_101);
    m_image->depthRef() = filtered;
}

// Crops the raw colour around its centre to the calibrated size, or copies it whole when the sizes
// agree or the crop would not fit, and then removes lens distortion. The crop comes first, so the
// maps are applied to an image of the final size.
void RGBDProcessor::undistortColor()
{
    RGBDCalibration& calibration = requireCalibration();
    const cv::Mat& raw = m_image->rawRgb();
    const cv::Size wanted = calibration.rgb_size;
    if (calibration.raw_rgb_size != wanted && !raw.empty() && wanted.width > 0 && wanted.height > 0
        && wanted.width <= raw.cols && wanted.height <= raw.rows) {
        // The margin is split evenly and rounded down: 1280x1024 cropped to 1280x960 gives left =
        // 0 and top = 32.
        const int left = int((raw.cols - wanted.width) * 0.5);
        const int top = int((raw.rows - wanted.height) * 0.5);
        raw(cv::Rect(left, top, wanted.width, wanted.height)).copyTo(m_image->rgbRef());
    } else {
        raw.copyTo(m_image->rgbRef());
    }
    if (!m_image->rgb().empty() && !calibration.zero_rgb_distortion) {
        // The maps are built on first use and stay in the calibration for later frames. Only
        // emptiness is tested, so after a change of intrinsics initUndistortMaps() has to be
        // called again by hand.
        if (calibration.rgb_undistort_map1.empty())
            calibration.initUndistortMaps();
        // cv::remap cannot work in place, hence the separate result.
        cv::Mat undistorted;
        cv::remap(m_image->rgb(), undistorted, calibration.rgb_undistort_map1,
                  calibration.rgb_undistort_map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        m_image->rgbRef() = undistorted;
    }
}

// Fills colour, depth, amplitude and intensity from the raw planes. Amplitude and intensity use
// the depth camera's maps, so they stay aligned with the depth pixels.
void RGBDProcessor::undistort()
{
    RGBDCalibration& calibration = requireCalibration();
    undistortColor();

    if (calibration.zero_depth_distortion) {
        m_image->depthRef() = rawDepthInMeters();
    } else {
        cv::Mat source;
        // Depth already holds metres when processImage() has copied the raw planes; otherwise it
        // is derived here.
        if (!m_image->depth().empty())
            source = m_image->depth();
        else
            source = rawDepthInMeters();
        if (!source.empty()) {
            if (calibration.depth_undistort_map1.empty())
                calibration.initUndistortMaps();
            cv::Mat undistorted;
            // Nearest neighbour, because blending depths invents surfaces: halfway between 1 m and
            // 3 m, linear interpolation would report 2 m where there is nothing. Amplitude and
            // intensity below can be interpolated linearly.
            cv::remap(source, undistorted, calibration.depth_undistort_map1,
                      calibration.depth_undistort_map2, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
            m_image->depthRef() = undistorted;
        }
    }

    if (calibration.zero_depth_distortion || hasFlag(NoAmplitudeIntensityUndistortion)) {
        m_image->rawAmplitude().copyTo(m_image->amplitudeRef());
        m_image->rawIntensity().copyTo(m_image->intensityRef());
        return;
    }
    if (calibration.depth_undistort_map1.empty())
        calibration.initUndistortMaps();
    const std::pair<const cv::Mat*, cv::Mat*> planes[] = {
        {&m_image->rawAmplitude(), &m_image->amplitudeRef()},
        {&m_image->rawIntensity(), &m_image->intensityRef()}};
    for (const auto& plane : planes)
        if (!plane.first->empty())
            cv::remap(*plane.first, *plane.second, calibration.depth_undistort_map1,
                      calibration.depth_undistort_map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
}

// Converts distance along the viewing ray into depth along the optical axis by dividing by the
// length of the ray (x, y, 1). For x = 0.75 and y = 0 that length is 1.25, so a range of 2.5 m
// becomes a depth of 2 m. Pixels at 0 stay 0, and without 3x3 intrinsics the plane is left as it
// is.
void RGBDProcessor::convertRangeToDepth()
{
    const RGBDCalibration& calibration = requireCalibration();
    const cv::Mat& k = calibration.depth_intrinsics;
    if (k.rows != 3 || k.cols != 3)
        return;
    const float cx = float(k.at<double>(0, 2)), cy = float(k.at<double>(1, 2));
    const float fx = float(k.at<double>(0, 0)), fy = float(k.at<double>(1, 1));
    cv::Mat& depth = m_image->depthRef();
    for (int r = 0; r < depth.rows; ++r) {
        float* d = depth.ptr<float>(r);
        const float y = (r - cy) / fy;
        for (int c = 0; c < depth.cols; ++c) {
            const float x = (c - cx) / fx;
            d[c] *= 1.0f / std::sqrt(x * x + y * y + 1.0f);
        }
    }
}

void RGBDProcessor::filterByAmplitude()
{
    const cv::Mat& amplitude = m_image->amplitude();
    const cv::Mat& depth = m_image->depth();
    if (amplitude.empty() || amplitude.size() != depth.size())
        return;
    cv::Mat& mask = m_image->depthMaskRef();
    for (int r = 0; r < mask.rows; ++r) {
        const float* a = amplitude.ptr<float>(r);
        unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c < mask.cols; ++c) {
            if (!m[c])
                continue;
            // A negative limit switches that side off. While a limit is active, a NaN amplitude
            // fails its comparison and the pixel is rejected.
            const bool aboveMin = m_minAmplitude < 0 || a[c] > m_minAmplitude;
            const bool belowMax = m_maxAmplitude < 0 || a[c] < m_maxAmplitude;
            if (!(aboveMin && belowMax))
                m[c] = 0;
        }
    }
}

void RGBDProcessor::filterByNormalAngle()
{
    const RGBDCalibration& calibration = requireCalibration();
    if (!calibration.depth_pose)
        return;
    const Pose3D& pose = *calibration.depth_pose;
    const float maxAngle = float(m_maxNormalAngle * CV_PI / 180.0);
    cv::Mat& mask = m_image->depthMaskRef();
    for (int r = 0; r < mask.rows; ++r) {
        unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c < mask.cols; ++c) {
            // A pixel without a finite normal cannot be judged and keeps its mask value.
            if (!m[c] || !m_image->hasValidNormalAt(r, c))
                continue;
            const cv::Vec3f v = pose.viewRayAtPixel(r, c);
            const cv::Vec3f n = m_image->normal().at<cv::Vec3f>(r, c);
            // The minus sign turns the viewing ray round, so a normal pointing straight back along
            // it gives cosine 1 and angle 0. Rounding can push the product slightly past 1, where
            // acos returns NaN; NaN is never greater than the limit, so the clamp keeps the test
            // meaningful.
            const float cosine = std::max(-1.0f, std::min(1.0f, -v.dot(n)));
            if (std::acos(cosine) > maxAngle)
                m[c] = 0;
        }
    }
}

// Clears pixels whose depth moved too far since the previous frame. With a limit of 0.1 m, a step
// from 2.00 to 2.15 m is rejected once and accepted in the next frame if it stays there. A pixel
// that was 0 before is held back for one frame in the same way when its new depth exceeds the
// limit.
void RGBDProcessor::filterTemporalOutliers()
{
    requireCalibration();
    const cv::Mat& depth = m_image->depth();
    // The first frame, or one of another size, has nothing to be compared with: it is only
    // remembered and no pixel is rejected.
    if (m_previousDepth.empty() || m_previousDepth.size() != depth.size()) {
        m_previousDepth = depth.clone();
        return;
    }
    cv::Mat& mask = m_image->depthMaskRef();
    for (int r = 0; r < depth.rows; ++r) {
        const float* d = depth.ptr<float>(r);
        const float* p = m_previousDepth.ptr<float>(r);
        unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c < depth.cols; ++c)
            if (m[c] && std::abs(p[c] - d[c]) > m_maxTimeDepthDelta)
                m[c] = 0;
    }
    // Cloned because the frame's own buffer can be changed or reused after this call. The depth is
    // stored unmasked, rejected pixels included.
    m_previousDepth = depth.clone();
}

void RGBDProcessor::filterDepthEdges()
{
    requireCalibration();
    const cv::Mat& depth = m_image->depth();
    cv::Mat& mask = m_image->depthMaskRef();
    // The last row and column are left out, since they have no neighbour below or to the right.
    for (int r = 0; r + 1 < depth.rows; ++r) {
        const float* d = depth.ptr<float>(r);
        const float* below = depth.ptr<float>(r + 1);
        unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c + 1 < depth.cols; ++c) {
            if (!m[c])
                continue;
            // The mean of the steps down and to the right: 2.0 m with 2.0 below and 2.4 beside it
            // gives 0.2 m. The neighbours' masks are not consulted, so a missing measurement
            // counts as a step too: 2 m next to a 0 gives 1 m.
            const float jump = (std::abs(d[c] - below[c]) + std::abs(d[c] - d[c + 1])) / 2;
            if (jump > m_maxSpatialDepthDelta)
                m[c] = 0;
        }
    }
}

// Repeats the range test on depth as it stands after correction and filtering. It can only clear
// pixels; one rejected earlier is not restored.
void RGBDProcessor::depthThreshold()
{
    const cv::Mat& depth = m_image->depth();
    cv::Mat& mask = m_image->depthMaskRef();
    for (int r = 0; r < depth.rows; ++r) {
        const float* d = depth.ptr<float>(r);
        unsigned char* m = mask.ptr<unsigned char>(r);
        for (int c = 0; c < depth.cols; ++c)
            if (d[c] < m_minDepth || d[c] > m_maxDepth)
                m[c] = 0;
    }
}

// Carries each valid depth pixel into space with the depth pose and on into the colour image with
// the colour pose. One pass fills both mappings: colour per depth pixel, and depth per colour
// pixel.
void RGBDProcessor::computeMappings()
{
    const RGBDCalibration& calibration = requireCalibration();
    RGBDImage& image = *m_image;
    // Emptied rather than left alone, so a reused frame does not keep the mappings of an earlier
    // image.
    if (image.rawRgb().empty()) {
        image.mappedDepthRef().release();
        image.mappedRgbRef().release();
        return;
    }
    if (!calibration.depth_pose)
        return;
    const Pose3D depthPose = *calibration.depth_pose;
    const Pose3D rgbPose = image.info().rgbPose();
    const cv::Mat& depth = image.depth();
    const cv::Mat& mask = image.depthMask();
    const cv::Mat& rgb = image.rgb();
    // Starting from zero means colour pixels that no sample reaches read as "no measurement", and
    // depth pixels without a match stay black.
    image.mappedDepthRef() = cv::Mat::zeros(rgb.size(), CV_32FC1);
    image.mappedRgbRef() = cv::Mat::zeros(depth.size(), CV_8UC3);
    cv::Mat& mappedDepth = image.mappedDepthRef();
    cv::Mat& mappedRgb = image.mappedRgbRef();
    // A density above 1 samples between depth pixels, which closes gaps when the colour image is
    // the finer one. At density 2 the step is 0.5: x = 0.5 takes the depth of column 1 but is
    // projected from 0.5, so it can land on another colour pixel. Zero or negative densities count
    // as 1.
    const float density = m_mappingSampleDensity > 0 ? m_mappingSampleDensity : 1.0f;
    const float step = 1.0f / density;
    for (float y = 0; y < depth.rows; y += step) {
        const int r = int(std::floor(y + 0.5f));
        // Rounding can step past the end: with 480 rows, y = 479.5 gives row 480.
        if (r < 0 || r >= depth.rows)
            continue;
        for (float x = 0; x < depth.cols; x += step) {
            const int c = int(std::floor(x + 0.5f));
            if (c < 0 || c >= depth.cols || !mask.at<unsigned char>(r, c))
                continue;
            const cv::Point3f world = depthPose.unprojectFromImage(cv::Point2f(x, y), depth.at<float>(r, c));
            const cv::Point3f p = rgbPose.projectToImage(world);
            // A damaged calibration projects to NaN or beyond any int: the pixel is tested before
            // it is converted.
            const float fr = std::floor(p.y + 0.5f);
            const float fc = std::floor(p.x + 0.5f);
            if (!(fr >= 0 && fc >= 0 && fr < float(rgb.rows) && fc < float(rgb.cols)))
                continue;
            const int pr = int(fr);
            const int pc = int(fc);
            mappedRgb.at<cv::Vec3b>(r, c) = rgb.at<cv::Vec3b>(pr, pc);
            // p.z is the depth as seen from the colour camera, not the value read from the depth
            // plane. A later sample that lands on the same colour pixel overwrites it.
            mappedDepth.at<float>(pr, pc) = p.z;
        }
    }
}

// A 3x3 median removes single outliers without blending depths across an edge. For float images
// OpenCV accepts only apertures 3 and 5. The mask is not updated.
void RGBDProcessor::medianFilterDepth()
{
    if (!m_image->depth().empty())
        cv::medianBlur(m_image->depth(), m_image->depthRef(), 3);
}

void RGBDProcessor::disparityToDepthInverse()
{
    cv::Mat& depth = m_image->depthRef();
    for (int r = 0; r < depth.rows; ++r) {
        float* d = depth.ptr<float>(r);
        for (int c = 0; c < depth.cols; ++c)
            d[c] = d[c] < kMaxDisparity ? float(clampDepth(1.0 / (3.3309495161 - 0.0030711016 * d[c]))) : 0.f;
    }
}

// The same conversion through a tangent model: a disparity of 600 gives about 0.71 m. The result
// is not clamped; past roughly 1093 it turns negative, which the range mask built afterwards drops
// for any minimum of 0 or more.
void RGBDProcessor::disparityToDepthTangent()
{
    cv::Mat& depth = m_image->depthRef();
    for (int r = 0; r < depth.rows; ++r) {
        float* d = depth.ptr<float>(r);
        for (int c = 0; c < depth.cols; ++c)
            d[c] = d[c] < kMaxDisparity ? 0.1236f * std::tan(d[c] / 2842.5f + 1.1863f) : 0.f;
    }
}

// Depth is f * 8 * baseline / (offset - disparity). With the defaults the numerator is 580 * 8 *
// 0.075 = 348, so a disparity of 742 gives 348 / 348 = 1 m. A calibration replaces baseline and
// offset, and the focal length too when it has a depth pose.
void RGBDProcessor::disparityToDepthFromCalibration()
{
    double f = kDefaultDisparityFocal, offset = kDefaultDisparityOffset, baseline = kDefaultDisparityBaseline;
    if (const RGBDCalibration* calibration = m_image->calibration().get()) {
        if (calibration->depth_pose)
            f = calibration->depth_pose->meanFocal();
        baseline = calibration->depth_baseline;
        offset = calibration->depth_offset;
    }
    cv::Mat& depth = m_image->depthRef();
    for (int r = 0; r < depth.rows; ++r) {
        float* d = depth.ptr<float>(r);
        for (int c = 0; c < depth.cols; ++c)
            d[c] = d[c] < kMaxDisparity ? float(clampDepth(f * 8.0 * baseline / (offset - d[c]))) : 0.f;
    }
}

// Closing fills one-pixel holes, and opening then removes isolated pixels. A filled pixel becomes
// valid whatever its depth is, so FilterDepthRange, which runs later, is what clears the ones out
// of range.
void RGBDProcessor::smoothDepthMask()
{
    requireCalibration();
    cv::Mat& mask = m_image->depthMaskRef();
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    cv::Mat closed;
    cv::morphologyEx(mask, closed, cv::MORPH_CLOSE, cross);
    cv::morphologyEx(closed, mask, cv::MORPH_OPEN, cross);
}

// Drops each valid pixel that has an invalid one among its eight neighbours: a valid 5x5 block
// shrinks to 3x3. OpenCV's default border does not count as invalid, so the image edge alone
// removes nothing.
void RGBDProcessor::erodeDepthMask()
{
    cv::Mat& mask = m_image->depthMaskRef();
    cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
}

} // namespace ntk
