#include "kvtest/TumStretch.h"

#include "frames/codecs/ImageFiles.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#ifndef MARAVEL_SHARED_DATA
#define MARAVEL_SHARED_DATA ""
#endif

namespace kvtest {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr double kLumaR = 0.299, kLumaG = 0.587, kLumaB = 0.114;
const char* const kSequenceFolder = "/rgbd_dataset_freiburg1_rpy";

Eigen::Quaterniond quaternionOf(const Pose3f& pose)
{
    float values[7];
    pose.toTranslationAndQuaternion(values);
    return Eigen::Quaterniond(values[6], values[3], values[4], values[5]);
}

} // namespace

std::string TumStretch::slowStretchPath()
{
    return std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy" + kSequenceFolder;
}

std::string TumStretch::fastStretchPath()
{
    return std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy_fast" + kSequenceFolder;
}

bool TumStretch::open(const std::string& directory, std::string* error)
{
    m_directory = directory;
    m_frames.clear();
    m_truth.clear();
    std::ifstream associations(directory + "/associations.txt");
    if (!associations) {
        if (error)
            *error = "cannot read " + directory + "/associations.txt";
        return false;
    }
    std::string line;
    while (std::getline(associations, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        TumFrameFiles f;
        std::string colour, depth;
        if (!(fields >> f.colourTime >> colour >> f.depthTime >> depth))
            continue;
        f.colourPath = directory + "/" + colour;
        f.depthPath = directory + "/" + depth;
        m_frames.push_back(f);
    }
    if (m_frames.empty()) {
        if (error)
            *error = "no frame pairs in " + directory + "/associations.txt";
        return false;
    }
    readTrajectoryTextFile(m_truth, TrajectoryFormat::QuaternionSpace, directory + "/groundtruth.txt");
    std::sort(m_truth.begin(), m_truth.end(),
              [](const StampedPose& a, const StampedPose& b) { return a.timestamp < b.timestamp; });
    return true;
}

KV::Intrinsics TumStretch::intrinsics()
{
    return KV::Intrinsics(kWidth, kHeight, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

bool TumStretch::loadDepth(size_t index, DepthImage& depth) const
{
    PixelImage raw;
    if (index >= m_frames.size() || !readGray16ImageFile(m_frames[index].depthPath, raw) ||
        raw.width != kWidth || raw.height != kHeight)
        return false;
    depth.allocate(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint16_t* in = reinterpret_cast<const uint16_t*>(raw.pixels.data() + y * raw.stride);
        float* out = depth.row(y);
        for (int32_t x = 0; x < kWidth; ++x)
            out[x] = in[x] ? float(in[x]) * kMillimetresPerUnit : kNaN;
    }
    DepthImageMetadata metadata;
    metadata.intrinsics = intrinsics();
    metadata.recordedIntrinsics = metadata.intrinsics;
    metadata.timestamp = metadata.recordedTimestamp = m_frames[index].depthTime;
    metadata.shiftModel = kinectShiftModel();
    metadata.pixelSizeFactor = kKinectPixelSizeFactor;
    metadata.depthOffset = 0.0f;
    metadata.depthSource = kDepthSourcePlain;
    depth.setConversion(metadata, metadata.shiftModel, kKinectPixelSizeFactor, 0.0f, nullptr);
    return true;
}

bool TumStretch::loadIntensity(size_t index, CameraImage& intensity) const
{
    CameraImage rgba;
    if (index >= m_frames.size() || !readRgbaImageFile(m_frames[index].colourPath, rgba) ||
        rgba.width != kWidth || rgba.height != kHeight)
        return false;
    intensity.allocate8bit(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint8_t* in = rgba.pixels.data() + y * rgba.stride;
        uint8_t* out = intensity.pixels.data() + y * intensity.stride;
        for (int32_t x = 0; x < kWidth; ++x, in += 4)
            out[x] = uint8_t(std::lround(kLumaR * in[0] + kLumaG * in[1] + kLumaB * in[2]));
    }
    intensity.metadata.intrinsics = intrinsics();
    return true;
}

bool TumStretch::groundTruthPose(double time, Pose3f& pose) const
{
    if (m_truth.empty() || time < m_truth.front().timestamp || time > m_truth.back().timestamp)
        return false;
    const auto after = std::lower_bound(
        m_truth.begin(), m_truth.end(), time,
        [](const StampedPose& s, double t) { return s.timestamp < t; });
    if (after->timestamp == time || after == m_truth.begin()) {
        pose = after->pose;
        return !pose.hasNaN();
    }
    const StampedPose& a = *(after - 1);
    const StampedPose& b = *after;
    const double s = (time - a.timestamp) / (b.timestamp - a.timestamp);
    const Eigen::Quaterniond q = quaternionOf(a.pose).slerp(s, quaternionOf(b.pose));
    const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
    pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            pose.r(k, c) = float(r(k, c));
    for (int k = 0; k < 3; ++k)
        pose.m[9 + k] = float((1 - s) * a.pose.m[9 + k] + s * b.pose.m[9 + k]);
    return !pose.hasNaN();
}

bool TumStretch::loadTrackingFrame(size_t index, DepthFrameData& depth,
                                   CameraImage& intensity) const
{
    if (!loadDepth(index, depth.millimeterImage) || !loadIntensity(index, intensity))
        return false;
    const TumFrameFiles& files = frame(index);
    const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
    DepthImageMetadata& metadata = depth.millimeterImage.metadata;
    metadata.timestamp = metadata.recordedTimestamp = files.depthTime;
    metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
    metadata.recordedIntrinsics = intrinsics();
    metadata.depthSource = kDepthSourceShiftRecorded;
    metadata.setReference(0, identity, true);
    depth.metadata = metadata;
    intensity.metadata.intrinsics = intrinsics();
    intensity.metadata.timestamp = files.colourTime;
    intensity.metadata.cameraKind = 0;
    return true;
}

} // namespace kvtest
