#pragma once

// What the window sink's worker thread owns: the windows' stored images, the one-by-one and
// all-at-once hidden state, and the text panels with the head-up display. Only the worker touches
// it (the all-hidden flag is also read by the worker loop between tasks).

#include "base/visual/VisualLogger.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace bv {

class WindowBackend;

// One key's line of a text panel.
struct TextLine {
    bool placed = false;
    bool visible = false; // only the head-up display's layout makes lines visible
    int x = 0;            // left end of the text baseline, panel pixels
    int y = 0;
    std::string lastText; // the text last drawn, without its colour marker
};

// One text panel window: a white bitmap with one line per key.
struct TextPanel {
    bool created = false;
    cv::Mat image; // 8-bit BGR, made once
    std::unordered_map<std::string, TextLine> lines;
    int nextX = 10;
    int lastY = 0;
    bool dirty = false;
    double lastShown = std::numeric_limits<double>::quiet_NaN(); // seconds; NaN: never shown
};

class WindowSinkState
{
public:
    WindowSinkState(WindowBackend& windows, std::function<double()> clock);

    bool windowsHidden() const { return m_windowsHidden.load(); }

    // Image tasks. The image holds packed or strided rows that stay valid during the call.
    void displayGray(const VisualImage& image, const std::string& window);
    void displayRgb(const VisualImage& image, const std::string& window);
    void displayRgba(const VisualImage& image, const std::string& window);
    void displayDepth(const VisualImage& image, const std::string& window, float scale);

    // Window tasks.
    void hideWindowNow(int id);
    void showWindowNow(int id);
    void hideAllNow();
    void showAllNow();

    // The text task of logValue.
    void logValueNow(const std::string& value, const std::string& key, const std::string& window);

private:
    // Text panels (TextPanels.cpp).
    // replaying: a value kept while hidden, drawn on show even though the window is not open yet.
    void drawTextLine(const std::string& value, const std::string& key, const std::string& window,
                      bool replaying);
    void refreshPanels(bool force);
    void redrawPanels();
    void layoutHud(TextPanel& panel);

    // True when the image for that window is to be dropped (all hidden, or the window hidden).
    bool imageSuppressed(const std::string& window) const;
    // Copies rows into a new matrix of that type and shows it; the matrix is kept in shownImages.
    cv::Mat copyRows(const VisualImage& image, int type) const;
    void showAndStore(const std::string& window, const cv::Mat& matrix);
    void destroyPanelWindows();

    WindowBackend& m_windows;
    std::function<double()> m_clock;
    std::atomic<bool> m_windowsHidden{false};
    std::unordered_map<std::string, std::string> m_pendingHudValues;
    int m_lineHeight = 25;
    int m_panelWidth = 1300;
    int m_panelHeight = 1000;
    std::unordered_map<std::string, TextPanel> m_panels;
    std::unordered_map<std::string, cv::Mat> m_shownImages;
    std::unordered_set<std::string> m_suppressedWindows;
};

} // namespace bv
