// The window sink drawing real OpenCV windows: the sink's worker opens, shows and destroys them,
// and the exists query tells open windows from gone ones.

#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowVisualLogSink.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// OpenCV's windows, with the exists answers for a few names recorded after every event wait, on
// the worker thread that owns the windows.
class ProbedWindows : public bv::WindowBackend
{
public:
    explicit ProbedWindows(std::vector<std::string> probes)
        : m_windows(bv::makeOpenCvWindowBackend()), m_probes(std::move(probes))
    {
    }
    void openWindow(const std::string& name) override { m_windows->openWindow(name); }
    void showImage(const std::string& name, const cv::Mat& image) override
    {
        m_windows->showImage(name, image);
    }
    void destroyWindow(const std::string& name) override { m_windows->destroyWindow(name); }
    bool windowExists(const std::string& name) override { return m_windows->windowExists(name); }
    void waitEvents(int milliseconds) override
    {
        m_windows->waitEvents(milliseconds);
        std::map<std::string, bool> answers;
        for (const std::string& name : m_probes)
            answers[name] = m_windows->windowExists(name);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers = answers;
        ++m_turns;
    }

    // Waits (polling, up to two minutes) until the recorded answer for name is `exists`.
    bool becomes(const std::string& name, bool exists)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto it = m_answers.find(name);
                if (m_turns > 0 && it != m_answers.end() && it->second == exists)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::unique_ptr<bv::WindowBackend> m_windows;
    std::vector<std::string> m_probes;
    std::mutex m_mutex;
    std::map<std::string, bool> m_answers;
    long m_turns = 0;
};

TEST(OpenCvWindows, TheSinkOpensShowsAndDestroysRealWindows)
{
    ASSERT_TRUE(bv::windowSystemAvailable());
    // OpenCV's windows answer only the thread that opened the first one, for the process's
    // lifetime; a second sink's worker is another thread (a repeated run of this program).
    static int runs = 0;
    if (runs++ > 0)
        GTEST_SKIP() << "the window system belongs to the first run's sink worker";
    auto probed = std::make_unique<ProbedWindows>(
        std::vector<std::string>{"Probe", "Never", bv::WindowVisualLogSink::kHudWindowName});
    ProbedWindows& windows = *probed;
    bv::WindowVisualLogSink sink(std::move(probed), [] { return 0.0; });

    // Nothing open yet: both names are gone.
    EXPECT_TRUE(windows.becomes("Probe", false));

    std::vector<uint8_t> pixels(64 * 48 * 4, 128);
    bv::VisualImage image;
    image.pixels = pixels.data();
    image.width = 64;
    image.height = 48;
    image.stride = 64 * 4;
    sink.showRgbaImage(image, "Probe");
    EXPECT_TRUE(windows.becomes("Probe", true));
    EXPECT_TRUE(windows.becomes("Never", false));

    sink.hideAllWindows();
    EXPECT_TRUE(windows.becomes("Probe", false));
    sink.showAllWindows();
    EXPECT_TRUE(windows.becomes("Probe", true));

    // The head-up display is a window of its own.
    sink.logValue("GOOD", "Tracker", bv::WindowVisualLogSink::kHudWindowName);
    EXPECT_TRUE(windows.becomes(bv::WindowVisualLogSink::kHudWindowName, true));
}

} // namespace
