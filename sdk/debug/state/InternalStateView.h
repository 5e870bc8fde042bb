#pragma once

// The pages behind KV::InternalStateRenderer: the last ten seconds of engine state samples and the
// drawing of one diagnostic page of them with Dear ImGui (ImGuiOverlay, TimePlot) into the
// current framebuffer. Pages: 1 IMU and calibration, 2 tracking events, 3 timing, 4 prediction.
// Runs on the thread owning the GL context.

#include "debug/imgui/ImGuiOverlay.h"

#include <KV/PontraEngineInternalState.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace bv {

class InternalStateView
{
public:
    using State = KV::PontraEngineInternalState;
    // Samples older than this (seconds, against the clock when the next one arrives) are dropped.
    static constexpr double kHistorySeconds = 10.0;

    // Keeps a copy of the sample, unless it repeats the newest sample's time or its time is NaN;
    // then drops samples older than kHistorySeconds before now (SDK clock seconds).
    void addSample(const State& state);
    void addSample(const State& state, double now);
    void setPreset(int32_t preset) { m_preset = preset; }
    int32_t preset() const { return m_preset; }
    const std::deque<State>& history() const { return m_history; }

    // Draws the page of preset into the current framebuffer of width × height: pages 1 to 4 clear
    // it to (0, 0, 0, 0.5) first; other presets leave it alone.
    void renderState(int32_t preset, int width, int height);
    void initializeGL() { m_overlay.initialize(); }
    void releaseGL() { m_overlay.shutdown(); }

    // Which change a tracking-event plot shows.
    enum class Event { BundleAdjustment, Keyframe, KltReference };
    // The event plot's points (sample time, 0 or 1), the oldest sample being the first reference.
    static std::vector<std::pair<double, double>> eventPoints(const std::deque<State>& history, Event event);
    // The text lines of the IMU and calibration page for a sample.
    static std::vector<std::string> imuPageLines(const State& state);

private:
    void drawImuPage(const State& newest, double now);
    void drawTrackingPage(const State& newest, double now);
    void drawTimingPage(double now);
    void drawPredictionPage(double now);

    ImGuiOverlay m_overlay;
    int32_t m_preset = 0;
    std::deque<State> m_history;
};

} // namespace bv
