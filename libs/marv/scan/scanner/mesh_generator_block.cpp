/*
 * Turns processed depth frames into a coloured point preview on the block's own thread. The loop
 * waits for a frame vector, drops what it cannot use, has buildPreview() make the mesh and the
 * false-colour image, puts the image in the hub and then broadcasts the mesh. buildPreview() makes
 * several passes over one pixel grid, each using the last: colour ramp, unprojection, box test,
 * projection into the colour image, vertices. The box may change while the loop runs, so it is
 * read and written under m_blockMutex.
 */
#include "mesh_generator_block.h"

#include <marv/scan/mesh.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/scanner/scanner_payloads.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

const char* const kPreviewImage = "marvfu";

// Points on the faces count as inside. A negative size admits nothing: with the initial x = 0 and
// width = -1, p[0] would have to be at least 0 and at most -1.
bool insideBox(const ntk::Box3f& b, const cv::Vec4f& p)
{
    return p[0] >= b.x && p[0] <= b.x + b.width && p[1] >= b.y && p[1] <= b.y + b.height && p[2] >= b.z
        && p[2] <= b.z + b.depth;
}

// Both the colour frame and the ramp image hold BGR pixels, while the mesh takes RGB.
cv::Vec3b toRgb(const cv::Vec3b& bgr)
{
    return cv::Vec3b(bgr[2], bgr[1], bgr[0]);
}

} // namespace

MeshGeneratorBlock::MeshGeneratorBlock(const QString& name, ntk::ParameterSet* parameters)
    : ScannerBlock(name, parameters)
{
    m_boundingBox.box = ntk::Box3f(0, 0, 0, -1, -1, -1);
}

MeshGeneratorBlock::~MeshGeneratorBlock()
{
    // The thread must end here, while the members that run() uses still exist.
    stopAndWait();
}

void MeshGeneratorBlock::setBoundingBox(const ntk::BoundingBox& box)
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    m_boundingBox = box;
}

ntk::BoundingBox MeshGeneratorBlock::boundingBox()
{
    std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
    return m_boundingBox;
}

ntk::Ptr<MeshVector> MeshGeneratorBlock::buildPreview(const ntk::RGBDImage& f, cv::Mat& falseColor)
{
    const cv::Mat& depth = f.depth();
    if (depth.empty() || depth.type() != CV_32FC1)
        return ntk::Ptr<MeshVector>();
    // One consistent box for the whole preview.
    const ntk::BoundingBox boundingBox = this->boundingBox();
    const ntk::Box3f& box = boundingBox.box;
    const ntk::RGBDImageInfo& info = f.info();

    ntk::Pose3D depthPose = info.depthPose();
    ntk::Pose3D colorPose = info.rgbPose();
    if (!std::isnan(info.sensorMotion.timestamp) && info.calibration) {
        // Floor-aligned view: the measured up direction becomes the reference axis, turned about
        // the box centre.
        const cv::Point3f centre(box.x + box.width / 2, box.y + box.height / 2, box.z + box.depth / 2);
        const float* a = info.sensorMotion.attitude;
        depthPose = ntk::Pose3D(depthPose, cv::Vec3d(a[3], a[4], a[5]), centre);
        // The colour camera is rebuilt from the turned depth pose; with its old pose the points
        // would be looked up at the wrong colour pixels.
        colorPose = depthPose;
        colorPose.setFromOpencvCamera(info.rgbIntrinsics(), info.calibration->R, info.calibration->T);
    }

    auto vector = ntk::makePtr<MeshVector>();
    auto mesh = ntk::makePtr<Mesh>();
    vector->serials.push_back(info.serial);
    vector->poses.push_back(depthPose);
    vector->frameIndices.push_back(info.timestamp);

    // The scene lies towards negative z, so depths are negated z values. A box with z = -3 and
    // depth = 2 spans z from -3 to -1 and gives a ramp from 1 to 3.
    const double minRamp = std::max(0.0, -double(box.z + box.depth));
    const double maxRamp = std::abs(double(box.z));
    m_depthColorRamp.colorize(depth, falseColor, &minRamp, &maxRamp);

    cv::Mat mask = f.depthMask();
    if (mask.empty() || mask.size() != depth.size())
        mask = depth > 0;
    cv::Mat points;
    depthPose.unprojectDepthImageToPoints4(depth, mask, points);

    const float m = info.minDepth;
    cv::Mat inside(depth.size(), CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < depth.rows; ++r) {
        for (int c = 0; c < depth.cols; ++c) {
            const cv::Vec4f& p = points.at<cv::Vec4f>(r, c);
            // A NaN x marks a pixel without a point. It gets no vertex below and keeps its ramp
            // colour in the image.
            if (std::isnan(p[0]))
                continue;
            if (insideBox(box, p)) {
                inside.at<uchar>(r, c) = 255;
                continue;
            }
            const float g = (depth.at<float>(r, c) - m) * 255.0f / (kGreyFarDepth - m);
            // Clamped to 0..255: with minDepth 0.5, a depth of 2.75 gives 2.25 * 255 / 4.5 =
            // 127.5, so grey 127, and anything beyond 5 stays at 255.
            const int grey = std::isnan(g) ? 0 : std::min(255, std::max(0, int(g)));
            falseColor.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(grey), uchar(grey), uchar(grey));
        }
    }

    cv::Mat projected(depth.size(), CV_32FC4, cv::Scalar::all(0));
    colorPose.projectPointImage(points, inside, projected);

    const cv::Mat& color = !f.rgb().empty() ? f.rgb() : f.rawRgb();
    const bool useColor = info.colorImageFromSensor && !info.sensorProvidesIntermittentColor && !color.empty()
        && color.type() == CV_8UC3;
    ntk::Mesh& out = mesh->meshRef();
    out.vertices.reserve(size_t(depth.cols) * size_t(depth.rows) / 2);
    out.colors.reserve(size_t(depth.cols) * size_t(depth.rows) / 2);
    for (int r = 0; r < depth.rows; ++r) {
        for (int c = 0; c < depth.cols; ++c) {
            const cv::Vec4f& p = points.at<cv::Vec4f>(r, c);
            if (std::isnan(p[0]))
                continue;
            out.vertices.emplace_back(p[0], p[1], p[2]);
            cv::Vec3b rgb(0, 0, 0);
            if (inside.at<uchar>(r, c)) {
                if (useColor) {
                    const cv::Vec4f& uv = projected.at<cv::Vec4f>(r, c);
                    // Adding a half makes the int() below round to the nearest pixel: 10.6 becomes
                    // 11, and -0.3 still falls in column 0, while -0.6 is rejected.
                    const float u = uv[0] + 0.5f;
                    const float v = uv[1] + 0.5f;
                    if (u >= 0 && v >= 0 && u < float(color.cols) && v < float(color.rows))
                        rgb = toRgb(color.at<cv::Vec3b>(int(v), int(u)));
                } else {
                    rgb = toRgb(falseColor.at<cv::Vec3b>(r, c));
                }
            }
            out.colors.push_back(rgb);
        }
    }
    mesh->notifyCountsChanged();
    vector->meshes.push_back(mesh);
    return vector;
}

void MeshGeneratorBlock::run()
{
    setStopRequested(false);
    while (!stopRequested()) {
        // The wait is bounded so that the loop looks at the stop flag again even when no frame
        // comes.
        const ntk::Event event = waitForNewEvent(kEventWaitMsecs);
        if (event.isNull())
            continue;
        const auto frames = ntk::dynamicPtrCast<FrameVector>(event.data);
        if (!frames || frames->frames.empty())
            continue;
        if (frames->frames.size() > 1) {
            ntk_log_warning("More than one camera not supported in mesh generator.");
            continue;
        }
        if (!frames->frames.front())
            continue;
        cv::Mat falseColor;
        const ntk::Ptr<MeshVector> preview = buildPreview(*frames->frames.front(), falseColor);
        if (!preview)
            continue;
        ntk::hub::setImage(kPreviewImage, falseColor);
        broadcastEvent(preview);
        tick();
    }
}

} // namespace marv
