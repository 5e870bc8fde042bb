/*
 * Draws ImGui content and time plots through OpenGL. ImGuiOverlay owns a context of its own:
 * initialize creates it, renderFrame opens one window over the whole frame, runs the caller's
 * drawing function in it and renders the result, and shutdown destroys it; each restores the
 * context that was current before. A TimePlot lives inside such a window: its constructor lays out
 * the frame, addPoint draws line segments at once, and its destructor adds the axes.
 * FontScaleScope changes the text size for one block.
 */
#include "debug/imgui/ImGuiOverlay.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>
#include <limits>
#include <string>

namespace bv {

namespace {

// Marks a missing point: map returns it for input it can't place, and m_lastPoint holds it until a
// series has started.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Room beside and below the frame for the tick labels (pixels).
constexpr float kAxisRoomX = 50.0f;
constexpr float kAxisRoomY = 20.0f;
constexpr float kAxisThickness = 1.5f;
constexpr float kTickLength = 10.0f;
constexpr float kLineThickness = 1.0f;
// The age added to the first sample's tick (seconds).
constexpr double kFirstSampleAgeBias = 0.35;
const ImU32 kAxisColour = IM_COL32(255, 255, 255, 255);

// Makes a context current for the scope and the previous one current again afterwards.
class CurrentContext
{
public:
    explicit CurrentContext(ImGuiContext* context) : m_previous(ImGui::GetCurrentContext())
    {
        ImGui::SetCurrentContext(context);
    }
    // Being a destructor, this also runs when the drawing function throws out of renderFrame.
    ~CurrentContext() { ImGui::SetCurrentContext(m_previous); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

private:
    ImGuiContext* m_previous;
};

// A time tick's label: "0" for an age of 0, else minus the age truncated to whole seconds.
std::string ageLabel(double age)
{
    // Truncation goes toward zero, so 2.9 gives "-2" and 0.4 gives "0".
    if (age == 0.0)
        return "0";
    return std::to_string(static_cast<long long>(-age));
}

} // namespace

// ---- ImGuiOverlay ----

ImGuiOverlay::ImGuiOverlay() = default;
ImGuiOverlay::~ImGuiOverlay() = default;

void ImGuiOverlay::initialize()
{
    // A repeated call keeps the existing context and its fonts.
    if (m_context)
        return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    m_context = ImGui::CreateContext();
    // GetIO and the backend's Init act on the current context, so the new one must be current
    // first. Init also needs a current OpenGL context.
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // nothing written next to the program
    io.Fonts->AddFontDefault();
    ImGui_ImplOpenGL3_Init(nullptr);
    ImGui::SetCurrentContext(previous);
}

void ImGuiOverlay::renderFrame(int width, int height, const char* /*label*/, const std::function<void()>& draw)
{
    if (!m_context)
        return;
    CurrentContext scope(m_context);
    ImGuiIO& io = ImGui::GetIO();
    // There is no platform backend here to report the size, and ImGui::NewFrame needs it, so it is
    // set on each frame before that call.
    io.DisplaySize = ImVec2(float(width), float(height));
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    // Position and size are forced on each frame, so the window follows a changed frame size;
    // without a background it leaves the image underneath visible.
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(float(width), float(height)), ImGuiCond_Always);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavInputs |
                                   ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin("Default", nullptr, flags);
    try {
        draw();
    } catch (...) {
        // Close the frame so that the context stays usable, then let the caller see the error.
        ImGui::End();
        // EndFrame instead of Render: the failed frame is closed without handing anything to
        // OpenGL.
        ImGui::EndFrame();
        throw;
    }
    ImGui::End();
    // Render completes the draw lists; GetDrawData has this frame's data just from here until the
    // next NewFrame.
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void ImGuiOverlay::shutdown()
{
    if (!m_context)
        return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(m_context);
    // The backend keeps its state in the current context, so it has to go before the context is
    // destroyed.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(m_context);
    // If the overlay's own context was current on entry, it no longer exists and must not be made
    // current again.
    ImGui::SetCurrentContext(previous != m_context ? previous : nullptr);
    m_context = nullptr;
}

// ---- TimePlot ----

TimePlot::TimePlot(const char* title, float tMin, float tMax, int yMin, int yMax, bool showAxes, int yTickCount,
                   float titleFontScale, float axisFontScale, std::vector<std::string> yLabels, AxisLog* log)
    : m_tMin(tMin), m_tMax(tMax), m_yMin(yMin), m_yMax(yMax), m_showAxes(showAxes), m_yTickCount(yTickCount),
      m_yLabels(std::move(yLabels)), m_axisFontScale(axisFontScale),
      m_firstSampleTime(std::numeric_limits<double>::quiet_NaN()), m_log(log)
{
    // No series has a previous point yet, so the first one added draws no line.
    for (Point& p : m_lastPoint)
        p = {kNaN, kNaN};
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return;
    {
        // The block ends the title's scale before the layout goes on; the space measured next is
        // what remains below the title.
        FontScaleScope scale(titleFontScale);
        ImGui::TextUnformatted(title);
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 size = ImGui::GetContentRegionAvail();
    // The value labels stand to the right of the frame and the time labels below it, so both are
    // taken off the plot's size.
    if (showAxes) {
        size.x -= kAxisRoomX;
        size.y -= kAxisRoomY;
    }
    const ImRect frame(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + size.x, window->DC.CursorPos.y + size.y));
    m_innerMin = {frame.Min.x + style.FramePadding.x, frame.Min.y + style.FramePadding.y};
    m_innerMax = {frame.Max.x - style.FramePadding.x, frame.Max.y - style.FramePadding.y};
    // ItemSize moves the layout cursor past the plot; ItemAdd returns false when the frame is
    // clipped, and then nothing of it is drawn.
    ImGui::ItemSize(frame, style.FramePadding.y);
    if (!ImGui::ItemAdd(frame, 0))
        return;
    ImGui::RenderFrame(frame.Min, frame.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), true, style.FrameRounding);
    // Equal limits would divide by zero, so m_invYRange is left as it was.
    if (m_yMax != m_yMin)
        m_invYRange = 1.0f / float(m_yMax - m_yMin);
}

// u is a fraction of the width and isn't clamped; v is a value and is clamped to the range. Screen
// y grows downward, so m_yMin maps to the bottom: with limits 0 and 10, the value 2.5 sits a
// quarter of the way up.
TimePlot::Point TimePlot::map(float u, float v) const
{
    if (!std::isfinite(u) || !std::isfinite(v))
        return {kNaN, kNaN};
    float c = (v - float(m_yMin)) * m_invYRange;
    c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    return {m_innerMin.x + (m_innerMax.x - m_innerMin.x) * u, m_innerMax.y + (m_innerMin.y - m_innerMax.y) * c};
}

void TimePlot::addPoint(double time, double value, uint32_t colour, int series)
{
    if (m_tMax - m_tMin == 0.0f || series < 0 || series >= kSeries)
        return;
    // A time before the window becomes NaN, which map passes on and the next test drops. With a
    // window of 10 to 20, time 15 gives 0.5.
    const float u = time < m_tMin ? kNaN : float((time - m_tMin) / (m_tMax - m_tMin));
    const Point p = map(u, float(value));
    if (std::isnan(p.x) || std::isnan(p.y))
        return;
    Point& last = m_lastPoint[series];
    // The first accepted point of a series just starts it; its time is kept for the time axis.
    if (std::isnan(last.x))
        m_firstSampleTime = time;
    else
        ImGui::GetWindowDrawList()->AddLine(ImVec2(last.x, last.y), ImVec2(p.x, p.y), colour, kLineThickness);
    last = p;
}

// The axes come last because the time axis depends on the first sample's time. The plot must
// therefore be destroyed while its ImGui window is still open.
TimePlot::~TimePlot()
{
    if (!m_showAxes || m_yTickCount == 1)
        return;
    drawValueAxis();
    drawTimeAxis();
}

void TimePlot::drawValueAxis()
{
    // Small unlabelled ranges get fewer ticks: for limits 0 and 4 with 6 asked for, the count
    // becomes 4 and the step 4 / 3 = 1.
    if (m_yLabels.empty() && m_yMax < m_yTickCount && m_yMax - m_yMin > 1)
        m_yTickCount = m_yMax - m_yMin;
    // Integer division makes the count approximate: limits 0 and 10 with 5 ticks give step 2 and
    // six ticks. The minimum of 1 keeps the loop below moving.
    int step = m_yTickCount > 1 ? (m_yMax - m_yMin) / (m_yTickCount - 1) : 1;
    if (step < 1)
        step = 1;
    FontScaleScope scale(m_axisFontScale);
    ImDrawList* list = ImGui::GetWindowDrawList();
    int k = 0;
    for (int v = m_yMin; v <= m_yMax; v += step, ++k) {
        // Ticks beyond the labels given show their value.
        const std::string label =
            !m_yLabels.empty() && size_t(k) < m_yLabels.size() ? m_yLabels[size_t(k)] : std::to_string(v);
        const Point p = map(1.0f, float(v));
        list->AddLine(ImVec2(p.x, p.y), ImVec2(p.x + kTickLength, p.y), kAxisColour, kAxisThickness);
        list->AddText(ImVec2(p.x + 12.0f, p.y - 8.0f), kAxisColour, label.c_str());
        if (m_log)
            m_log->valueTicks.push_back({p.x, p.y, label});
    }
}

void TimePlot::drawTimeAxis()
{
    FontScaleScope scale(m_axisFontScale);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const double span = double(m_tMax) - double(m_tMin);
    auto tick = [&](float u, double age) {
        // The tick stands at the height of the value 0, clamped to the range, which is the bottom
        // edge when m_yMin is 0.
        const Point p = map(u, 0.0f);
        const std::string label = ageLabel(age);
        list->AddLine(ImVec2(p.x, p.y), ImVec2(p.x, p.y + kTickLength), kAxisColour, kAxisThickness);
        list->AddText(ImVec2(p.x - 4.0f, p.y + 12.0f), kAxisColour, label.c_str());
        if (m_log)
            m_log->timeTicks.push_back({p.x, p.y, label});
    };
    // The first sample's position as a fraction of the window, or NaN when no sample was accepted.
    const double f = std::isnan(m_firstSampleTime) || m_firstSampleTime < m_tMin
                         ? std::numeric_limits<double>::quiet_NaN()
                         : (m_firstSampleTime - m_tMin) / span;
    if (std::isnan(f)) {
        // With no sample the ticks are fixed at the right edge, middle and left edge: a span of 10
        // reads 0, -5, -10.
        for (const float u : {1.0f, 0.5f, 0.0f})
            tick(u, span * (1.0 - u));
    } else if (f < 1.0) {
        // Regular ticks stop short of the first sample, which gets its own. For a window of 0 to
        // 10 with the first sample at 3, they read 0 and -5.
        for (float u = 1.0f; u > f && u > 0.0f; u -= 0.5f)
            tick(u, span * (1.0 - u));
        // The added age offsets the label's truncation: an age of 6.7 becomes 7.05 and reads -7
        // instead of -6.
        tick(float(f), std::min(double(m_tMax) - m_firstSampleTime, span) + kFirstSampleAgeBias);
    }
    list->AddText(ImVec2(m_innerMax.x + 10.0f, m_innerMax.y + 12.0f), kAxisColour, "s");
}

// ---- FontScaleScope ----

FontScaleScope::FontScaleScope(float scale)
{
    ImFont* font = ImGui::GetFont();
    m_previous = font->Scale;
    font->Scale = scale;
    // The scale belongs to the font object, and ImGui works out the current text size when a font
    // is pushed, so the push must follow the change.
    ImGui::PushFont(font);
}

FontScaleScope::~FontScaleScope()
{
    ImGui::PopFont();
    ImFont* font = ImGui::GetFont();
    // The pop above has already computed the size with the scoped scale. After the scale is put
    // back, the extra push and pop make ImGui compute it again and leave the font stack as it was.
    font->Scale = m_previous;
    ImGui::PushFont(font);
    ImGui::PopFont();
}

} // namespace bv
