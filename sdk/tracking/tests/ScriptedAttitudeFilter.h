#pragma once

// An attitude filter whose answers a test decides, installed through the filter creation hook for
// the pose histories made while a ScriptedFilterHook lives.

#include "tracking/history/AttitudeFilter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

// What a scripted filter saw, shared by its copies.
struct FilterScript {
    std::atomic<int> accelCalls{0};
    std::atomic<int> noiseCalls{0};
    double lastGyroVariance = NAN;
    double lastAccelVariance = NAN;
    int accelDelayMs = 0;
};

// A filter whose answers the test decides: every accelerometer sample is applied (unless its x
// reading is above 50 g) and leaves the identity orientation at the sample time with a fixed bias.
class ScriptedFilter : public bv::AttitudeFilter
{
public:
    explicit ScriptedFilter(std::shared_ptr<FilterScript> script) : m_script(std::move(script)) {}

    int reset() override
    {
        m_time = NAN;
        return 0;
    }
    bool processGyroscope(double sampleTime, const bv::GyroRecord*) override
    {
        return !std::isnan(m_time) && m_time <= sampleTime;
    }
    int processAccelerometer(const bv::AccelRecord& sample, const bv::AccelRecord*,
                             const std::vector<bv::GyroRecord>&, bool& notApplied) override
    {
        if (m_script->accelDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_script->accelDelayMs));
        ++m_script->accelCalls;
        if (sample.raw[0] > 50.0) {
            notApplied = true;
            return 4;
        }
        m_time = sample.time;
        notApplied = false;
        return 1;
    }
    bv::AttitudeEstimate attitude() const override
    {
        bv::AttitudeEstimate out;
        out.time = m_time;
        out.gyroBias[0] = 0.01;
        out.gyroBias[1] = 0.02;
        out.gyroBias[2] = 0.03;
        return out;
    }
    void setNoise(const double gyroVariance[3], const double accelVariance[3]) override
    {
        ++m_script->noiseCalls;
        m_script->lastGyroVariance = gyroVariance[0];
        m_script->lastAccelVariance = accelVariance[0];
    }
    std::shared_ptr<const State> getState() const override
    {
        return std::make_shared<TimeState>(m_time);
    }
    void setState(const State& state) override
    {
        if (const auto* time = dynamic_cast<const TimeState*>(&state))
            m_time = time->time;
    }

private:
    struct TimeState : public State {
        explicit TimeState(double t) : time(t) {}
        double time;
    };

    std::shared_ptr<FilterScript> m_script;
    double m_time = NAN;
};

// Installs the scripted filter for the histories made while it lives.
class ScriptedFilterHook
{
public:
    ScriptedFilterHook() : script(std::make_shared<FilterScript>())
    {
        std::shared_ptr<FilterScript> shared = script;
        bv::AttitudeFilter::setCreationHook(
            [shared](double, const double*, const double*, const double*) {
                return std::make_unique<ScriptedFilter>(shared);
            });
    }
    ~ScriptedFilterHook() { bv::AttitudeFilter::setCreationHook(nullptr); }

    std::shared_ptr<FilterScript> script;
};

} // namespace
