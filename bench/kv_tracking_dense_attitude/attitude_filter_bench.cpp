#include "tracking/dense/attitude/UnscentedAttitudeFilter.h"
#include "tracking/history/PoseHistory.h"

#include "kvtest/ImuFixture.h"

#include <benchmark/benchmark.h>

#include <vector>

// What the attitude filter costs every pose history at the IMU rate: per gyroscope sample, per
// accelerometer sample (acceptance test, predict through the gyroscope samples and the unscented
// update), and the pose history's whole intake with this filter installed (compare with
// kv_tracking_motion_bench's BM_PoseHistorySynchronousImuIntake, which runs the built-in filter).

namespace {

const double kGyroSigma[3] = {0.005, 0.005, 0.005};
const double kAccelSigma[3] = {0.003, 0.003, 0.003};
const double kDown[3] = {0.0, 0.0, -1.0};

// Ten seconds of a tilted device turning slowly (accepted by the filter's limits for IMU 5).
const kvtest::ImuFixture& benchFixture()
{
    static const kvtest::ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.duration = 10.0;
        settings.initialOrientation[0] = 0.0998;
        settings.initialOrientation[3] = 0.995;
        settings.spinRate = 0.15;
        settings.wobbleAmplitude = 0.05;
        settings.wobbleFrequency = 0.5;
        settings.gyroBias[0] = 0.01;
        settings.gyroNoise = 0.002;
        settings.accelNoise = 0.001;
        settings.motionRate = 0.0;
        settings.deviceCode = 5;
        return settings;
    }());
    return fixture;
}

bv::GyroRecord gyroRecord(const ImuEventValues& v)
{
    bv::GyroRecord r;
    r.time = v.correctedTimestamp;
    r.rate[0] = v.x;
    r.rate[1] = v.y;
    r.rate[2] = v.z;
    r.deviceCode = v.deviceCode;
    return r;
}

bv::AccelRecord accelRecord(const ImuEventValues& v)
{
    bv::AccelRecord r;
    r.time = v.correctedTimestamp;
    r.raw[0] = v.x;
    r.raw[1] = v.y;
    r.raw[2] = v.z;
    r.deviceCode = v.deviceCode;
    return r;
}

// Gyroscope intake of the filter alone, per sample.
void BM_AttitudeFilterGyroscopeSample(benchmark::State& state)
{
    std::vector<bv::GyroRecord> gyro;
    for (const kvtest::ImuFixture::Event& e : benchFixture().events())
        if (e.kind == kvtest::ImuFixture::Gyroscope)
            gyro.push_back(gyroRecord(e.values));
    bv::UnscentedAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
    int64_t items = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < gyro.size(); ++i)
            benchmark::DoNotOptimize(filter.processGyroscope(gyro[i].time, i > 0 ? &gyro[i - 1] : nullptr));
        items += static_cast<int64_t>(gyro.size());
    }
    state.SetItemsProcessed(items);
}
BENCHMARK(BM_AttitudeFilterGyroscopeSample);

// The whole streams through the filter; items are accelerometer samples, nearly all of which
// predict and update (the gyroscope share is the figure above, a few nanoseconds).
void BM_AttitudeFilterAccelerometerUpdate(benchmark::State& state)
{
    int64_t items = 0, updates = 0;
    for (auto _ : state) {
        bv::UnscentedAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
        std::vector<bv::GyroRecord> gyro;
        std::vector<bv::AccelRecord> accel;
        gyro.reserve(2100);
        accel.reserve(1100);
        for (const kvtest::ImuFixture::Event& e : benchFixture().events()) {
            if (e.kind == kvtest::ImuFixture::Gyroscope) {
                gyro.push_back(gyroRecord(e.values));
                filter.processGyroscope(gyro.back().time, gyro.size() > 1 ? &gyro[gyro.size() - 2] : nullptr);
            } else if (e.kind == kvtest::ImuFixture::Accelerometer) {
                accel.push_back(accelRecord(e.values));
                bool notUpdated = false;
                const int code = filter.processAccelerometer(
                    accel.back(), accel.size() > 1 ? &accel[accel.size() - 2] : nullptr, gyro, notUpdated);
                updates += code == 1;
                ++items;
            }
        }
    }
    state.SetItemsProcessed(items);
    state.counters["updated"] = static_cast<double>(updates) / static_cast<double>(items);
}
BENCHMARK(BM_AttitudeFilterAccelerometerUpdate)->Unit(benchmark::kMillisecond);

// A pose history's synchronous intake of both streams with this filter, per sample.
void BM_PoseHistorySynchronousImuIntakeUnscented(benchmark::State& state)
{
    bv::UnscentedAttitudeFilter::install();
    std::vector<KV::GyroscopeEvent> gyro;
    std::vector<KV::AccelerometerEvent> accel;
    std::vector<bool> isGyro;
    for (const kvtest::ImuFixture::Event& e : benchFixture().events()) {
        if (e.kind == kvtest::ImuFixture::Gyroscope) {
            gyro.push_back(kvtest::ImuFixture::gyroscopeEvent(e.values));
            isGyro.push_back(true);
        } else if (e.kind == kvtest::ImuFixture::Accelerometer) {
            accel.push_back(kvtest::ImuFixture::accelerometerEvent(e.values));
            isGyro.push_back(false);
        }
    }
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bv::PoseHistory history;
        state.ResumeTiming();
        size_t g = 0, a = 0;
        for (bool kind : isGyro) {
            if (kind)
                history.addGyroscope(gyro[g++]);
            else
                history.addAccelerometer(accel[a++], true);
        }
        items += static_cast<int64_t>(isGyro.size());
    }
    state.SetItemsProcessed(items);
    bv::AttitudeFilter::setCreationHook(nullptr);
}
BENCHMARK(BM_PoseHistorySynchronousImuIntakeUnscented)->Unit(benchmark::kMillisecond);

} // namespace
