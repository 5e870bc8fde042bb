/*
 * Turns a recorded RGB-D folder into camera frames with optional ground truth, and gives
 * command-line tools their output handling. TumFolderFrames::open() validates the recording and
 * builds a table that maps each output pixel to its place in the recorded images; frame() then
 * only loads two images and looks pixels up in that table. Output goes through StagedFile in the
 * order open(), close(), putInPlace(), so a regular target is replaced only after everything was
 * written. The remaining functions convert accelerometer axes, write poses and report skipped
 * frames or usage errors.
 */
#include "TumFolderFrames.h"

#include "base/StagedFiles.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace kvtools {

namespace {

// m/s² in one g.
constexpr float kStandardGravity = 9.80665f;
// Frames left out that are named one by one.
constexpr size_t kNamedLeftOutFrames = 3;

} // namespace

// An existing entry wins over the short names, so a real folder called "slow" stays reachable.
// lstat does not follow links, so even a dangling link counts as existing and is returned
// unchanged.
std::string tumFolderPath(const std::string& folder)
{
    struct stat entry;
    if (::lstat(folder.c_str(), &entry) == 0)
        return folder;
    if (folder == "slow")
        return kvtest::TumStretch::slowStretchPath();
    if (folder == "fast")
        return kvtest::TumStretch::fastStretchPath();
    return folder;
}

bool TumFolderFrames::open(const std::string& folder, bool undistorted, std::string& error)
{
    if (!m_stretch.open(tumFolderPath(folder), &error))
        return false;
    // Every image is checked up front, so a bad one fails here instead of halfway through a run.
    for (size_t i = 0; i < m_stretch.size(); ++i)
        if (!m_stretch.checkImages(i, &error))
            return false;
    const KV::Intrinsics lens = kvtest::TumStretch::colourCamera();
    m_camera = kvtest::TumStretch::intrinsics();
    if (undistorted) {
        // The undistorted output keeps the recorded size, focal lengths and centre and drops only
        // the distortion. frame() indexes m_sources by the size of m_camera, so that size must
        // match the lens size used for the table.
        m_camera = lens;
        m_camera.setZeroDistortion();
    }
    // Each output pixel's source, row by row: itself without undistortion; else the pixel of the
    // recorded image whose ray the distorted camera maps it to (pixel centres at half-integer
    // positions). Sources outside the recorded image are not inside.
    m_sources.assign(size_t(lens.width) * size_t(lens.height), Source());
    for (int32_t y = 0; y < lens.height; ++y)
        for (int32_t x = 0; x < lens.width; ++x) {
            double u = x, v = y;
            if (undistorted) {
                const double xn = (x + 0.5 - lens.cx) / lens.fx, yn = (y + 0.5 - lens.cy) / lens.fy;
                const double r2 = xn * xn + yn * yn;
                const double radial = 1 + lens.k1 * r2 + lens.k2 * r2 * r2 + lens.k3 * r2 * r2 * r2;
                const double xd = xn * radial + 2 * lens.p1 * xn * yn + lens.p2 * (r2 + 2 * xn * xn);
                const double yd = yn * radial + lens.p1 * (r2 + 2 * yn * yn) + 2 * lens.p2 * xn * yn;
                u = lens.fx * xd + lens.cx - 0.5;
                v = lens.fy * yd + lens.cy - 0.5;
            }
            Source& s = m_sources[size_t(y) * size_t(lens.width) + size_t(x)];
            // Depth uses the nearest pixel and colour the four around (u, v), so both are stored.
            // With u = -0.3 the nearest column is 0, which is still inside.
            s.nearestX = int32_t(std::lround(u));
            s.nearestY = int32_t(std::lround(v));
            s.inside = s.nearestX >= 0 && s.nearestY >= 0 && s.nearestX < lens.width && s.nearestY < lens.height;
            // Stopping at width - 2 keeps the right-hand neighbour x0 + 1 in the image. At width
            // 640, u = 639 gives x0 = 638 and fx = 1, which takes column 639 alone; u = -0.3 gives
            // x0 = 0 and fx = 0.
            s.x0 = std::clamp(int32_t(std::floor(u)), 0, lens.width - 2);
            s.y0 = std::clamp(int32_t(std::floor(v)), 0, lens.height - 2);
            s.fx = float(std::clamp(u - s.x0, 0.0, 1.0));
            s.fy = float(std::clamp(v - s.y0, 0.0, 1.0));
        }
    return true;
}

// Succeeds without touching `truth` when the recording has no ground truth; when it has one that
// misses the frame's time, the frame fails. Pose and frame both take the depth image's time, not
// the colour image's.
bool TumFolderFrames::frame(size_t index, kvtest::RgbdFrame& out, Pose3f& truth, std::string& why) const
{
    DepthImage depth;
    CameraImage colour;
    const kvtest::TumFrameFiles& files = m_stretch.frame(index);
    if (!m_stretch.loadDepth(index, depth, &why) || !m_stretch.loadColour(index, colour, &why))
        return false;
    out.time = files.depthTime;
    if (m_stretch.hasGroundTruth() && !m_stretch.groundTruthPose(out.time, truth)) {
        char time[32];
        // Six decimals below 1e12 need at most 19 characters; larger values switch to the short
        // form to fit the buffer.
        std::snprintf(time, sizeof(time), out.time < 1e12 ? "%.6f" : "%.6g", out.time);
        why = files.depthPlace + ": the ground truth does not reach the frame's time (" + time + " s)";
        return false;
    }
    const size_t pixels = size_t(m_camera.width) * size_t(m_camera.height);
    out.millimetres.assign(pixels, 0.0f);
    out.bgr.assign(pixels * 3, 0);
    for (size_t at = 0; at < pixels; ++at) {
        const Source& from = m_sources[at];
        // Pixels without a source keep the zero depth and black colour assigned above.
        if (!from.inside)
            continue;
        // Depth is not interpolated: a blend across an object's edge would give a depth that lies
        // on neither surface. The row offset is added before the cast, so the stride is not
        // counted in floats. NaN, infinite, zero and negative depths all become 0.
        const float v = reinterpret_cast<const float*>(depth.pixels.data() + from.nearestY * depth.stride)[from.nearestX];
        out.millimetres[at] = std::isfinite(v) && v > 0.0f ? v : 0.0f;
        const uint8_t* top = colour.pixels.data() + from.y0 * colour.stride + 3 * from.x0;
        const uint8_t* bottom = top + colour.stride;
        uint8_t* bgr = out.bgr.data() + 3 * at;
        for (int c = 0; c < 3; ++c) {
            const float upper = (1 - from.fx) * top[c] + from.fx * top[3 + c];
            const float lower = (1 - from.fx) * bottom[c] + from.fx * bottom[3 + c];
            bgr[2 - c] = uint8_t(std::lround((1 - from.fy) * upper + from.fy * lower)); // RGB to BGR
        }
    }
    return true;
}

kvtest::AccelerometerLog TumFolderFrames::deviceAccelerometer() const
{
    kvtest::AccelerometerLog log = m_stretch.accelerometerSamples();
    toDeviceAccelerometer(log);
    return log;
}

// Converts in place from m/s² to g, so it must run only once per log. A reading of (0, -9.80665,
// 0) becomes (1, 0, 0).
void toDeviceAccelerometer(kvtest::AccelerometerLog& log)
{
    // The Kinect's reading (ax, ay, az) reads gravity along (ax, ay, -az) in the camera's axes;
    // the device's IMU axes are the camera's turned by the fixed axes (x, y, z) -> (-y, -x, -z),
    // their own inverse.
    for (kvtest::TumStretch::AccelerometerSample& sample : log) {
        // Copied first, because value[0] is overwritten before ax is used for value[1].
        const float ax = sample.value[0], ay = sample.value[1], az = sample.value[2];
        sample.value[0] = -ay / kStandardGravity;
        sample.value[1] = -ax / kStandardGravity;
        sample.value[2] = az / kStandardGravity;
    }
}

// The first file gets time, translation and quaternion with w last. The optional second one gets
// time and the 4 x 4 matrix row by row, 17 columns. Nine significant digits restore a float
// exactly, and 17 a double.
void writeTruth(FILE* tum, FILE* csv, double time, const Pose3f& pose)
{
    const BVVector4<float> q = quaternionFromRotationMatrix3f(pose.rotation());
    std::fprintf(tum, "%.17g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", time, double(pose.m[9]), double(pose.m[10]),
                 double(pose.m[11]), double(q.x), double(q.y), double(q.z), double(q.w));
    if (!csv)
        return;
    std::fprintf(csv, "%.6f", time);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // The pose stores no bottom row, so 0, 0, 0, 1 is supplied here; column 3 is the
            // translation from m[9] to m[11].
            const double value = r == 3 ? (c == 3 ? 1.0 : 0.0) : c == 3 ? double(pose.m[9 + r]) : double(pose.r(r, c));
            std::fprintf(csv, ",%.9g", value);
        }
    std::fputc('\n', csv);
}

bool asksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    return false;
}

// A staged file that was not put in place is deleted, so leaving early on an error keeps the
// earlier target.
StagedFile::~StagedFile()
{
    if (m_file)
        std::fclose(m_file);
    if (!m_staged.empty())
        std::remove(m_staged.c_str());
}

bool StagedFile::open(bool binary, std::string& why)
{
    struct stat status;
    const bool exists = ::stat(m_target.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        why = "cannot write " + m_target + ": it is a folder";
        return false;
    }
    // A device or a pipe takes the output as it comes; a regular file is replaced only when whole.
    const bool special = exists && !S_ISREG(status.st_mode);
    const std::string path = special ? m_target : bv::partialPathOf(m_target);
    m_file = std::fopen(path.c_str(), binary ? "wb" : "w");
    if (!m_file) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the file is open. An empty m_staged afterwards means direct output, which
    // close() does not sync and putInPlace() does not rename.
    if (!special)
        m_staged = path;
    return true;
}

bool StagedFile::close(std::string& why)
{
    if (!m_file)
        return !m_failed;
    // Cleared so that an old errno is not reported as the cause; EIO stands in when the failing
    // call set none.
    errno = 0;
    int error = 0;
    // ferror catches writes that failed earlier and went unnoticed. The sync comes before the
    // rename, so the target's name does not move to data still waiting to reach the disk.
    if (std::ferror(m_file) != 0 || std::fflush(m_file) != 0 ||
        (!m_staged.empty() && ::fsync(::fileno(m_file)) != 0))
        error = errno != 0 ? errno : EIO;
    // Closes even after an error, and the first error is the one reported.
    if (std::fclose(m_file) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    m_file = nullptr;
    if (error != 0) {
        m_failed = true;
        why = "cannot write " + m_target + ": " + std::strerror(error);
        return false;
    }
    return true;
}

// Must follow a successful close(). After a failure or while the file is open it returns false and
// leaves `why` unchanged.
bool StagedFile::putInPlace(std::string& why)
{
    if (m_failed || m_file)
        return false;
    if (m_staged.empty())
        return true;
    if (std::rename(m_staged.c_str(), m_target.c_str()) != 0) {
        why = "cannot put " + m_staged + " in place of " + m_target + ": " + std::strerror(errno);
        return false;
    }
    // Leaves the destructor nothing to remove, and makes a repeated call succeed without another
    // rename.
    m_staged.clear();
    return true;
}

// Removes partial files whose writer has ended: for target "out.txt", "out.txt.partial-4211" goes
// if process 4211 is not running. An unreadable folder just ends the search.
std::vector<std::string> clearDeadLeftovers(const std::string& target)
{
    namespace fs = std::filesystem;
    const fs::path path(target);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = path.filename().string() + ".partial-";
    constexpr size_t kMostPidDigits = 10;
    std::vector<std::string> removed;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        std::error_code ignored;
        // The digit checks must come before std::stol, which throws on text or overflow.
        // symlink_status does not follow links, so a link is left alone.
        if (digits.size() > kMostPidDigits || digits.find_first_not_of("0123456789") != std::string::npos ||
            !fs::is_regular_file(fs::symlink_status(it->path(), ignored)) || bv::processIsRunning(std::stol(digits)))
            continue;
        // Reported in the form the target was given: a bare name if it had no folder.
        if (fs::remove(it->path(), ignored))
            removed.push_back(path.has_parent_path() ? it->path().string() : name);
    }
    return removed;
}

std::string earlierKept(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? "; the earlier " + path + " is kept"
                                                                          : std::string();
}

// Counts every frame but prints only the first three reasons.
void LeftOutFrames::add(const std::string& why)
{
    if (++m_left <= kNamedLeftOutFrames)
        std::fprintf(stderr, "%s: %s; the frame is left out\n", m_tool, why.c_str());
}

void LeftOutFrames::summarise() const
{
    if (m_left == 0)
        return;
    const std::string named =
        m_left > kNamedLeftOutFrames ? " (the first " + std::to_string(kNamedLeftOutFrames) + " named above)" : "";
    std::fprintf(stderr, "%s: %zu of %zu frames left out%s\n", m_tool, m_left, m_frames, named.c_str());
}

// Adds no newline after `usage`, so that text must bring its own.
int usageError(const char* tool, const std::string& why, const char* usage)
{
    std::fprintf(stderr, "%s: %s\n%s", tool, why.c_str(), usage);
    return 2;
}

} // namespace kvtools
