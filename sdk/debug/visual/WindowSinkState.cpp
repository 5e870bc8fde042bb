/*
 * Turns images and hide or show requests into window calls, and remembers enough to bring the
 * windows back. An image that is not dropped is copied into a fresh matrix, drawn, and kept as its
 * window's last image. Hiding destroys windows but leaves those stored images, so a later show
 * redraws them without the producer. Suppression has two separate marks: one flag for all windows,
 * and a set of names hidden one by one.
 */
#include "debug/visual/WindowSinkState.h"

#include "debug/visual/DepthColouring.h"
#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowVisualLogSink.h"

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <vector>

namespace bv {

namespace {

constexpr int kDepthWindowId = 0;
constexpr int kHudWindowId = 1;

} // namespace

WindowSinkState::WindowSinkState(WindowBackend& windows, std::function<double()> clock)
    : m_windows(windows), m_clock(std::move(clock))
{
}

bool WindowSinkState::imageSuppressed(const std::string& window) const
{
    return m_windowsHidden.load() || m_suppressedWindows.count(window) != 0;
}

cv::Mat WindowSinkState::copyRows(const VisualImage& image, int type) const
{
    cv::Mat matrix(image.height, image.width, type);
    const size_t rowBytes = size_t(image.width) * matrix.elemSize();
    // The stride may be wider than the row, so rows are copied one at a time: a 640-pixel RGBA row
    // takes 2560 bytes, whatever padding follows it.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(matrix.ptr(y), image.pixels + std::int64_t(y) * image.stride, rowBytes);
    return matrix;
}

void WindowSinkState::showAndStore(const std::string& window, const cv::Mat& matrix)
{
    m_windows.showImage(window, matrix);
    // Assigning a cv::Mat shares its pixels instead of copying them. This relies on copyRows
    // making a new matrix per image, so a later image does not overwrite the stored one.
    m_shownImages[window] = matrix;
}

void WindowSinkState::displayGray(const VisualImage& image, const std::string& window)
{
    if (imageSuppressed(window))
        return;
    m_windows.openWindow(window);
    showAndStore(window, copyRows(image, CV_8UC1));
}

void WindowSinkState::displayRgb(const VisualImage& image, const std::string& window)
{
    if (imageSuppressed(window))
        return;
    m_windows.openWindow(window);
    // The bytes go as they come; the window reads them as blue, green, red.
    showAndStore(window, copyRows(image, CV_8UC3));
}

void WindowSinkState::displayRgba(const VisualImage& image, const std::string& window)
{
    if (imageSuppressed(window))
        return;
    // A window that is gone although it showed an image was closed by the user: it stays closed
    // until a show-all (or, for the depth window, its own show) opens it again.
    if (!m_windows.windowExists(window) && m_shownImages.count(window) != 0)
        return;
    m_windows.openWindow(window);
    cv::Mat matrix = copyRows(image, CV_8UC4);
    cv::cvtColor(matrix, matrix, cv::COLOR_RGBA2BGRA);
    showAndStore(window, matrix);
}

void WindowSinkState::displayDepth(const VisualImage& image, const std::string& window,
                                   float scale)
{
    // Tested here as well as in displayRgba, so that a dropped image does not cost the colouring.
    if (imageSuppressed(window))
        return;
    std::vector<uint8_t> rgba(size_t(image.width) * size_t(image.height) * 4);
    colourDepthAsRgba(image, scale, rgba.data());
    // A view without an owner: rgba must outlive the displayRgba call, which copies the rows
    // before it returns.
    VisualImage coloured;
    coloured.pixels = rgba.data();
    coloured.width = image.width;
    coloured.height = image.height;
    coloured.stride = std::int64_t(image.width) * 4;
    displayRgba(coloured, window);
}

void WindowSinkState::destroyPanelWindows()
{
    for (const auto& panel : m_panels)
        m_windows.destroyWindow(panel.first);
}

void WindowSinkState::hideWindowNow(int id)
{
    if (id == kDepthWindowId) {
        m_suppressedWindows.insert(WindowVisualLogSink::kDepthWindowName);
        m_windows.destroyWindow(WindowVisualLogSink::kDepthWindowName);
    } else if (id == kHudWindowId) {
        m_suppressedWindows.insert(WindowVisualLogSink::kHudWindowName);
        m_windows.destroyWindow(WindowVisualLogSink::kHudWindowName);
        destroyPanelWindows();
    }
    // Hiding both windows one by one ends in the all-hidden state: once ids 0 and 1 are both
    // hidden, in either order, images for other windows are dropped too.
    if (m_suppressedWindows.count(WindowVisualLogSink::kDepthWindowName) != 0 &&
        m_suppressedWindows.count(WindowVisualLogSink::kHudWindowName) != 0)
        m_windowsHidden = true;
}

void WindowSinkState::showWindowNow(int id)
{
    m_windowsHidden = false;
    if (id == kHudWindowId) {
        m_suppressedWindows.erase(WindowVisualLogSink::kHudWindowName);
        redrawPanels();
    } else if (id == kDepthWindowId) {
        const std::string depth = WindowVisualLogSink::kDepthWindowName;
        m_suppressedWindows.erase(depth);
        // Opened even when no image is stored. It also makes the window exist again; otherwise
        // displayRgba would go on dropping images for a depth window that had already shown one.
        m_windows.openWindow(depth);
        const auto stored = m_shownImages.find(depth);
        if (stored != m_shownImages.end())
            m_windows.showImage(depth, stored->second);
    }
}

void WindowSinkState::hideAllNow()
{
    // The set of windows hidden one by one is left alone, so showAllNow can still tell them apart
    // and keep them hidden.
    for (const auto& shown : m_shownImages)
        m_windows.destroyWindow(shown.first);
    destroyPanelWindows();
    m_windowsHidden = true;
}

void WindowSinkState::showAllNow()
{
    m_windowsHidden = false;
    if (m_suppressedWindows.count(WindowVisualLogSink::kHudWindowName) == 0)
        redrawPanels();
    for (const auto& shown : m_shownImages) {
        if (m_suppressedWindows.count(shown.first) != 0)
            continue;
        m_windows.openWindow(shown.first);
        m_windows.showImage(shown.first, shown.second);
    }
}

} // namespace bv
