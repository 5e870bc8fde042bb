/*
 * Turns a recorded folder into frames with poses in the toolkit's axes. Opening reads the ground
 * truth first, then the association list, so that each frame's pose can be interpolated as its
 * line is parsed. Images stay on disk: the load methods decode them anew on each call, using the
 * paths kept in the frame list. An index therefore refers to a parsed association line, and is
 * valid only after a successful open.
 */
#include "TumSequence.h"

#include <testsupport/SyntheticSensor.h>

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace testsupport {

namespace {

// Lines that are neither empty nor comments.
std::vector<std::string> dataLines(const QString& path)
{
    std::vector<std::string> lines;
    QFile file(path);
    // A file that cannot be opened looks the same as one without data: harmless for the ground
    // truth, while for the associations it makes open() fail.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty() && !line.startsWith('#'))
            lines.push_back(line.toStdString());
    }
    return lines;
}

} // namespace

QString TumSequence::sharedExcerptPath()
{
    return QString::fromUtf8(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
}

QString TumSequence::fastExcerptPath()
{
    return QString::fromUtf8(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy_fast/rgbd_dataset_freiburg1_rpy";
}

CameraIntrinsics TumSequence::intrinsics()
{
    return CameraIntrinsics::vga();
}

bool TumSequence::open(const QString& directory, std::string* error)
{
    m_directory = directory;
    m_frames.clear();
    m_groundTruth.clear();
    for (const std::string& line : dataLines(directory + "/groundtruth.txt")) {
        std::istringstream in(line);
        Sample s;
        // A line with fewer than eight readable numbers is dropped.
        if (in >> s.time >> s.t[0] >> s.t[1] >> s.t[2] >> s.q[0] >> s.q[1] >> s.q[2] >> s.q[3])
            m_groundTruth.push_back(s);
    }
    // groundTruthPose() takes the range from the first and last sample and searches by bisection,
    // so the samples must be in time order.
    std::sort(m_groundTruth.begin(), m_groundTruth.end(),
              [](const Sample& a, const Sample& b) { return a.time < b.time; });

    for (const std::string& line : dataLines(directory + "/associations.txt")) {
        std::istringstream in(line);
        TumFrame f;
        std::string rgb, depth;
        if (!(in >> f.rgbTimestamp >> rgb >> f.depthTimestamp >> depth))
            continue;
        f.rgbPath = directory + "/" + QString::fromStdString(rgb);
        f.depthPath = directory + "/" + QString::fromStdString(depth);
        // Needs m_groundTruth loaded and sorted by now; outside its time range the frame is kept,
        // without a pose.
        f.hasGroundTruth = groundTruthPose(f.rgbTimestamp, f.pose);
        m_frames.push_back(f);
    }
    if (m_frames.empty()) {
        if (error)
            *error = "no frames in " + (directory + "/associations.txt").toStdString();
        return false;
    }
    return true;
}

bool TumSequence::groundTruthPose(double timestamp, ntk::Pose3D& pose) const
{
    // Poses are never extrapolated; both end times themselves are accepted.
    if (m_groundTruth.empty() || timestamp < m_groundTruth.front().time
        || timestamp > m_groundTruth.back().time)
        return false;
    // Finds the first sample at or after the timestamp. With samples at 1.0 and 2.0 s, a timestamp
    // of 1.25 gives prev = 1.0, next = 2.0 and a = 0.25.
    auto next = std::lower_bound(m_groundTruth.begin(), m_groundTruth.end(), timestamp,
                                 [](const Sample& s, double t) { return s.time < t; });
    auto prev = next == m_groundTruth.begin() ? next : next - 1;
    if (next == m_groundTruth.end())
        next = prev;
    const double span = next->time - prev->time;
    // The span is zero when the timestamp hits the first sample, where prev and next coincide, or
    // when two samples share a time; the guard avoids dividing by zero.
    const double a = span > 0 ? (timestamp - prev->time) / span : 0.0;
    const Eigen::Vector3d t0(prev->t[0], prev->t[1], prev->t[2]);
    const Eigen::Vector3d t1(next->t[0], next->t[1], next->t[2]);
    // Eigen's constructor takes w first, whereas the samples store it last.
    const Eigen::Quaterniond q0(prev->q[3], prev->q[0], prev->q[1], prev->q[2]);
    const Eigen::Quaterniond q1(next->q[3], next->q[0], next->q[1], next->q[2]);
    const Eigen::Quaterniond q = q0.normalized().slerp(a, q1.normalized());
    const Eigen::Vector3d t = (1 - a) * t0 + a * t1;

    // Camera-to-world in OpenCV axes (y down, z forward) -> world-to-camera in ours (y up, z back).
    const Eigen::Matrix3d flip = Eigen::Vector3d(1, -1, -1).asDiagonal();
    // The transpose inverts camera-to-world; multiplying by flip on the left then changes the
    // camera axes alone and leaves the world axes as recorded.
    const Eigen::Matrix3d rotation = flip * q.toRotationMatrix().transpose();
    // t is the camera centre in the world, so this translation maps it to the camera's origin.
    const Eigen::Vector3d translation = -rotation * t;
    Eigen::Isometry3d worldToCamera = Eigen::Isometry3d::Identity();
    worldToCamera.linear() = rotation;
    worldToCamera.translation() = translation;
    pose = SyntheticCamera(intrinsics(), worldToCamera).toPose();
    return true;
}

ntk::BoundingBox TumSequence::deskBox()
{
    ntk::BoundingBox box;
    box.box = ntk::Box3f(-1.5f, -1.5f, -3.2f, 3.0f, 3.0f, 3.0f);
    return box;
}

ntk::Ptr<ntk::RGBDCalibration> TumSequence::makeCalibration()
{
    SyntheticSensor sensor;
    sensor.depthIntrinsics = intrinsics();
    sensor.colorIntrinsics = intrinsics();
    sensor.depthUnitInMeters = kDepthUnitInMeters;
    return sensor.makeCalibration();
}

ntk::RGBDImage TumSequence::loadFrame(size_t index, const ntk::Ptr<ntk::RGBDCalibration>& calibration) const
{
    ntk::RGBDImage image;
    image.rawDepth16bitsRef() = loadDepth16(index);
    image.rawRgbRef() = loadColor(index);
    ntk::RGBDImageInfo& info = image.infoRef();
    info.calibration = calibration;
    info.serial = "tum_fr1";
    info.grabberType = "openni2";
    // Counting from frame 0 keeps the value small enough for an int, which milliseconds since the
    // epoch would overflow. A frame 0.0333 s after the first gets 33.
    info.timestamp = int(std::lround((frame(index).rgbTimestamp - frame(0).rgbTimestamp) * 1000.0));
    if (frame(index).hasGroundTruth)
        info.estimatedPose = frame(index).pose;
    return image;
}

void TumSequence::writeFrameDirectory(size_t index, const QString& dir,
                                      const ntk::Ptr<ntk::RGBDCalibration>& calibration,
                                      FrameDirectoryLayout layout) const
{
    // Overrides the caller's choice, so a pose is written exactly when one is known.
    layout.pose = frame(index).hasGroundTruth;
    // The qualifier selects the free function, which this method's own name would otherwise hide.
    testsupport::writeFrameDirectory(loadFrame(index, calibration), dir, layout);
}

cv::Mat TumSequence::loadDepth16(size_t index) const
{
    const cv::Mat depth = cv::imread(frame(index).depthPath.toStdString(), cv::IMREAD_UNCHANGED);
    // An unreadable file yields an empty matrix of another type, so it takes the same path as an
    // image of the wrong depth.
    return depth.type() == CV_16UC1 ? depth : cv::Mat();
}

cv::Mat TumSequence::loadDepthMeters(size_t index) const
{
    cv::Mat meters;
    const cv::Mat raw = loadDepth16(index);
    // A raw value of 5000 becomes 1.0 m, and 0 stays 0, still meaning no measurement. Without a
    // raw image the result stays empty.
    if (!raw.empty())
        raw.convertTo(meters, CV_32F, kDepthUnitInMeters);
    return meters;
}

cv::Mat TumSequence::loadColor(size_t index) const
{
    return cv::imread(frame(index).rgbPath.toStdString(), cv::IMREAD_COLOR);
}

} // namespace testsupport
