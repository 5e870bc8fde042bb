/*
 * Chooses, per sensor, how colour and depth are mapped onto each other, and builds the matching
 * processor from a grabber key. The cheap route resizes the images and runs only when both camera
 * poses are near identity and the colour size is a whole multiple of the depth size; otherwise
 * control falls to the generic mapping of the base class. Derived classes that override the
 * mapping put their own test in front and then delegate to one of these two routes.
 */
#include "sensor_rgbd_processors.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace ntk {

namespace {

// Poses within these bounds count as the identity.
constexpr double kIdentityMinCosine = 0.999999;
constexpr double kIdentityMaxSquaredTranslation = 1e-10;
constexpr double kZeroBaseline = 1e-5;
constexpr float kSoftKineticMinDepth = 0.15f;
constexpr float kSoftKineticMaxDepth = 2.0f;

bool closeToIdentity(const Pose3D* pose)
{
    // A missing pose counts as not identity, which sends the frame to the generic mapping.
    return pose && pose->isCloseToIdentity(float(kIdentityMinCosine), float(kIdentityMaxSquaredTranslation));
}

bool posesCloseToIdentity(const RGBDCalibration& calibration)
{
    return closeToIdentity(calibration.depth_pose.get()) && closeToIdentity(calibration.rgb_pose.get());
}

// Reallocates only when size or type differ.
void ensure(cv::Mat& m, cv::Size size, int type)
{
    if (m.size() != size || m.type() != type)
        m.create(size, type);
}

} // namespace

OpenniRGBDProcessor::OpenniRGBDProcessor()
{
    // Replaces the whole flag set, so no default flag of the base constructor survives.
    setProcessorFlags(KeepRawImages);
}

void OpenniRGBDProcessor::computeMappings()
{
    RGBDCalibration& calibration = requireCalibration();
    RGBDImage& image = *m_image;
    if (image.rawRgb().empty())
        return;
    const cv::Size depthSize = calibration.raw_depth_size;
    const cv::Size colorSize = calibration.raw_rgb_size;
    // The depth size tests stand before the modulo to avoid division by zero. Colour 1280x960 over
    // depth 640x480 passes with factor 2; 1280x1024 fails because 1024 % 480 is 64.
    const bool integerFactor = depthSize.width > 0 && depthSize.height > 0
                               && colorSize.width % depthSize.width == 0
                               && colorSize.height % depthSize.height == 0 && colorSize.width > 0
                               && colorSize.height > 0;
    if (!posesCloseToIdentity(calibration) || !integerFactor) {
        RGBDProcessor::computeMappings();
        return;
    }
    if (colorSize == depthSize) {
        // cv::Mat assignment shares pixels, so a later in-place change to depth also shows in
        // mappedDepth.
        image.mappedDepthRef() = image.depth();
        image.mappedRgbRef() = image.rgb();
        image.mappedDepthMaskRef() = image.depthMask();
        return;
    }
    const float k = float(colorSize.width) / float(depthSize.width);
    ensure(image.mappedRgbRef(), depthSize, CV_8UC3);
    ensure(image.mappedDepthRef(), colorSize, CV_32FC1);
    ensure(image.mappedDepthMaskRef(), colorSize, CV_8UC1);

    cv::Mat smallColor;
    cv::resize(image.rawRgb(), smallColor, cv::Size(int(colorSize.width / k), int(colorSize.height / k)),
               0, 0, cv::INTER_LINEAR);
    const cv::Rect colorRect(0, 0, std::min(depthSize.width, smallColor.cols),
                             std::min(depthSize.height, smallColor.rows));
    smallColor(colorRect).copyTo(image.mappedRgbRef()(colorRect));

    const cv::Size scaled(int(depthSize.width * k), int(depthSize.height * k));
    const cv::Rect depthRect(0, 0, std::min(scaled.width, colorSize.width),
                             std::min(scaled.height, colorSize.height));
    cv::Mat bigDepth, bigMask;
    // Nearest neighbour keeps measured depths; linear blending would invent surfaces between
    // foreground and background. Depth and mask use the same sampling so that they stay aligned:
    // at factor 2, depth pixel (3,2) fills columns 6-7 and rows 4-5.
    cv::resize(image.depth(), bigDepth, scaled, 0, 0, cv::INTER_NEAREST);
    cv::resize(image.depthMask(), bigMask, scaled, 0, 0, cv::INTER_NEAREST);
    bigDepth(depthRect).copyTo(image.mappedDepthRef()(depthRect));
    bigMask(depthRect).copyTo(image.mappedDepthMaskRef()(depthRect));
}

void BvrKr1RGBDProcessor::computeMappings()
{
    const RGBDCalibration& calibration = requireCalibration();
    // An empty T counts as a zero baseline. The OpenNI route still tests poses and sizes itself,
    // so it may end in the generic mapping too.
    if (!calibration.T.empty() && cv::norm(calibration.T) >= kZeroBaseline)
        RGBDProcessor::computeMappings();
    else
        OpenniRGBDProcessor::computeMappings();
}

Kin4winRGBDProcessor::Kin4winRGBDProcessor()
{
    setProcessorFlags(KeepRawImages | ComputeMapping);
}

void Kin4winRGBDProcessor::computeMappings()
{
    // Without a calibration this returns quietly, whereas the OpenNI version raises an exception.
    if (!m_image || !m_image->calibration())
        return;
    if (posesCloseToIdentity(*m_image->calibration()))
        OpenniRGBDProcessor::computeMappings();
    else
        RGBDProcessor::computeMappings();
}

SoftKineticRGBDProcessor::SoftKineticRGBDProcessor()
{
    setMinDepth(kSoftKineticMinDepth);
    setMaxDepth(kSoftKineticMaxDepth);
}

std::unique_ptr<RGBDProcessor> createRGBDProcessor(const RGBDProcessorParams& params)
{
    const std::string& key = params.grabberType;
    std::unique_ptr<RGBDProcessor> processor;
    if (key == "kin4win")
        processor = std::make_unique<Kin4winRGBDProcessor>();
    else if (key == "kinect_one")
        processor = std::make_unique<KinectOneRGBDProcessor>();
    else if (key == "freenect")
        processor = std::make_unique<FreenectRGBDProcessor>();
    else if (key == "softkinetic")
        processor = std::make_unique<SoftKineticRGBDProcessor>();
    else if (key == "bvr-kr1" || key == "uplink")
        processor = std::make_unique<BvrKr1RGBDProcessor>();
    else if (key == "kelvoracore")
        processor = std::make_unique<KelvoraCoreRGBDProcessor>();
    else
        processor = std::make_unique<OpenniRGBDProcessor>(); // "openni", "openni2" and unknown keys
    // Added with OR to keep the defaults; false does not clear the ComputeMapping that the Kinect
    // for Windows processors set themselves.
    if (params.computeMapping)
        processor->setProcessorFlags(processor->processorFlags() | ComputeMapping);
    return processor;
}

} // namespace ntk
