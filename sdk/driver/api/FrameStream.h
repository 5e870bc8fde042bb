#pragma once

// The sensor's camera frame streams (infrared, depth, visible) and the chip's histogram stream. Each stream has a reader thread
// that opens the stream's chip service, starts the stream and reads whole frames, and a callback
// thread that hands them to the application; a queue of two frames joins them, so a slow
// callback loses new frames instead of delaying the chip. Frames point into the chip buffer,
// which is released after the callback.

#include "driver/Status.h"
#include "driver/chip/InuHost.h"
#include "driver/control/Calibration.h"

#include <cstdint>

struct KCFrameData;
using KCFrameCallback = void (*)(const KCFrameData* frame, const KCCalibration* calibration, void* context);

// A histogram of the chip's algorithm service: two arrays of `binCount` (256) bins and three
// words of its record; valid only during the callback.
struct KCHistogramData
{
    std::int32_t word0;
    std::uint64_t binCount;
    const std::uint32_t* bins[2];
    std::int32_t word1, word2;
    MEM_POOLG_bufDescH buffer;
};
using KCHistogramCallback = void (*)(const KCHistogramData* histogram, void* context);

struct KCStreamOverride
{
    std::int32_t component;
    std::int32_t feature;
    std::uint64_t numValues;
    float values[2];
};

inline constexpr int kMaxStreamOverrides = 12;

struct KCFrameStreamingConfig
{
    float irFrameRate;
    std::int32_t irMode; // 0 off
    std::int32_t irFormat;
    KCFrameCallback irCallback;
    void* irContext;
    std::int32_t irCameraSelection; // 1 left, 2 right, 3 both
    float depthFrameRate;
    std::int32_t depthMode; // 0 off, 1 full, 2 VGA, 3 QVGA
    std::int32_t depthFormat;
    KCFrameCallback depthCallback;
    void* depthContext;
    float visibleFrameRate;
    std::int32_t visibleMode; // 0 off, 1 on
    std::int32_t visibleFormat;
    KCFrameCallback visibleCallback;
    void* visibleContext;
    std::uint16_t irAeRegion[4]; // x, y, width, height
    KCHistogramCallback histogramCallback; // null: histogram stream off
    void* histogramContext;
    KCStreamOverride overrides[kMaxStreamOverrides];
    std::int32_t overrideCount;
    std::uint8_t noIb, noDsr, punishment, hybrid, dualDepth, noFrameChunking;
    std::uint32_t dpeRegisterCount;
    struct
    {
        std::uint32_t address, value;
    } dpeRegisters[20];
    std::uint32_t dpePreset;
};

struct KCFrameData
{
    std::int32_t format;
    std::int32_t frameNumber; // depth frames only
    std::int32_t frameField;
    const std::uint8_t* data;
    std::uint16_t width, height;
    std::uint64_t deviceTime;
    double hostTime; // seconds of the monotonic clock
    // Metadata converted to floats: left exposure (s), second, third, left sensor temperature (C),
    // fifth; right exposure (s), seventh, eighth, right sensor temperature (C), tenth.
    float first, second, third, fourth, fifth;
    std::uint16_t irExtraA[4];
    float sixth, seventh, eighth, ninth, tenth;
    std::uint16_t irExtraB[4];
    std::int32_t depthWords[2];
    std::uint8_t depthBytes[2];
    MEM_POOLG_bufDescH buffer;
    KCCalibration calibration;
};

// Bytes per pixel of a driver frame format (0 for an unknown format).
std::uint32_t KCFrames_pixelSize(std::int32_t format);
// One step of the sensor temperature filter: NaN takes the frame's value, then the filtered
// value moves 0.000755 of the way to it.
void KCFrames_filterTemperature(float* filtered, float frameValue);
// Writes the temperature-compensated focal lengths of a calibration copy.
void KCFrames_compensateFocalLengths(KCCalibration* calibration, float leftTemperature, float rightTemperature);
// Fills a record's metadata from a stream's metadata block (64 bytes, zero past the service's
// own). `depth` selects the depth offsets; `visible` the visible layout.
void KCFrames_convertMetadata(KCFrameData* frame, const std::uint8_t* metadata, bool depth, bool visible);

KCStatus KCFrames_Init();
// Stops every stream (used when the driver goes away).
KCStatus KCFrames_Deinit();
// Stops all streams, stores the configuration and starts the streams it switches on. An all-zero
// configuration stops everything.
KCStatus KCFrames_ApplyStreamingConfig(const KCFrameStreamingConfig& config);
