#pragma once

// The sensor's IMU stream: configures the accelerometer and gyroscope through the chip's
// position-sensor service, then a reader thread ("IMU Stream") turns each position packet into a
// sample, drops samples out of order per sensor and queues the rest (two at most: a slow
// callback loses samples, never delays the chip), and a callback thread ("IMU Data CB") hands
// them to the application.

#include "driver/Status.h"

#include <cstdint>

struct KCImuStreamEntry
{
    std::int32_t sensor;     // 0 accelerometer, 1 gyroscope
    std::int32_t scaleIndex; // accelerometer 0-3, gyroscope 0-4
    float rate;              // Hz
};

struct KCImuRateRow
{
    float rate;      // Hz
    float bandwidth; // Hz
    float third;
    std::int32_t fourth;
};

struct KCImuSample
{
    std::int32_t sensor;
    std::uint64_t deviceTime;
    std::int64_t hostTime; // monotonic clock, nanoseconds
    float x, y, z, fourth;
    const KCImuRateRow* rateRow; // null when the packet's kind or codes have no row
    float fullScale;             // rad/s or g; NaN when unknown
};

using KCImuSampleCallback = void (*)(const KCImuSample* sample, void* context);

// Samples queued between the reader and the callback thread.
inline constexpr int kImuQueueCapacity = 2;

KCStatus KCImu_Init();
KCStatus KCImu_Deinit();
// A count of 0 stops the stream; otherwise configures the sensors and starts it (when the device
// state is ready). 5 when not initialised, 3 for a bad sensor or scale, 1 for a chip failure.
KCStatus KCImu_ApplyStreamingConfig(const KCImuStreamEntry* entries, std::uint32_t count,
                                    KCImuSampleCallback callback, void* context,
                                    std::int32_t deviceState);
// The chip's range code for a scale index (-1 when there is none).
int KCImu_rangeCode(std::int32_t sensor, std::int32_t scaleIndex);
// The rate row and full scale of a packet; sensors other than 0 and 1 get none.
void KCImu_describe(std::int32_t sensor, std::uint16_t kind, std::uint16_t rateCode,
                    std::uint16_t rangeCode, const KCImuRateRow** row, float* fullScale);
