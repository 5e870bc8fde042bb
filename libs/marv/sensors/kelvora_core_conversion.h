#pragma once

// What the Kelvora Core grabber computes from the SDK's samples, apart from the SDK: depth in
// metres, BGR colour, the gravity direction from accelerometer samples, the visible camera's
// exposure and gain of a gain percentage, and the texts of its messages to the user.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace cv {
class Mat;
}

namespace ntk {

// Writes depth / 1000 (millimetres to metres) of a width × height float image into `metres`
// (CV_32FC1), reallocating it only when its size or type differ. NaN stays NaN, 0 stays 0.
void kelvoraDepthToMetres(const float* millimetres, int width, int height, cv::Mat& metres);

// Copies a packed RGB image (rows of width × 3 bytes) into `bgr` (CV_8UC3, reallocated only when
// its size or type differ) and swaps red and blue. The plane is planeWidth × planeHeight (the
// calibration's colour size): the pixels are copied only when the image has exactly that size
// and `rgbSize` holds all of it; otherwise false, and `bgr` stays as it was.
bool kelvoraRgbToBgr(const uint8_t* rgb, uint64_t rgbSize, int width, int height, int planeWidth,
                     int planeHeight, cv::Mat& bgr);

// The latest accelerometer samples, turned to the camera's axes ((−y, x, z)), and the gravity
// direction smoothed over them. Thread-safe.
class AccelerometerRing
{
public:
    static constexpr int kCapacity = 15;
    // Weight of each newer sample in the running average.
    static constexpr float kSmoothingFactor = 0.1f;

    // Stores the sample (device axes), overwriting the oldest one when full; returns the count.
    int push(double x, double y, double z);
    // From the oldest to the newest entry, v := (1 − a)·v + a·next, then v / |v| (a zero vector
    // stays zero). False (gravity untouched) while fewer than two entries are held.
    bool gravityDirection(double gravity[3]) const;

private:
    mutable std::mutex m_mutex;
    int m_oldest = 0;
    int m_count = 0;
    float m_entries[kCapacity][3] = {};
};

// Visible camera settings of a gain percentage.
struct KelvoraExposureAndGain
{
    float exposure; // seconds
    float gain;     // factor, 4 to 8
};

// Largest visible exposure the sensor accepts, seconds.
constexpr float kKelvoraMaxVisibleExposure = 0.03f;

// Negative percent means 50. x = percent / 100: exposure 0.032·x + 0.001 s (at most 0.03 s, the
// sensor's limit, so that the top of the range still changes the gain), gain 4·x + 4.
KelvoraExposureAndGain kelvoraExposureAndGain(int percent);

// The application version that the messages and links name.
constexpr const char* kKelvoraApplicationVersion = "1.11.0";

// "%d.%d.%d" of a version triple.
std::string kelvoraVersionText(const uint32_t version[3]);

// The downloads-page link: site + "/r/maravel-latest?source=maravel&sensorfw=unknown&maravelfw="
// + driver firmware + "&maravelver=" + version + "&model=core&serial=unknown&reason=" + reason.
std::string kelvoraDownloadsLink(const std::string& site, const std::string& driverFirmware,
                                 const std::string& reason);

// The user-facing texts (HTML).
std::string kelvoraConnectTimeoutMessage(const std::string& link);
std::string kelvoraFirmwareTooOldMessage(const std::string& link, const uint32_t sensor[3],
                                         const uint32_t driver[3]);
std::string kelvoraApplicationTooOldMessage(const std::string& link, const uint32_t sensor[3],
                                            const uint32_t driver[3]);
std::string kelvoraUsbAccessMessage(const std::string& link);

} // namespace ntk
