// The ImGui strip chart, drawn into a window of a private ImGui context (no GL needed): its tick
// labels (as the axes logged them) and its lines (as the window's draw list grew).

#include "debug/imgui/ImGuiOverlay.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The plots start at time 0, so a point at time t lies 10 - t seconds before the right edge.
constexpr float kWindow = 10.0f; // seconds

// One ImGui frame with one window, the body drawing into it.
void inWindow(const std::function<void()>& body)
{
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* context = ImGui::CreateContext();
    // Needed because CreateContext makes the new context current just when there was none before.
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing a settings file, which could move the window between
    // runs.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Called for its side effect of building the font atlas, which NewFrame requires when no
    // rendering backend does it; the pixels go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 480));
    ImGui::Begin("plots");
    ImGui::BeginChild("plot", ImVec2(300, 130));
    body();
    ImGui::EndChild();
    ImGui::End();
    // Ends the frame without Render, since nothing is displayed and the tests look at the draw
    // list while the window is open.
    ImGui::EndFrame();
    ImGui::DestroyContext(context);
    // Comes after the destroy, which leaves no context current when it destroys the current one.
    ImGui::SetCurrentContext(previous);
}

std::vector<std::string> labels(const std::vector<bv::TimePlot::AxisLog::Tick>& ticks)
{
    std::vector<std::string> out;
    for (const auto& t : ticks)
        out.push_back(t.label);
    return out;
}

TEST(TimePlotTest, ValueTicksTakeTheLabelsOrTheirValues)
{
    struct Case {
        const char* name;
        int ticks;
        std::vector<std::string> yLabels;
        std::vector<std::string> expected;
    };
    // Four ticks over 0..3 make three steps of 1. Five would need steps of 0.75, which become 1
    // and leave four ticks. An empty string counts as a label, while an index past the end of the
    // labels shows its value.
    const Case cases[] = {
        {"labels", 4, {"", "ORB", "DIR", "KLT"}, {"", "ORB", "DIR", "KLT"}},
        {"five ticks over 0..3 become three steps of 1", 5, {}, {"0", "1", "2", "3"}},
        {"fewer labels than ticks", 4, {"", "ORB"}, {"", "ORB", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::TimePlot::AxisLog log;
        inWindow([&] { bv::TimePlot plot("Tracking Strat", 0.0f, kWindow, 0, 3, true, c.ticks, 2.0f, 1.7f, c.yLabels, &log); });
        EXPECT_EQ(labels(log.valueTicks), c.expected);
        // Larger values higher up, all on the plot's right edge.
        for (size_t i = 1; i < log.valueTicks.size(); ++i) {
            // ImGui's y axis points down, so a smaller y is higher on the screen.
            EXPECT_LT(log.valueTicks[i].y, log.valueTicks[i - 1].y);
            EXPECT_EQ(log.valueTicks[i].x, log.valueTicks[0].x);
        }
    }
}

TEST(TimePlotTest, TimeTicksFollowTheFirstSample)
{
    struct Case {
        const char* name;
        std::vector<double> times; // of series 1, value 1
        std::vector<std::string> expected;
    };
    // Ticks come every 5 s back to the age of the first point inside the window, where the last
    // one stands: 7 s gives 0, -5, -7, and 2.5 s gives 0 and -2, without the fraction. With no
    // usable point the full ten seconds are labelled.
    const Case cases[] = {
        {"no points", {}, {"0", "-5", "-10"}},
        {"first sample 2.5 s ago", {7.5, 9.0}, {"0", "-2"}},
        {"first sample 7 s ago", {3.0}, {"0", "-5", "-7"}},
        {"points before the window are skipped", {-1.0}, {"0", "-5", "-10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::TimePlot::AxisLog log;
        inWindow([&] {
            // The plot ends with this body, while the window is still open; the log outlives it
            // and is read afterwards.
            bv::TimePlot plot("Nb Inliers", 0.0f, kWindow, 0, 500, true, 5, 2.0f, 1.7f, {}, &log);
            for (double t : c.times)
                plot.addPoint(t, 1.0, 0xFFFFFFFFu, 1);
        });
        EXPECT_EQ(labels(log.timeTicks), c.expected);
    }
}

TEST(TimePlotTest, LinesJoinAPointToTheSeriesPreviousOne)
{
    inWindow([] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        bv::TimePlot plot("Lines", 0.0f, kWindow, 0, 10, false, 2, 1.0f, 1.0f);
        auto grows = [list](const std::function<void()>& add) {
            // The constructor may already have drawn into the list, so growth is measured around a
            // single call.
            const int before = list->VtxBuffer.Size;
            add();
            return list->VtxBuffer.Size > before;
        };
        EXPECT_FALSE(grows([&] { plot.addPoint(1.0, 2.0, 0xFFFFFFFFu, 0); }));  // first of series 0
        EXPECT_TRUE(grows([&] { plot.addPoint(2.0, 3.0, 0xFFFFFFFFu, 0); }));   // one line
        EXPECT_FALSE(grows([&] { plot.addPoint(2.0, 3.0, 0xFFFFFFFFu, 1); }));  // first of series 1
        EXPECT_FALSE(grows([&] { plot.addPoint(3.0, 3.0, 0xFFFFFFFFu, 4); }));  // no series 4
        EXPECT_FALSE(grows([&] { plot.addPoint(3.0, 3.0, 0xFFFFFFFFu, -1); })); // nor −1
        // The NAN point neither draws nor replaces the series' last point, so the next call joins
        // (2, 3) to (4, 1).
        EXPECT_FALSE(grows([&] { plot.addPoint(3.0, NAN, 0xFFFFFFFFu, 0); }));  // skipped, line kept
        EXPECT_TRUE(grows([&] { plot.addPoint(4.0, 1.0, 0xFFFFFFFFu, 0); }));
    });
}

} // namespace
