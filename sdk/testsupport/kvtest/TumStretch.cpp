#include "kvtest/TumStretch.h"

#include "frames/codecs/ImageFiles.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// "timestamp file" lines of rgb.txt or depth.txt, in time order; false when the file cannot be read.
bool readFileList(const std::string& path, std::vector<std::pair<double, std::string>>& files)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        double time;
        std::string file;
        if (fields >> time >> file && std::isfinite(time))
            files.emplace_back(time, file);
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const std::pair<double, std::string>& a, const std::pair<double, std::string>& b) {
                         return a.first < b.first;
                     });
    return true;
}

} // namespace

bool TumStretch::open(const std::string& directory, std::string* error)
{
    m_directory = directory;
    m_frames.clear();
    m_truth.clear();
    m_accelerometer.clear();
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        m_frames.clear();
        return false;
    };
    std::ifstream associations(directory + "/associations.txt");
    std::string list = directory + "/associations.txt";
    if (associations) {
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
    } else {
        // The benchmark's own layout, paired as its association tool pairs it: of all colour and
        // depth frames within kAssociationWindow of each other, the closest pairs first, each
        // frame in one pair at most.
        std::vector<std::pair<double, std::string>> colours, depths;
        if (!readFileList(directory + "/rgb.txt", colours) || !readFileList(directory + "/depth.txt", depths))
            return fail("cannot read " + directory + "/associations.txt, nor " + directory + "/rgb.txt and " +
                        directory + "/depth.txt");
        list = directory + "/rgb.txt and depth.txt";
        struct Candidate {
            double gap;
            size_t colour, depth;
        };
        std::vector<Candidate> candidates;
        size_t from = 0;
        for (size_t c = 0; c < colours.size(); ++c) {
            while (from < depths.size() && depths[from].first < colours[c].first - kAssociationWindow)
                ++from;
            for (size_t d = from; d < depths.size() && depths[d].first <= colours[c].first + kAssociationWindow; ++d)
                candidates.push_back({std::fabs(depths[d].first - colours[c].first), c, d});
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.gap < b.gap; });
        std::vector<size_t> depthOf(colours.size(), depths.size());
        std::vector<bool> taken(depths.size(), false);
        for (const Candidate& candidate : candidates)
            if (depthOf[candidate.colour] == depths.size() && !taken[candidate.depth]) {
                depthOf[candidate.colour] = candidate.depth;
                taken[candidate.depth] = true;
            }
        for (size_t c = 0; c < colours.size(); ++c) {
            if (depthOf[c] == depths.size())
                continue;
            TumFrameFiles f;
            f.colourTime = colours[c].first;
            f.colourPath = directory + "/" + colours[c].second;
            f.depthTime = depths[depthOf[c]].first;
            f.depthPath = directory + "/" + depths[depthOf[c]].second;
            m_frames.push_back(f);
        }
    }
    if (m_frames.empty())
        return fail("no frame pairs in " + list);
    readTrajectoryTextFile(m_truth, TrajectoryFormat::QuaternionSpace, directory + "/groundtruth.txt");
    const std::string accelerometer = directory + "/accelerometer.txt";
    std::string why;
    if (std::ifstream(accelerometer) && !readAccelerometerLog(accelerometer, m_accelerometer, &why))
        return fail(why);
    std::sort(m_truth.begin(), m_truth.end(),
              [](const StampedPose& a, const StampedPose& b) { return a.timestamp < b.timestamp; });
    return true;
}

bool TumStretch::readAccelerometerLog(const std::string& path, std::vector<AccelerometerSample>& samples,
                                      std::string* error)
{
    samples.clear();
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        samples.clear();
        return false;
    };
    // Opened without waiting for a writer (a FIFO would block the open), then taken only when
    // it is a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(path + ": cannot be opened: " + std::strerror(errno));
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const bool folder = S_ISDIR(status.st_mode);
        ::close(fd);
        return fail(path + (folder ? ": is a folder, not an accelerometer log" : ": is not a regular file"));
    }
    FILE* file = ::fdopen(fd, "r");
    if (!file) {
        ::close(fd);
        return fail(path + ": cannot be read: " + std::strerror(errno));
    }
    std::string line;
    size_t number = 0;
    bool ended = false;
    while (!ended) {
        line.clear();
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
            if (line.size() >= kMaxAccelerometerLine) {
                std::fclose(file);
                return fail(path + ":" + std::to_string(number + 1) + ": a line longer than " +
                            std::to_string(kMaxAccelerometerLine) + " bytes");
            }
            line.push_back(char(c));
        }
        ended = c == EOF;
        if (ended && line.empty())
            break;
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream fields(line);
        AccelerometerSample sample;
        std::string rest;
        if (!(fields >> sample.time >> sample.value[0] >> sample.value[1] >> sample.value[2]) || (fields >> rest) ||
            !std::isfinite(sample.time) || !std::isfinite(sample.value[0]) || !std::isfinite(sample.value[1]) ||
            !std::isfinite(sample.value[2])) {
            std::fclose(file);
            const std::string shown = line.size() > 60 ? line.substr(0, 60) + "..." : line;
            return fail(path + ":" + std::to_string(number) + ": not a reading \"timestamp ax ay az\": \"" + shown +
                        "\"");
        }
        samples.push_back(sample);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError)
        return fail(path + ": cannot be read");
    if (samples.empty())
        return fail(path + ": holds no accelerometer reading");
    std::stable_sort(samples.begin(), samples.end(),
                     [](const AccelerometerSample& a, const AccelerometerSample& b) { return a.time < b.time; });
    return true;
}

KV::Intrinsics TumStretch::intrinsics()
{
    return KV::Intrinsics(kWidth, kHeight, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

KV::Intrinsics TumStretch::colourCamera()
{
    return KV::Intrinsics(kWidth, kHeight, 517.3f, 516.5f, 318.6f + 0.5f, 255.3f + 0.5f, 0.2624f,
                          -0.9531f, 1.1633f, -0.0054f, 0.0026f);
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

bool TumStretch::loadColour(size_t index, CameraImage& colour) const
{
    CameraImage rgba;
    if (index >= m_frames.size() || !readRgbaImageFile(m_frames[index].colourPath, rgba) ||
        rgba.width != kWidth || rgba.height != kHeight)
        return false;
    colour.allocate(kWidth, kHeight, 3);
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint8_t* in = rgba.pixels.data() + y * rgba.stride;
        uint8_t* out = colour.pixels.data() + y * colour.stride;
        for (int32_t x = 0; x < kWidth; ++x, in += 4, out += 3)
            std::copy(in, in + 3, out);
    }
    colour.metadata.intrinsics = intrinsics();
    return true;
}

bool TumStretch::gravityDirection(double time, BVVector3<float>& down) const
{
    constexpr double kWindow = 0.025; // seconds either side
    const auto first = std::lower_bound(
        m_accelerometer.begin(), m_accelerometer.end(), time - kWindow,
        [](const AccelerometerSample& s, double t) { return s.time < t; });
    double sum[3] = {0, 0, 0};
    int count = 0;
    for (auto it = first; it != m_accelerometer.end() && it->time <= time + kWindow; ++it, ++count)
        for (int k = 0; k < 3; ++k)
            sum[k] += it->value[k];
    const double norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (count == 0 || !(norm > 0))
        return false;
    down = {float(sum[0] / norm), float(sum[1] / norm), float(-sum[2] / norm)};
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

ImuEventValues TumStretch::deviceReading(const AccelerometerSample& sample)
{
    constexpr double kStandardGravity = 9.80665; // m/s² a g
    ImuEventValues v;
    v.x = -double(sample.value[1]) / kStandardGravity;
    v.y = -double(sample.value[0]) / kStandardGravity;
    v.z = double(sample.value[2]) / kStandardGravity;
    v.deviceCode = 0;
    v.setTimestamp(sample.time, NAN);
    return v;
}

bool TumStretch::accelerometerAt(double time, float reading[3]) const
{
    constexpr double kMaxGap = 0.1; // seconds
    const auto after = std::lower_bound(m_accelerometer.begin(), m_accelerometer.end(), time,
                                        [](const AccelerometerSample& s, double t) { return s.time < t; });
    const AccelerometerSample* nearest = nullptr;
    if (after != m_accelerometer.end())
        nearest = &*after;
    if (after != m_accelerometer.begin() && (!nearest || time - (after - 1)->time < nearest->time - time))
        nearest = &*(after - 1);
    if (!nearest || std::fabs(nearest->time - time) > kMaxGap)
        return false;
    std::copy(nearest->value, nearest->value + 3, reading);
    return true;
}

bool TumStretch::gravityInCameraAt(double time, float gravity[3]) const
{
    float a[3];
    if (!accelerometerAt(time, a))
        return false;
    const float norm = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (!(norm > 0.0f))
        return false;
    gravity[0] = a[0] / norm;
    gravity[1] = a[1] / norm;
    gravity[2] = -a[2] / norm;
    return true;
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
