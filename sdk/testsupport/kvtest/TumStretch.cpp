/*
 * Reads a recorded RGB-D sequence from a folder and hands out its frames, ground-truth poses and
 * accelerometer readings. open() comes first: it pairs colour and depth files by time and keeps
 * paths, poses and readings in memory, while pixels are read from disk at each load call. The
 * frame lists and the accelerometer log share one line reader and the images one size check, so
 * that refusals name the file and the place. The pose and gravity queries search by time and rely
 * on the sorted order that open() leaves behind.
 */
#include "kvtest/TumStretch.h"

#include "frames/codecs/ImageCodec.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // The pose writes its translation first and then the quaternion as x, y, z, w; Eigen's
    // constructor wants w first, hence index 6 before 3, 4 and 5.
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

// An input file opened for reading only when it is a regular file: opened without waiting for a
// writer (a FIFO would block the open), then checked before anything is read from it. The file
// descriptor, or -1 with `why` set ("is missing", "is a folder", ...); `size` is its length.
int openRegularFile(const std::string& path, const char* what, uint64_t& size, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? std::string("is missing") : std::string("cannot be opened: ") + std::strerror(errno);
        return -1;
    }
    struct stat status;
    // The check is made on the open descriptor and not on the path, so it holds for the very file
    // that is read afterwards even if the name is replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = S_ISDIR(status.st_mode)                            ? std::string("is a folder, not ") + what
              : S_ISFIFO(status.st_mode)                         ? "is not a regular file (a pipe)"
              : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "is not a regular file (a device)"
                                                                 : "is not a regular file";
        ::close(fd);
        return -1;
    }
    size = uint64_t(status.st_size);
    return fd;
}

// Whether a folder holds an entry of this name (of any kind, a broken link too).
bool present(const std::string& path)
{
    // lstat does not follow links, so a broken associations.txt link still counts as present and
    // makes open() report it, where stat would send it on to the rgb.txt layout.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// A time as the messages give it: six decimals, or exponent form for a time no clock gives.
std::string timeText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), std::fabs(seconds) < 1e12 ? "%.6f" : "%.6g", seconds);
    return text;
}

// A line as the messages quote it, cut after 60 characters.
std::string quoted(const std::string& line)
{
    return "\"" + (line.size() > 60 ? line.substr(0, 60) + "..." : line) + "\"";
}

// Reads a text file of lines, passing every one that is not blank or a '#' comment to
// `take(number, line, why)`. False, with `error` naming the file (and the line), when the file is
// refused (openRegularFile), cannot be read, holds a line longer than `maxLine`, or take refuses a
// line (setting why).
template <typename Take>
bool readLines(const std::string& path, const char* what, size_t maxLine, Take take, std::string& error)
{
    uint64_t size = 0;
    std::string why;
    const int fd = openRegularFile(path, what, size, why);
    if (fd < 0) {
        error = path + ": " + why;
        return false;
    }
    FILE* file = ::fdopen(fd, "r");
    if (!file) {
        ::close(fd);
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string line;
    size_t number = 0;
    for (bool ended = false; !ended;) {
        line.clear();
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
            // The limit is tested before the byte is added, so a line of exactly maxLine bytes
            // passes and memory stays bounded for a file with no newline. The line is not counted
            // yet, hence number + 1 in the message.
            if (line.size() >= maxLine) {
                std::fclose(file);
                error = path + ":" + std::to_string(number + 1) + ": a line longer than " + std::to_string(maxLine) +
                        " bytes";
                return false;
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
        if (!take(number, line, why)) {
            std::fclose(file);
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
    }
    // fgetc returns EOF both at the end and on a failed read; the stream has to be asked which it
    // was before fclose ends it.
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        error = path + ": cannot be read";
        return false;
    }
    return true;
}

// A frame time of a list: a finite number of seconds, not negative, written whole as the field.
bool parseTime(const std::string& field, double& time)
{
    char* end = nullptr;
    time = std::strtod(field.c_str(), &end);
    // strtod must have consumed the whole field, so "1.5x" is refused. An empty field would pass
    // that test with end at its start, which is why it is tested apart, and strtod also accepts
    // "nan" and "inf", which isfinite rejects.
    return end == field.c_str() + field.size() && !field.empty() && std::isfinite(time) && time >= 0;
}

// The fields of a line, split at blanks.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// Checks that a list's time comes after the one of the line before (`last`, negative before the
// first line) and makes it the last.
bool increases(double time, double& last, const char* which, std::string& why)
{
    if (time <= last) {
        why = std::string("its ") + which + "time " + timeText(time) + " does not come after the one before it (" +
              timeText(last) + "): the times must increase";
        return false;
    }
    last = time;
    return true;
}

// One image a list names: its time, its name as written and the line.
struct ListedImage {
    double time;
    std::string name;
    size_t line;
};

// "timestamp file" lines of rgb.txt or depth.txt, their times increasing.
bool readFileList(const std::string& path, std::vector<ListedImage>& files, std::string& error)
{
    double last = -1;
    return readLines(
        path, "a frame list", TumStretch::kMaxListLine,
        [&](size_t number, const std::string& line, std::string& why) {
            const std::vector<std::string> fields = fieldsOf(line);
            double time = 0;
            if (fields.size() != 2 || !parseTime(fields[0], time)) {
                why = "not a line \"timestamp file\": " + quoted(line);
                return false;
            }
            if (!increases(time, last, "", why))
                return false;
            files.push_back({time, fields[1], number});
            return true;
        },
        error);
}

} // namespace

bool TumStretch::open(const std::string& directory, std::string* error)
{
    m_directory = directory;
    m_frames.clear();
    m_truth.clear();
    m_accelerometer.clear();
    // Frames are added while a list is still being read, so a refusal further down, in this or a
    // later file, has to drop what was already taken: after a failed open the stretch is empty.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        m_frames.clear();
        m_truth.clear();
        m_accelerometer.clear();
        return false;
    };
    std::string why;
    const std::string associations = directory + "/associations.txt";
    std::string list = associations;
    // A folder with associations.txt uses its pairs as they stand, without a limit on the gap
    // between the two times; rgb.txt and depth.txt are then not looked at.
    if (present(associations)) {
        double lastColour = -1, lastDepth = -1;
        const bool read = readLines(
            associations, "a frame list", kMaxListLine,
            [&](size_t number, const std::string& line, std::string& lineWhy) {
                const std::vector<std::string> fields = fieldsOf(line);
                TumFrameFiles f;
                if (fields.size() != 4 || !parseTime(fields[0], f.colourTime) || !parseTime(fields[2], f.depthTime)) {
                    lineWhy = "not a line \"colour-time colour-file depth-time depth-file\": " + quoted(line);
                    return false;
                }
                if (!increases(f.colourTime, lastColour, "colour ", lineWhy) ||
                    !increases(f.depthTime, lastDepth, "depth ", lineWhy))
                    return false;
                const std::string place = associations + ":" + std::to_string(number) + ": ";
                f.colourPath = directory + "/" + fields[1];
                f.depthPath = directory + "/" + fields[3];
                f.colourPlace = place + fields[1];
                f.depthPlace = place + fields[3];
                m_frames.push_back(f);
                return true;
            },
            why);
        if (!read)
            return fail(why);
    } else {
        // The benchmark's own layout, paired as its association tool pairs it: of the colour and
        // depth frames within kAssociationWindow of each other, the closest pairs first, each
        // frame in one pair at most. A colour frame's candidates are the depth frames just before
        // and after it (at a camera's rates no other lies that close), so that the candidates stay
        // two a colour frame whatever the times.
        const std::string colourList = directory + "/rgb.txt", depthList = directory + "/depth.txt";
        if (!present(colourList) || !present(depthList))
            return fail("cannot read " + associations + ", nor " + colourList + " and " + depthList);
        std::vector<ListedImage> colours, depths;
        if (!readFileList(colourList, colours, why) || !readFileList(depthList, depths, why))
            return fail(why);
        list = colourList + " and depth.txt";
        struct Candidate {
            double gap;
            size_t colour, depth;
        };
        std::vector<Candidate> candidates;
        size_t after = 0; // the first depth frame after the colour frame
        for (size_t c = 0; c < colours.size(); ++c) {
            // Both lists increase, so after only moves forward over the whole loop. A depth frame
            // at exactly the colour time is stepped over and becomes the one before. With depth at
            // 0.98, 1.01 and 1.04 s and colour at 1.00, after stops at 1 and the frames tried are
            // 0 and 1, with gaps of 0.02 and 0.01.
            while (after < depths.size() && depths[after].time <= colours[c].time)
                ++after;
            for (size_t d = after > 0 ? after - 1 : 0; d <= after && d < depths.size(); ++d) {
                const double gap = std::fabs(depths[d].time - colours[c].time);
                if (gap <= kAssociationWindow)
                    candidates.push_back({gap, c, d});
            }
        }
        // Equal gaps keep the order they were found in, the earlier colour frame first and then
        // the earlier depth frame, so the pairing is repeatable.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.gap < b.gap; });
        std::vector<size_t> depthOf(colours.size(), depths.size());
        std::vector<bool> taken(depths.size(), false);
        // Taking the smallest gaps first can leave a frame without a partner: with colour at 1.00
        // and 1.03 s and one depth frame at 1.02, both within the window, the second colour frame
        // wins with 0.01 and the first is dropped.
        for (const Candidate& candidate : candidates)
            if (depthOf[candidate.colour] == depths.size() && !taken[candidate.depth]) {
                depthOf[candidate.colour] = candidate.depth;
                taken[candidate.depth] = true;
            }
        // Walking the colour frames in list order, not the candidates, keeps m_frames in order of
        // colour time.
        for (size_t c = 0; c < colours.size(); ++c) {
            if (depthOf[c] == depths.size())
                continue;
            const ListedImage& depth = depths[depthOf[c]];
            TumFrameFiles f;
            f.colourTime = colours[c].time;
            f.colourPath = directory + "/" + colours[c].name;
            f.colourPlace = colourList + ":" + std::to_string(colours[c].line) + ": " + colours[c].name;
            f.depthTime = depth.time;
            f.depthPath = directory + "/" + depth.name;
            f.depthPlace = depthList + ":" + std::to_string(depth.line) + ": " + depth.name;
            m_frames.push_back(f);
        }
    }
    if (m_frames.empty())
        return fail("no frame pairs in " + list);
    const std::string truth = directory + "/groundtruth.txt";
    // Ground truth and accelerometer log are optional: a folder without them opens and the queries
    // that need them return false, but a file that is there and cannot be read fails the whole
    // open.
    if (present(truth) && !readTrajectoryTextFile(m_truth, TrajectoryFormat::QuaternionSpace, truth, &why))
        return fail(why);
    const std::string accelerometer = directory + "/accelerometer.txt";
    if (present(accelerometer) && !readAccelerometerLog(accelerometer, m_accelerometer, &why))
        return fail(why);
    // groundTruthPose searches this by halving and takes its first and last entries as the covered
    // range, so it has to be in time order.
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
    std::string why;
    const bool read = readLines(
        path, "an accelerometer log", kMaxAccelerometerLine,
        [&](size_t, const std::string& line, std::string& lineWhy) {
            std::istringstream fields(line);
            AccelerometerSample sample;
            std::string rest;
            // A further field after the three axes makes the line wrong, so the attempt to read
            // rest has to fail for the reading to be accepted.
            if (!(fields >> sample.time >> sample.value[0] >> sample.value[1] >> sample.value[2]) ||
                (fields >> rest) || !std::isfinite(sample.time) || !std::isfinite(sample.value[0]) ||
                !std::isfinite(sample.value[1]) || !std::isfinite(sample.value[2])) {
                lineWhy = "not a reading \"timestamp ax ay az\": " + quoted(line);
                return false;
            }
            samples.push_back(sample);
            return true;
        },
        why);
    if (!read)
        return fail(why);
    if (samples.empty())
        return fail(path + ": holds no accelerometer reading");
    // Unlike the frame lists, the log may have its times out of order or repeated; sorting lets
    // the lookups use lower_bound, and readings with the same time stay in file order.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const AccelerometerSample& a, const AccelerometerSample& b) { return a.time < b.time; });
    return true;
}

// The camera that the loaders here attach to their images, colour ones included: principal point
// at the centre of the 640 × 480 frame and the trailing coefficients at zero.
KV::Intrinsics TumStretch::intrinsics()
{
    return KV::Intrinsics(kWidth, kHeight, 525.0f, 525.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

// The half pixel moves the principal point from a count with pixel centres at whole numbers to one
// where pixel u has its centre at u + 0.5, so 318.6 becomes 319.1. The loaders here do not attach
// this camera to an image.
KV::Intrinsics TumStretch::colourCamera()
{
    return KV::Intrinsics(kWidth, kHeight, 517.3f, 516.5f, 318.6f + 0.5f, 255.3f + 0.5f, 0.2624f,
                          -0.9531f, 1.1633f, -0.0054f, 0.0026f);
}

namespace {

// Bytes enough for an image's header (a PNG's is in its first 33, a JPEG's after its markers).
constexpr uint64_t kImageHeaderBytes = uint64_t(64) << 10;

// Up to `most` bytes of an image file that is a regular file of at most kMaxImageFileBytes; false
// with `why` set otherwise. `size` is the file's length.
bool readImageBytes(const std::string& path, uint64_t most, std::vector<uint8_t>& bytes, uint64_t& size,
                    std::string& why)
{
    const int fd = openRegularFile(path, "an image", size, why);
    if (fd < 0)
        return false;
    if (size > TumStretch::kMaxImageFileBytes) {
        ::close(fd);
        why = "is " + std::to_string(size) + " bytes, more than the " +
              std::to_string(TumStretch::kMaxImageFileBytes >> 20) + " MiB an image file may hold";
        return false;
    }
    bytes.resize(size_t(std::min(size, most)));
    size_t got = 0;
    // read may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
    // until the buffer is full; a result of 0 means the file shrank after its length was taken.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = n < 0 ? std::string("cannot be read: ") + std::strerror(errno) : "is cut short while it is read";
            ::close(fd);
            return false;
        }
        got += size_t(n);
    }
    ::close(fd);
    return true;
}

// The image a frame names (its place in the lists, its path) read whole when `whole`, else as far
// as its header, with the size its header declares checked against width × height; false with
// `why` ("<place>: ...") set when the file is refused, is no image or has another size.
bool readCheckedImage(const std::string& place, const std::string& path, bool whole, int32_t width, int32_t height,
                      const char* expected, std::vector<uint8_t>& bytes, std::string& why)
{
    // why has to come in empty: an empty text is how a file that was read but has no recognisable
    // header is told from one that could not be read.
    uint64_t size = 0;
    int32_t w = 0, h = 0;
    bool sized = readImageBytes(path, whole ? TumStretch::kMaxImageFileBytes : kImageHeaderBytes, bytes, size, why);
    if (sized && !readImageSize(bytes.data(), bytes.size(), w, h)) {
        // A header further in than the first bytes (a JPEG's markers): the whole file.
        sized = bytes.size() < size && readImageBytes(path, TumStretch::kMaxImageFileBytes, bytes, size, why) &&
                readImageSize(bytes.data(), bytes.size(), w, h);
        if (!sized && why.empty())
            why = "is no PNG, JPEG or BMP image";
    }
    if (sized && (w != width || h != height)) {
        why = "is a " + std::to_string(w) + " x " + std::to_string(h) + " image, not " + expected + " " +
              std::to_string(width) + " x " + std::to_string(height);
        sized = false;
    }
    if (!sized)
        why = place + ": " + why;
    return sized;
}

const char* const kColourExpected = "the camera's";
const char* const kDepthExpected = "its colour image's";

} // namespace

// Reads only as much as the headers need, so a file with a good header and damaged pixels passes
// here and fails in its load call. An index out of range throws from at(), where the load calls
// return false.
bool TumStretch::checkImages(size_t index, std::string* why) const
{
    std::string said;
    std::vector<uint8_t> header;
    const TumFrameFiles& f = m_frames.at(index);
    const bool fit = readCheckedImage(f.colourPlace, f.colourPath, false, kWidth, kHeight, kColourExpected, header, said) &&
                     readCheckedImage(f.depthPlace, f.depthPath, false, kWidth, kHeight, kDepthExpected, header, said);
    if (!fit && why)
        *why = said;
    return fit;
}

bool TumStretch::loadDepth(size_t index, DepthImage& depth, std::string* why) const
{
    std::string said;
    std::vector<uint8_t> bytes;
    ByteBuffer samples;
    int32_t width = 0, height = 0;
    if (index >= m_frames.size())
        return false;
    const TumFrameFiles& f = m_frames[index];
    // The size is checked again on the decoded result because the loop below relies on 640 × 480
    // samples of 2 bytes, 614,400 bytes together. If the file passed readCheckedImage, said is
    // still empty and the message blames the decoding.
    if (!readCheckedImage(f.depthPlace, f.depthPath, true, kWidth, kHeight, kDepthExpected, bytes, said) ||
        !decodeGray16Png(bytes.data(), bytes.size(), width, height, samples) || width != kWidth ||
        height != kHeight || samples.size() < uint64_t(kWidth) * kHeight * 2) {
        if (why)
            *why = said.empty() ? f.depthPlace + ": does not decode as a 16-bit depth PNG" : said;
        return false;
    }
    depth.allocate(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint16_t* in = reinterpret_cast<const uint16_t*>(samples.data()) + size_t(y) * kWidth;
        float* out = depth.row(y);
        // A sample of 0 means no measurement and becomes NaN, which fails tests such as depth > 0,
        // so it cannot be taken for a distance of zero.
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

namespace {

// A frame's colour image decoded as RGBA pixels (red first), packed rows of 640.
bool decodeColour(const TumFrameFiles& f, ByteBuffer& rgba, std::string* why)
{
    std::string said;
    std::vector<uint8_t> bytes;
    int32_t width = 0, height = 0;
    if (!readCheckedImage(f.colourPlace, f.colourPath, true, kWidth, kHeight, kColourExpected, bytes, said) ||
        !decodeImage(kImagePng, bytes.data(), bytes.size(), kPixelRgba8, width, height, rgba, 0) ||
        width != kWidth || height != kHeight || rgba.size() < uint64_t(kWidth) * kHeight * 4) {
        if (why)
            *why = said.empty() ? f.colourPlace + ": does not decode as a colour image" : said;
        return false;
    }
    return true;
}

} // namespace

bool TumStretch::loadIntensity(size_t index, CameraImage& intensity, std::string* why) const
{
    ByteBuffer rgba;
    if (index >= m_frames.size() || !decodeColour(m_frames[index], rgba, why))
        return false;
    intensity.allocate8bit(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
        // Input rows are packed while output rows are a stride apart, so the start of each row is
        // computed anew; one pointer running through the image would drift if the stride is wider
        // than 640.
        const uint8_t* in = rgba.data() + size_t(y) * kWidth * 4;
        uint8_t* out = intensity.pixels.data() + y * intensity.stride;
        // A pixel of (100, 150, 50) gives 29.9 + 88.05 + 5.7 = 123.65, stored as 124.
        for (int32_t x = 0; x < kWidth; ++x, in += 4)
            out[x] = uint8_t(std::lround(kLumaR * in[0] + kLumaG * in[1] + kLumaB * in[2]));
    }
    intensity.metadata.intrinsics = intrinsics();
    return true;
}

bool TumStretch::loadColour(size_t index, CameraImage& colour, std::string* why) const
{
    ByteBuffer rgba;
    if (index >= m_frames.size() || !decodeColour(m_frames[index], rgba, why))
        return false;
    colour.allocate(kWidth, kHeight, 3);
    for (int32_t y = 0; y < kHeight; ++y) {
        const uint8_t* in = rgba.data() + size_t(y) * kWidth * 4;
        uint8_t* out = colour.pixels.data() + y * colour.stride;
        for (int32_t x = 0; x < kWidth; ++x, in += 4, out += 3)
            std::copy(in, in + 3, out);
    }
    colour.metadata.intrinsics = intrinsics();
    return true;
}

// Averages the readings within 25 ms of the time, both ends included, which damps noise that
// gravityInCameraAt, with its single nearest reading, keeps. False when no reading lies in the
// window.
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
    // The sum is divided by its own length and not by the count, as only the direction is wanted.
    // Readings that cancel to zero have no direction and are refused.
    const double norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (count == 0 || !(norm > 0))
        return false;
    // z changes sign here as in gravityInCameraAt, so the two give directions in the same axes.
    down = {float(sum[0] / norm), float(sum[1] / norm), float(-sum[2] / norm)};
    return true;
}

// Does not extrapolate, but bridges a gap between two stamps however long it is. pose may have
// been written when the result is false, because the NaN test comes last.
bool TumStretch::groundTruthPose(double time, Pose3f& pose) const
{
    if (m_truth.empty() || time < m_truth.front().timestamp || time > m_truth.back().timestamp)
        return false;
    const auto after = std::lower_bound(
        m_truth.begin(), m_truth.end(), time,
        [](const StampedPose& s, double t) { return s.timestamp < t; });
    // The range test above means there is an entry at or after the time, so after can be
    // dereferenced; when it is the first one there is no earlier pose to blend with.
    if (after->timestamp == time || after == m_truth.begin()) {
        pose = after->pose;
        return !pose.hasNaN();
    }
    const StampedPose& a = *(after - 1);
    const StampedPose& b = *after;
    // Here a lies strictly before the time and b strictly after, so the divisor is positive even
    // when the file repeats a stamp. Between 10.00 and 10.04 s, a time of 10.01 gives s = 0.25,
    // and the translation is 0.75 of a plus 0.25 of b.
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

// Converts a log reading in m/s² to multiples of standard gravity and changes axes: device x is
// minus log y, device y is minus log x, and z stays. A log reading of (0, -9.80665, 0) becomes (1,
// 0, 0).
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

// Picks the nearest reading, without blending. lower_bound gives the first at or after the time,
// and the one before it wins only if strictly nearer, so a tie goes to the later. A nearest
// reading more than 0.1 s away is refused and the output is left as it was.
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
    // Loading comes first because loadDepth sets the depth image's metadata, which the lines below
    // then adjust. depth may be filled already when the intensity fails and the result is false.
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
    // metadata refers to the image's own metadata, so this copy has to come after the last change
    // for the frame and its image to agree.
    depth.metadata = metadata;
    intensity.metadata.intrinsics = intrinsics();
    intensity.metadata.timestamp = files.colourTime;
    intensity.metadata.cameraKind = 0;
    return true;
}

} // namespace kvtest
