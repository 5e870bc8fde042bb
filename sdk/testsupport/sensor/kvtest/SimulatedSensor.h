#pragma once

// A whole simulated sensor on the stand-in libusb bus (kvusb/StandIn.h): the boot ROM, the
// sensor firmware and the vision chip joined into one USB device that the driver reaches through
// libusb exactly as it reaches a real one.
//
// Plugged unbooted, the sensor shows vendor 0x277A product 1 with release bit 15 set and only
// interface 0, behind which the boot ROM (SimulatedRom) answers the monitor. When the boot's
// final jump starts the kernel, the device re-enumerates: the unbooted device is removed and a
// booted one arrives (product 2, five interfaces). Plugged booted, it arrives that way at once.
// USB interfaces 0 to 4 carry the driver's channels 0, 4, 3, 1 and 2 (the libusb device layer's
// slot order) and are named after them: "io.kelvora.control", "io.kelvora.system",
// "io.kelvora.visible", "io.kelvora.infrared", "io.kelvora.depth". On the booted device
// channel 0 carries the control protocol to the firmware
// (SimulatedFirmware, with its chip-control tunnel joined to the chip's control interface),
// channels 2 to 4 the chip's bulk connections (SimulatedChip); channel 1 stays idle.
//
// Once the host starts a stream on the chip, the sensor sends its frames by itself at the rate
// the test set (not the rate the host asked for, so a test controls the pace) and in the size of
// its options (whatever resolution or camera selection the host asked for; give the host formats
// whose pixel size is at most the options' bytes per pixel):
// - depth (service 4): 16-bit disparity codes of a scene, a plane at `planeDepthMm` with a box
//   `boxDepthMm` away covering the middle third of the image: the disparity that the
//   calibration's rectified stereo geometry turns back into that depth (`calibratedDepthMm`);
//   code = round(16 × disparity) << 4 | 15 (integer disparity in bits 15-8, sixteenths in 7-4,
//   confidence 15). `disparityCode(x, y)` gives the expected code.
// - infrared (service 3) and visible (service 5): bytes `pattern(frameNumber, i)`, i the byte
//   index: (frameNumber + i) & 0xFF.
// - histogram (algorithm service 7), at the depth rate: record words 0, 1, 2 = number, 1, 2; bins
//   `histogramBin(number, array, bin)`: array 0 holds number + bin, array 1 holds 2 × bin.
// - accelerometer and gyroscope (position-sensor service 9), each at the rate the host
//   configured (its "rate × 100" word), values of a known motion as the driver reads them (32-bit
//   floats): accelerometer `kAcceleration` (1 g, metres per second squared); gyroscope
//   `gyroscopeSample(k)` for the k-th sample (radians per second).
// Every frame carries its frame number (from 0 per stream) and a device time in nanoseconds of
// the host's monotonic clock: the time the frame was due, which camera streams of one rate share
// (their frames are captured together), however late the frame is sent. Depth and infrared metadata hold exposures 12.5 ms and 25 ms and
// sensor temperatures 37.12 C (left) and 40.5 C (right).
//
// Typical use from a capture-source test:
//
//     kvtest::SimulatedSensor sensor;           // serial "SIM0001", the stereo calibration
//     sensor.setFrameRates(30, 30, 30);         // depth, infrared, visible per second
//     sensor.plug();                            // unbooted: the driver boots it from dummy files
//     ... the driver comes up; frames and IMU samples flow while streams are started ...
//     sensor.unplug();                          // every transfer ends with the no-device error
//     sensor.plug();                            // replugged
//
// The test program must link `kv_sim_sensor`: it brings the stand-in libusb, which the build tree's
// run path then finds before the system's.

#include "kvtest/SimulatedChip.h"
#include "kvtest/SimulatedFirmware.h"
#include "kvtest/SimulatedRom.h"
#include "kvusb/StandIn.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class SimulatedSensor
{
public:
    struct Options
    {
        std::string serial = "SIM0001";
        // The model name the firmware reports (the live source's stereo-visible model has its
        // own, KV::kStereoVisibleModelName; that model streams its two visible cameras side by
        // side in one visible frame of `width` pixels).
        std::string model = "Kelvora Core";
        // Empty: the infrared-stereo fixture with its rectified stereo intrinsics given, as the
        // driver gives them, at the calibration size 1280 x 960 (focal lengths 843 and 843.5,
        // principal points (640.5, 481) and (642, 479), baseline 50 mm).
        std::string calibrationText;
        std::uint16_t width = 320;   // of every camera frame
        std::uint16_t height = 240;
        std::uint32_t depthBytesPerPixel = 2;
        std::uint32_t infraredBytesPerPixel = 1;
        std::uint32_t visibleBytesPerPixel = 3;
        float planeDepthMm = 1500.0f;
        float boxDepthMm = 1000.0f;
        // The box becomes a four-sided pyramid on the middle third, its apex `boxDepthMm` away:
        // sloped faces that let a tracker fix every degree of freedom of the camera.
        bool pyramid = false;
        // Device state the firmware reports once booted, and again whenever a host claims the
        // control interface anew (2: ready; 0: never).
        std::uint16_t deviceState = 2;
        // Delay between the kernel's start and the booted device's arrival.
        std::chrono::milliseconds reenumerationDelay{20};
    };

    SimulatedSensor();
    explicit SimulatedSensor(Options options);
    // Unplugs.
    ~SimulatedSensor();
    SimulatedSensor(const SimulatedSensor&) = delete;
    SimulatedSensor& operator=(const SimulatedSensor&) = delete;

    // Plugs the sensor in, unbooted (the ROM) or already booted. No effect while plugged.
    void plug(bool booted = false);
    // Pulls it out; no effect while unplugged.
    void unplug();
    bool plugged() const;
    // True once the booted device is on the bus.
    bool booted() const;
    // Waits until the booted device is on the bus.
    bool waitBooted(std::chrono::milliseconds limit) const;
    // How many times a booted device arrived.
    int bootedArrivals() const;
    // The stand-in's device id while plugged (0 otherwise).
    kvusb::DeviceId deviceId() const;

    // Frames per second of the camera streams (default 30 each).
    void setFrameRates(double depth, double infrared, double visible);
    // Frames sent per stream so far (depth, infrared, visible) and IMU samples per sensor.
    std::uint64_t framesSent(int sid) const;
    std::uint64_t imuSamplesSent(int sensor) const;
    // Rates the host configured ("rate × 100" words; 0 before any).
    std::uint32_t imuRateWord(int sensor) const;
    // Host time (steady clock) at which the last fragment of a stream's latest frame was sent.
    std::chrono::steady_clock::time_point lastFrameSent(int sid) const;

    // The expected disparity code of a depth pixel and the scene's true depth there.
    std::uint16_t disparityCode(int x, int y) const;
    float depthMm(int x, int y) const;
    // The depth (millimetres) that the calibration's rectified stereo geometry gives a disparity
    // (pixels at the calibration width 1280, as the codes hold them) in column x of a frame of
    // this sensor's width: its two focal lengths, the principal points' offset and the baseline.
    float calibratedDepthMm(int x, float disparity) const;
    // The left rectified focal length at the calibration width, pixels; the baseline.
    float focalLengthPx() const;
    float baselineMm() const;
    static std::uint8_t pattern(std::uint64_t frameNumber, std::size_t index);
    // The accelerometer's constant reading, m/s² (x, y, z): the sensor stands upright, 1 g along
    // the IMU's −x axis (gravity along −y of the depth camera's image). The gyroscope's k-th
    // sample, rad/s.
    static constexpr float kAcceleration[3] = {-9.80665f, 0.0f, 0.0f};
    static std::array<float, 3> gyroscopeSample(std::uint64_t k);
    // Bin `bin` (0-255) of array 0 or 1 of the histogram numbered `number`.
    static std::uint32_t histogramBin(std::uint64_t number, int array, int bin);
    // Writes dummy boot images into a fresh `directory` (its old content removed) for
    // KCBootSource::bootDirectory; the directory, or empty on failure.
    static std::string makeBootDirectory(const std::string& directory);

    // The simulators of the current plug (the firmware and chip are new for each booted arrival;
    // null while there is none). Use them to inject faults or inspect requests.
    SimulatedRom& rom();
    std::shared_ptr<SimulatedFirmware> firmware() const;
    std::shared_ptr<SimulatedChip> chip() const;

    struct Backend;

private:
    void plugLocked(bool booted, std::unique_lock<std::mutex>& lock);
    void unplugLocked(std::unique_lock<std::mutex>& lock);
    void onChipPacket(const ChipPacket& packet, const ChipReply* answer);
    void producer();
    // `captured`: the frame's capture time, its due time in the stream's pace.
    void sendFrame(int sid, std::uint64_t number, std::chrono::steady_clock::time_point captured);
    void sendImu(int sensor, std::uint64_t number);
    void sendHistogram(std::uint64_t number);

    Options m_options;
    // Rectified stereo geometry of the calibration (pixels at the calibration width, mm).
    float m_leftFocal = 0;
    float m_rightFocal = 0;
    float m_leftCx = 0;
    float m_rightCx = 0;
    float m_baseline = 0;
    SimulatedRom m_rom;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::shared_ptr<Backend> m_backend;
    std::shared_ptr<SimulatedFirmware> m_firmware;
    std::shared_ptr<SimulatedChip> m_chip;
    kvusb::DeviceId m_id = 0;
    bool m_booted = false;
    int m_bootedArrivals = 0;
    std::vector<std::thread> m_reenumerate;
    std::thread m_tunnel;
    std::thread m_producer;
    bool m_stopProducer = false;
    double m_rates[3] = {30, 30, 30};
    bool m_streaming[3] = {false, false, false};
    std::uint32_t m_streamIds[3] = {0, 0, 0};
    std::uint64_t m_sent[3] = {0, 0, 0};
    std::chrono::steady_clock::time_point m_lastSent[3];
    bool m_imuOn = false;
    std::uint32_t m_imuRates[2] = {0, 0};
    std::uint16_t m_imuRanges[2] = {0, 0};
    std::uint64_t m_imuSent[2] = {0, 0};
    bool m_histogramOn = false;
    std::uint64_t m_histogramsSent = 0;
};

} // namespace kvtest
