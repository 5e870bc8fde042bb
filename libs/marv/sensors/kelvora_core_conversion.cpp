/*
 * Turns the sensor's raw samples into what a frame carries and builds the HTML messages shown when
 * connecting fails. The image functions write into matrices owned by the caller and reuse their
 * memory from frame to frame. Only the accelerometer ring keeps state, under its own mutex: each
 * sample is pushed, and the gravity direction is then computed afresh from the stored entries. The
 * message functions take a finished downloads link and fill it, with the version texts, into
 * printf patterns.
 */
#include "kelvora_core_conversion.h"

#include "frame_assembly.h"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ntk {

namespace {

constexpr float kMillimetresPerMetre = 1000.0f;
// A negative gain percentage asks for the middle of the range.
constexpr int kDefaultGainPercent = 50;
// exposure = kExposureSlope·x + kExposureBase; gain = kGainSlope·x + kGainBase.
constexpr float kExposureSlope = 0.032f;
constexpr float kExposureBase = 0.001f;
constexpr float kGainSlope = 4.0f;
constexpr float kGainBase = 4.0f;

const char* const kLinkStyle =
    "<style>a:link { text-decoration: none; color: \"dodgerblue\"; }</style>";

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the second on against the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves the original
    // for the writing pass.
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    // The size excludes the terminator. A formatting error gives a negative size and so an empty
    // text.
    std::string text(size > 0 ? size_t(size) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null.
    if (size > 0)
        std::vsnprintf(&text[0], size_t(size) + 1, pattern, args);
    va_end(args);
    return text;
}

} // namespace

void kelvoraDepthToMetres(const float* millimetres, int width, int height, cv::Mat& metres)
{
    // Checked for each frame, since the grabber swaps its images and the matrix may be another one
    // than last time. The input pointer and sizes are not checked here; the caller does that
    // first.
    if (metres.rows != height || metres.cols != width || metres.type() != CV_32FC1)
        metres.create(height, width, CV_32FC1);
    for (int y = 0; y < height; ++y) {
        // Input rows are packed without gaps, whereas the matrix may pad its rows, so the output
        // row is looked up through ptr.
        const float* in = millimetres + size_t(y) * size_t(width);
        float* out = metres.ptr<float>(y);
        for (int x = 0; x < width; ++x)
            out[x] = in[x] / kMillimetresPerMetre;
    }
}

bool kelvoraRgbToBgr(const uint8_t* rgb, uint64_t rgbSize, int width, int height, int planeWidth,
                     int planeHeight, cv::Mat& bgr)
{
    // Rules out negative sizes before the casts below, which would turn them into huge unsigned
    // values.
    if (planeWidth <= 0 || planeHeight <= 0)
        return false;
    // Computed in 64 bits, where even the largest int sizes fit. A 640 × 480 plane needs 921600
    // bytes.
    const uint64_t bytes = uint64_t(planeWidth) * uint64_t(planeHeight) * 3;
    // Every refusal comes before the matrix is touched, so the colour image keeps its earlier
    // content. A buffer longer than needed is accepted and its tail ignored.
    if (!rgb || width != planeWidth || height != planeHeight || rgbSize < bytes)
        return false;
    if (bgr.rows != planeHeight || bgr.cols != planeWidth || bgr.type() != CV_8UC3)
        bgr.create(planeHeight, planeWidth, CV_8UC3);
    copyRgbAsBgr(rgb, size_t(bytes), bgr);
    return true;
}

int AccelerometerRing::push(double x, double y, double z)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While the ring fills, this is the first free slot. Once full, it is the oldest entry: with
    // m_oldest 3 and 15 entries, (3 + 15) % 15 is 3, which is overwritten, and m_oldest moves on
    // to 4.
    const int slot = (m_oldest + m_count) % kCapacity;
    m_entries[slot][0] = float(-y);
    m_entries[slot][1] = float(x);
    m_entries[slot][2] = float(z);
    if (m_count == kCapacity)
        m_oldest = (m_oldest + 1) % kCapacity;
    else
        ++m_count;
    // The caller uses the count to skip the gravity estimate until two samples are held.
    return m_count;
}

bool AccelerometerRing::gravityDirection(double gravity[3]) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count < 2)
        return false;
    float v[3];
    // The average starts again from the oldest entry on each call, so samples that have left the
    // ring have no influence. With two entries the weights are 0.9 and 0.1; with 15 the oldest
    // still has 0.9^14, about 0.23.
    std::memcpy(v, m_entries[m_oldest], sizeof(v));
    for (int i = 1; i < m_count; ++i) {
        const float* next = m_entries[(m_oldest + i) % kCapacity];
        for (int c = 0; c < 3; ++c)
            v[c] = (1.0f - kSmoothingFactor) * v[c] + kSmoothingFactor * next[c];
    }
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The length test avoids dividing by zero, which would put NaN into the frame's motion data.
    // An all-zero average still counts as a result and returns true.
    for (int c = 0; c < 3; ++c)
        gravity[c] = length > 0 ? double(v[c] / length) : 0.0;
    return true;
}

KelvoraExposureAndGain kelvoraExposureAndGain(int percent)
{
    if (percent < 0)
        percent = kDefaultGainPercent;
    // Divided as float, since integer division would give 0 for 1 to 99 percent.
    const float x = float(percent) / 100.0f;
    KelvoraExposureAndGain result;
    // At 50 percent the exposure is 0.017 s and the gain 6. At 100 the formula gives 0.033 s, cut
    // to 0.03; from 91 percent up the cap holds and only the gain still rises. The gain has no
    // cap, so its upper bound of 8 relies on percent being at most 100.
    result.exposure = std::min(kExposureSlope * x + kExposureBase, kKelvoraMaxVisibleExposure);
    result.gain = kGainSlope * x + kGainBase;
    return result;
}

std::string kelvoraVersionText(const uint32_t version[3])
{
    return format("%d.%d.%d", int(version[0]), int(version[1]), int(version[2]));
}

std::string kelvoraDownloadsLink(const std::string& site, const std::string& driverFirmware,
                                 const std::string& reason)
{
    // The parts are joined as they are, so callers pass text that already fits a query string,
    // such as "1.2.3" or "unknown" for the firmware.
    return site + "/r/maravel-latest?source=maravel&sensorfw=unknown&maravelfw=" + driverFirmware +
           "&maravelver=" + kKelvoraApplicationVersion + "&model=core&serial=unknown&reason=" +
           reason;
}

std::string kelvoraConnectTimeoutMessage(const std::string& link)
{
    // The link goes in as an argument and never as part of the pattern, so a percent sign in it is
    // not read as a conversion.
    return std::string(kLinkStyle) +
           format("<center>A Kelvora Core was detected but Maravel was unable to connect to it."
                  "<br><br>Please visit our <a href=\"%s\">downloads page</a> and update Maravel "
                  "and your Kelvora Core's firmware, to the latest versions available.<br><br>"
                  "Maravel: %s</center>",
                  link.c_str(), kKelvoraApplicationVersion);
}

std::string kelvoraFirmwareTooOldMessage(const std::string& link, const uint32_t sensor[3],
                                         const uint32_t driver[3])
{
    const std::string sensorText = kelvoraVersionText(sensor);
    const std::string driverText = kelvoraVersionText(driver);
    // The center element opens in the first piece and closes in the last, so the pieces must stay
    // together and in this order. The grabber chooses this text when the sensor's major version is
    // below the driver's.
    return std::string(kLinkStyle) +
           format("<center>We've detected your Kelvora Core firmware (%s) is too old to use with "
                  "this version of Maravel.<br><br>Please visit our <a href=\"%s\">downloads "
                  "page</a> and update your Kelvora Core firmware, and possibly Maravel, to the "
                  "latest versions available.<br><br>Kelvora Core firmware: %s<br>"
                  "sensorFwVersion.major: %d driverFwVersion.major: %d<br>",
                  sensorText.c_str(), link.c_str(), sensorText.c_str(), int(sensor[0]),
                  int(driver[0])) +
           format("sensorFwVersion.minor: %d driverFwVersion.minor: %d<br>", int(sensor[1]),
                  int(driver[1])) +
           format("sensorFwVersion.revision: %d driverFwVersion.revision: %d<br>", int(sensor[2]),
                  int(driver[2])) +
           format("Maravel: %s (%s)</center>", kKelvoraApplicationVersion, driverText.c_str());
}

std::string kelvoraApplicationTooOldMessage(const std::string& link, const uint32_t sensor[3],
                                            const uint32_t driver[3])
{
    const std::string sensorText = kelvoraVersionText(sensor);
    const std::string driverText = kelvoraVersionText(driver);
    // Chosen for any other mismatch, equal major versions included. The application version fills
    // two places, so the argument order has to follow the pattern exactly.
    return std::string(kLinkStyle) +
           format("<center>We've detected your version of Maravel (%s) is too old to use with "
                  "your Kelvora Core's firmware.<br><br>Please visit our <a href=\"%s\">downloads "
                  "page</a> and update Maravel, and possibly your Kelvora Core's firmware, to the "
                  "latest versions available.<br><br>Kelvora Core firmware: %s<br>Maravel: %s "
                  "(%s)</center>",
                  kKelvoraApplicationVersion, link.c_str(), sensorText.c_str(),
                  kKelvoraApplicationVersion, driverText.c_str());
}

// Needs no version numbers, as the link is the only value filled in. The rule text is part of the
// printf pattern, so a literal percent sign added to it must be doubled.
std::string kelvoraUsbAccessMessage(const std::string& link)
{
    // On Linux the sensor needs no driver of its own, only access to its USB device, which the
    // udev rule of the README grants.
    return std::string(kLinkStyle) +
           format("<center>A Kelvora Core is connected, however its USB access rule is not "
                  "installed.<br><br>Add the udev rule SUBSYSTEM==\"usb\", "
                  "ATTRS{idVendor}==\"277a\", TAG+=\"uaccess\" (and the same line with "
                  "ATTRS{idVendor}==\"2959\") as the README describes, then plug the sensor in "
                  "again, or visit the <a href=\"%s\">downloads page</a>.</center>",
                  link.c_str());
}

} // namespace ntk
