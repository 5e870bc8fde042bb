/*
 * Feeds camera frames to a fusion back end and turns its answers into poses, a live picture and a
 * mesh. estimateCurrentPose creates the back end on the first usable frame, gives it the last pose
 * of the frame's camera, and on success stores the new pose both as the current one and under that
 * camera's serial. computeSurfaceMesh has to run before colorizeMesh, which only recolours
 * vertices already in the mesh.
 */
#include "kinect_fusion_modeler.h"

#include <marv/reconstruct/kinect_fusion_cpu.h>
#include <marv/reconstruct/kinect_fusion_cuda.h>
#include <marv/reconstruct/stats.h>

#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

constexpr float kMinDepth = 0.00001f;        // metres: below this a pixel has no measurement
constexpr double kColorViewMaxDepth = 5.0;   // metres: far end of the false-colour depth view
constexpr float kTrackingViewDimming = 0.3f; // camera view brightness under the tracked model

// Clamps before the cast, since converting a float outside 0 to 255 to uchar is undefined. Halves
// round up: 127.5 gives 128.
uchar saturateRound(float value)
{
    return uchar(std::max(0.0f, std::min(255.0f, std::round(value))));
}

} // namespace

KinectFusionModeler::KinectFusionModeler(const KinectFusion::Params& params) : m_params(params)
{
    m_frameRate.rate = -1.0f;
}

// A cv::Mat copy shares its pixels, hence the clone of the colour view. The back end is left null,
// which sends the copy through startBackEnd.
KinectFusionModeler::KinectFusionModeler(const KinectFusionModeler& other)
    : ntk::RGBDModeler(other),
      ntk::IncrementalPoseEstimatorFromImage(other),
      m_params(other.m_params),
      m_posesBySerial(other.m_posesBySerial),
      m_initialisedSerials(other.m_initialisedSerials),
      m_sequenceName(other.m_sequenceName),
      m_frameRate(other.m_frameRate),
      m_colorView(other.m_colorView.clone())
{
}

KinectFusionModeler::~KinectFusionModeler() = default;

KinectFusionModeler* KinectFusionModeler::clone() const
{
    return new KinectFusionModeler(*this);
}

// useCpu wins when both flags are set. The choice follows the flags alone; isSupported is not
// asked here.
std::unique_ptr<KinectFusion> KinectFusionModeler::createBackEnd(const KinectFusion::Params& params) const
{
    if (params.useCpu)
        return std::make_unique<KinectFusionCpu>();
    if (params.useOpenCL)
        return std::make_unique<KinectFusionOpenCL>();
    return std::make_unique<KinectFusionCuda>();
}

void KinectFusionModeler::setCurrentPose(const std::string& serial, const ntk::Pose3D& pose)
{
    // While no back end exists, this is also the pose startBackEnd takes as the initial camera
    // pose, provided it has intrinsics.
    m_posesBySerial[serial] = pose;
    m_currentPose = pose;
}

void KinectFusionModeler::selectCamera(const std::string& serial)
{
    // Uses find and not operator[], so that asking for an unknown camera adds no entry to the map.
    const auto found = m_posesBySerial.find(serial);
    m_currentPose = found != m_posesBySerial.end() ? found->second : ntk::Pose3D();
}

// The pose a camera continues from. The current pose falls back to the calibration's depth pose
// when `pose` has no intrinsics, while the camera's own record keeps `pose` as given.
void KinectFusionModeler::rememberPose(const std::string& serial, const ntk::Pose3D& pose)
{
    m_currentPose = pose.hasCameraParams() ? pose : m_currentImage.info().depthPose();
    m_posesBySerial[serial] = pose;
    m_initialisedSerials.insert(serial);
}

void KinectFusionModeler::startBackEnd(const ntk::RGBDImage& frame)
{
    if (!frame.calibration())
        ntk_throw_exception("Images have to be calibrated!");
    // The whole pose gives way, not just its intrinsics: a position set without camera parameters
    // is dropped here.
    if (!m_currentPose.hasCameraParams())
        m_currentPose = frame.info().depthPose();
    m_params.cameraPose = m_currentPose;
    m_params.depthCols = frame.depth().cols;
    m_params.depthRows = frame.depth().rows;

    m_backEnd.reset();
    m_backEnd = createBackEnd(m_params);
    // The CUDA back end does not throw when its pipeline cannot be built. It stays in place,
    // inert, and frames keep failing until reset() lets a new one be created.
    m_backEnd->initialize(m_params);
    rememberPose(frame.info().serial, m_backEnd->currentPose());
}

bool KinectFusionModeler::estimateCurrentPose()
{
    const ntk::RGBDImage& frame = m_currentImage;
    const std::string& serial = frame.info().serial;
    if (!m_backEnd) {
        if (!m_sequenceName.empty() && m_sequenceName != serial)
            return false;
        // The depth image fixes the size passed in the parameters, so a frame without depth cannot
        // start the volume.
        if (frame.depth().empty())
            return false;
        startBackEnd(frame);
    }

    // Stays false for the camera that started the back end, because startBackEnd has already
    // recorded its serial. It becomes true for the first frame of each further camera.
    bool firstImageOfCamera = false;
    if (!m_initialisedSerials.count(serial)) {
        firstImageOfCamera = true;
        rememberPose(serial, ntk::Pose3D());
    }
    // The previous frame may have come from another sensor, so tracking resumes from this camera's
    // own record.
    m_currentPose = m_posesBySerial[serial];
    m_backEnd->setCurrentPose(m_currentPose);

    // The record changes only on success; after a failure the camera's next frame starts again
    // from the same pose.
    if (m_backEnd->addImage(frame, firstImageOfCamera)) {
        m_currentPose = m_backEnd->currentPose();
        m_posesBySerial[serial] = m_currentPose;
        publishOverlay(frame, false);
        m_frameRate.tick();
        Stats::instance()->setKinfuRate(m_frameRate.rate);
        return true;
    }
    // A frame can fail without tracking counting as lost; nothing is published then.
    if (m_backEnd->isTrackingLost())
        publishOverlay(frame, true);
    return false;
}

void KinectFusionModeler::computeColorView(const ntk::RGBDImage& frame)
{
    const ntk::RGBDImageInfo& info = frame.info();
    if (!frame.mappedRgb().empty() && info.colorImageFromSensor && !info.sensorProvidesIntermittentColor) {
        m_colorView = frame.mappedRgb();
        return;
    }
    const double minDepth = info.minDepth;
    const double maxDepth = kColorViewMaxDepth;
    // This copy shares the frame's pixels. Only a depth image with gaps between its rows, such as
    // a region of a larger one, is cloned into a single block.
    cv::Mat depth = frame.depth();
    if (!depth.isContinuous())
        depth = depth.clone();
    m_depthColorRamp.colorize(depth, m_colorView, &minDepth, &maxDepth);
}

// Overlay pixel (r, c) covers frame pixel (r·f, c·f), f the back end's subsampling factor.
// Tracking: where the model is visible its first byte is cleared, and the second (no depth
// measured there) or the third (depth measured) as well; elsewhere the dimmed camera view.
// Lost: the average of model and camera view.
void KinectFusionModeler::publishOverlay(const ntk::RGBDImage& frame, bool trackingLost)
{
    ntk::Ptr<ntk::RGBDCalibration> calibration = frame.calibration();
    const SensorDescription sensor(frame.info().grabberType, frame.info().serial, std::move(calibration));
    cv::Mat overlay;
    m_backEnd->renderCurrentView(overlay, sensor);
    // The loop below reads three bytes per pixel, so an empty render or one of another type ends
    // here with nothing published.
    if (overlay.empty() || overlay.type() != CV_8UC3)
        return;
    computeColorView(frame);

    const int f = m_backEnd->params().subsamplingFactor();
    const cv::Mat& depth = frame.depth();
    for (int r = 0; r < overlay.rows; ++r) {
        cv::Vec3b* out = overlay.ptr<cv::Vec3b>(r);
        const int R = r * f;
        for (int c = 0; c < overlay.cols; ++c) {
            const int C = c * f;
            // The scaled position can fall outside the colour view, which then counts as black.
            // With f = 2, overlay pixel (10, 20) reads view pixel (20, 40).
            const bool inView = R < m_colorView.rows && C < m_colorView.cols;
            const cv::Vec3b view = inView ? m_colorView.at<cv::Vec3b>(R, C) : cv::Vec3b(0, 0, 0);
            cv::Vec3b& p = out[c];
            if (trackingLost) {
                // For example, model 200 and view 101 give 150.5, stored as 151.
                for (int k = 0; k < 3; ++k)
                    p[k] = saturateRound((float(p[k]) + float(view[k])) / 2.0f);
            } else if (p[0] != 0) {
                // A non-zero first byte marks the model. A pixel (200, 200, 200) becomes (0, 200,
                // 0) where depth was measured and (0, 0, 200) where it was not; a position outside
                // the depth image counts as not measured.
                p[0] = 0;
                const bool measured = R < depth.rows && C < depth.cols && depth.at<float>(R, C) >= kMinDepth;
                if (measured)
                    p[2] = 0;
                else
                    p[1] = 0;
            } else {
                for (int k = 0; k < 3; ++k)
                    p[k] = saturateRound(float(view[k]) * kTrackingViewDimming);
            }
        }
    }
    ntk::hub::setImage("marvfu", overlay);
}

bool KinectFusionModeler::addNewView(const ntk::RGBDImage& frame, const ntk::Pose3D&)
{
    // Nothing is fused here; that happens in estimateCurrentPose.
    frame.copyTo(m_currentFrame);
    return true;
}

void KinectFusionModeler::computeSurfaceMesh()
{
    if (!m_backEnd)
        return;
    m_backEnd->computeMesh(m_mesh);
    // assign overwrites every entry, so colours from an earlier colorizeMesh do not survive.
    m_mesh.colors.assign(m_mesh.vertices.size(), cv::Vec3b(255, 255, 255));
    m_mesh.computeVertexNormals();
}

void KinectFusionModeler::colorizeMesh()
{
    const ntk::RGBDImage& frame = m_currentFrame;
    const cv::Mat& rgb = frame.rgb();
    const ntk::RGBDImageInfo& info = frame.info();
    if (!info.calibration || rgb.empty())
        return;
    // The kept frame and m_currentPose must belong together: tracking another frame or calling
    // selectCamera in between moves the viewpoint away from the picture.
    ntk::Pose3D colorPose = m_currentPose;
    colorPose.setFromOpencvCamera(info.rgbIntrinsics(), info.calibration->R, info.calibration->T);

    // Only added entries become black. Existing colours stay, so vertices outside this image keep
    // the white of computeSurfaceMesh or the colour of an earlier frame.
    m_mesh.colors.resize(m_mesh.vertices.size(), cv::Vec3b(0, 0, 0));
    for (size_t i = 0; i < m_mesh.vertices.size(); ++i) {
        const cv::Point3f p = colorPose.projectToImage(m_mesh.vertices[i]);
        // Truncation toward zero keeps (-1, size) on each axis; NaN fails the test.
        if (!(p.x > -1.0f && p.x < float(rgb.cols) && p.y > -1.0f && p.y < float(rgb.rows)))
            continue;
        // With 640 columns, x = -0.4 reads column 0 and x = 639.9 reads column 639.
        const cv::Vec3b bgr = rgb.at<cv::Vec3b>(int(p.y), int(p.x));
        // Reverses the channel order: (10, 20, 30) is stored as (30, 20, 10).
        m_mesh.colors[i] = cv::Vec3b(bgr[2], bgr[1], bgr[0]);
    }
    m_mesh.computeVertexNormals();
}

void KinectFusionModeler::reset()
{
    m_backEnd.reset();
    // The default pose has no intrinsics, so the next start takes the depth pose of its frame's
    // calibration.
    m_currentPose = ntk::Pose3D();
    m_posesBySerial.clear();
    m_mesh.clear();
    m_initialisedSerials.clear();
}

} // namespace marv
