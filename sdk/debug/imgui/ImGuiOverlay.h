#pragma once

// Dear ImGui for the library's diagnostic pages: ImGuiOverlay owns a private ImGui context with
// its OpenGL 3 renderer and draws one full-window transparent ImGui window a frame into the
// current framebuffer; TimePlot is a strip chart of up to four series over a time window whose
// ticks and labels are drawn when it goes out of scope; FontScaleScope scales the current font for
// a block. Everything runs on the thread owning the GL context; the overlay saves and restores
// the current ImGui context, so other ImGui users on the thread are not disturbed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ImGuiContext;

namespace bv {

class ImGuiOverlay
{
public:
    ImGuiOverlay();
    // Does not shut down: the owner calls shutdown first, GL context current.
    ~ImGuiOverlay();
    ImGuiOverlay(const ImGuiOverlay&) = delete;
    ImGuiOverlay& operator=(const ImGuiOverlay&) = delete;

    // Makes the context, its default font and the OpenGL 3 back end (GL context current).
    void initialize();
    // One frame of width × height pixels whose window content draw fills. Nothing happens
    // before initialize. An empty draw throws std::bad_function_call.
    void renderFrame(int width, int height, const char* label, const std::function<void()>& draw);
    void shutdown();

private:
    ImGuiContext* m_context = nullptr;
};

// A scrolling strip chart drawn into the current ImGui window.
class TimePlot
{
public:
    // What the axes drew, for whoever wants to know (tests, for instance).
    struct AxisLog {
        struct Tick {
            float x, y; // screen position of the tick's mark
            std::string label;
        };
        std::vector<Tick> valueTicks;
        std::vector<Tick> timeTicks;
    };

    TimePlot(const char* title, float tMin, float tMax, int yMin, int yMax, bool showAxes, int yTickCount,
             float titleFontScale, float axisFontScale, std::vector<std::string> yLabels = {},
             AxisLog* log = nullptr);
    // Draws the axes (when showAxes and yTickCount is not 1).
    ~TimePlot();
    TimePlot(const TimePlot&) = delete;
    TimePlot& operator=(const TimePlot&) = delete;

    // Adds a point to series 0..3 (others ignored) in a packed ImGui colour; points before tMin
    // or with a value that is not finite are skipped without breaking the series' line.
    void addPoint(double time, double value, uint32_t colour, int series);

    static constexpr int kSeries = 4;

private:
    struct Point {
        float x, y;
    };
    Point map(float u, float v) const;
    void drawValueAxis();
    void drawTimeAxis();

    float m_tMin, m_tMax;
    int m_yMin, m_yMax;
    bool m_showAxes;
    int m_yTickCount;
    std::vector<std::string> m_yLabels;
    float m_axisFontScale;
    float m_invYRange = 0.0f;
    Point m_lastPoint[kSeries];
    Point m_innerMin{0, 0}, m_innerMax{0, 0};
    double m_firstSampleTime;
    AxisLog* m_log;
};

// Scales the current ImGui font for the scope.
class FontScaleScope
{
public:
    explicit FontScaleScope(float scale);
    ~FontScaleScope();
    FontScaleScope(const FontScaleScope&) = delete;
    FontScaleScope& operator=(const FontScaleScope&) = delete;

private:
    float m_previous;
};

} // namespace bv
