// The window sink's text panels: one white bitmap window per window name with one line per key,
// redrawn only when a key's text changes, shown at most every 0.033 s; and the head-up display's
// fixed two-column layout, which decides which keys it draws and where.

#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowSinkState.h"
#include "debug/visual/WindowVisualLogSink.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bv {

namespace {

constexpr double kPanelMinShowInterval = 0.033; // seconds between two displays of one panel
constexpr int kPanelLeftColumn = 10;
constexpr const char* kRedMarker = "%RED%";
constexpr const char* kErrorPrefix = "ERROR";
constexpr const char* kBareValuePrefix = "__";
constexpr double kPanelFontScale = 0.5;

bool panelTextStartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// One row of the head-up display's layout. Shown rows sit in the left or right column; the
// advance (in line heights) moves the next row down, hidden rows advance only where marked.
struct HudRow {
    const char* key;
    bool shown;
    bool rightColumn;
    int advance;
};

// clang-format off
constexpr HudRow kHudLayout[] = {
    {"Tracker", true, false, 0},
    {"__TrackerFPS", true, true, 1},
    {"Tracker Accuracy", true, false, 0},
    {"__StartTrackingToPose", false, false, 1},
    {"Tracker Hints", false, false, 0},
    {"Post-tracker UKF Filter", false, false, 1},
    {"__TSProcessFrameOnceInQueue", false, false, 0},
    {"Tight IMU Integration", false, false, 1},
    {"__TrackerSparseIKF", false, false, 0},
    {"Sparse Frame State", false, false, 1},
    {"__TrackerSparseUWWKF", false, false, 0},
    {"bundleAdjustmentHiding", false, false, 0},
    {"__PredictedPoseErrorAgainstLH", false, false, 1},
    {"USB3 Status", true, false, 0},
    {"FloorHeight", false, false, 1},
    {"Persistent IMU Settings", true, false, 0},
    {"IMU Scaling Cross Axis Present", true, true, 1},
    {"IMU Extrinsics", true, false, 0},
    {"IMU Scaling", true, true, 1},
    {"motionIsInitialized", true, false, 0},
    {"sensorFusionIsInitialized", true, true, 1},
    {"Sparse Gravity Angle", true, false, 0},
    {"Scale Accuracy", false, false, 1},
    {"Accel Temperature", true, false, 1},
    {"Sparse imuFromColor", false, false, 0},
    {"UKF imuFromFrame", false, false, 0},
    {"UKF Gyro Bias", false, false, 0},
    {"Sparse Gyro Bias", false, false, 0},
    {"Sparse Known Gyro Bias", false, false, 1},
    {"UKF Accel Bias", false, false, 0},
    {"Sparse Accel Bias", false, false, 0},
    {"Sparse Known Accel Bias", false, false, 1},
    {" accelDelivered", false, false, 0},
    {" accelToRender", false, false, 1},
    {"  gyroDelivered", false, false, 0},
    {"  gyroToRender", false, false, 1},
    {"cameraToRender", false, false, 0},
    {"cameraEOEToArrival", false, false, 0},
    {"visibleFrameCreation", false, false, 0},
    {"__OpenVRLatencyStatus", false, false, 0},
    {"stereoFrameCreation", false, false, 0},
    {"cameraEOEToEarlyCapture", false, false, 0},
    {"cameraEOEToStartTracking", false, false, 0},
    {"sensorFromHeadset", true, false, 0},
    {"coreHmdPoseUpdate", false, false, 1},
};
// clang-format on

} // namespace

void WindowSinkState::logValueNow(const std::string& value, const std::string& key,
                                  const std::string& window)
{
    if (m_windowsHidden.load() || m_suppressedWindows.count(window) != 0) {
        // The head-up display keeps the latest value per key for when it is shown again.
        if (window == WindowVisualLogSink::kHudWindowName)
            m_pendingHudValues[key] = value;
        return;
    }
    drawTextLine(value, key, window, false);
}

void WindowSinkState::drawTextLine(const std::string& value, const std::string& key,
                                   const std::string& window, bool replaying)
{
    TextPanel& panel = m_panels[window];
    // A panel that was on screen and whose window is gone was closed by the user: its values are
    // dropped until a forced refresh opens it again. A panel never put on screen is not closed,
    // and values kept while the panels were hidden are drawn when they are replayed on show.
    if (!replaying && !std::isnan(panel.lastShown) && !m_windows.windowExists(window))
        return;
    if (!panel.created) {
        panel.created = true;
        if (window == WindowVisualLogSink::kHudWindowName)
            layoutHud(panel);
    }
    if (panel.image.empty())
        panel.image = cv::Mat(m_panelHeight, m_panelWidth, CV_8UC3, cv::Scalar(255, 255, 255));

    TextLine& line = panel.lines[key];
    if (!line.placed) {
        line.x = panel.nextX;
        line.y = panel.lastY + m_lineHeight;
        line.placed = true;
        panel.lastY = line.y;
    } else if (line.lastText == value) {
        return; // nothing changed
    }
    if (!line.visible)
        return;

    cv::Scalar colour(0, 0, 0);
    std::string text = value;
    if (panelTextStartsWith(text, kRedMarker)) {
        text.erase(0, std::char_traits<char>::length(kRedMarker));
        colour = cv::Scalar(0, 0, 255);
    }
    if (panelTextStartsWith(text, kErrorPrefix))
        colour = cv::Scalar(0, 0, 255);
    const std::string drawn = panelTextStartsWith(key, kBareValuePrefix) ? text : key + " = " + text;
    line.lastText = text;

    // Blank the line's strip, clipped to the bitmap, then draw the text on its baseline.
    const cv::Rect strip(line.x - 5, line.y + 5 - m_lineHeight, m_panelWidth, m_lineHeight + 3);
    const cv::Rect clipped = strip & cv::Rect(0, 0, panel.image.cols, panel.image.rows);
    if (clipped.area() > 0)
        panel.image(clipped).setTo(cv::Scalar(255, 255, 255));
    cv::putText(panel.image, drawn, cv::Point(line.x, line.y), cv::FONT_HERSHEY_DUPLEX,
                kPanelFontScale, colour, 1, cv::LINE_AA);
    panel.dirty = true;
    refreshPanels(false);
}

void WindowSinkState::refreshPanels(bool force)
{
    if (m_windowsHidden.load())
        return;
    const double now = m_clock();
    for (auto& entry : m_panels) {
        TextPanel& panel = entry.second;
        if (!panel.dirty && !force)
            continue;
        // A forced refresh (a show after a hide) is not rate-limited: refused, it would leave the
        // window closed and every later value for it dropped.
        if (!force && !std::isnan(panel.lastShown) && !(now - panel.lastShown > kPanelMinShowInterval))
            continue; // refused by the rate limit: stays dirty
        if (panel.image.empty())
            continue; // nothing drawn into it yet
        m_windows.openWindow(entry.first);
        m_windows.showImage(entry.first, panel.image);
        panel.lastShown = now;
        panel.dirty = false;
    }
}

void WindowSinkState::redrawPanels()
{
    for (const auto& pending : m_pendingHudValues)
        drawTextLine(pending.second, pending.first, WindowVisualLogSink::kHudWindowName, true);
    m_pendingHudValues.clear();
    refreshPanels(true);
}

void WindowSinkState::layoutHud(TextPanel& panel)
{
    int y = m_lineHeight;
    const int rightColumn = m_panelWidth / 2;
    for (const HudRow& row : kHudLayout) {
        TextLine& line = panel.lines[row.key];
        if (row.shown) {
            line.x = row.rightColumn ? rightColumn : kPanelLeftColumn;
            line.y = y;
        }
        y += row.advance * m_lineHeight;
        line.visible = row.shown;
    }
    panel.nextX = kPanelLeftColumn;
    panel.lastY = y;
    m_panelHeight = y;
    for (auto& line : panel.lines)
        line.second.placed = true;
}

} // namespace bv
