#include "debug/visual/WindowBackend.h"

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <cstdlib>

namespace bv {

WindowBackend::~WindowBackend() = default;

namespace {

class OpenCvWindowBackend : public WindowBackend
{
public:
    void openWindow(const std::string& name) override
    {
        cv::namedWindow(name, cv::WINDOW_AUTOSIZE);
    }
    void showImage(const std::string& name, const cv::Mat& image) override
    {
        cv::imshow(name, image);
    }
    void destroyWindow(const std::string& name) override
    {
        // Some GUI back ends raise an error for a window that is not there.
        if (windowExists(name))
            cv::destroyWindow(name);
    }
    bool windowExists(const std::string& name) override
    {
        // Before the first window the Qt back end has nothing to ask and raises an error.
        try {
            return cv::getWindowProperty(name, cv::WND_PROP_OPENGL) >= 0.0;
        } catch (const cv::Exception&) {
            return false;
        }
    }
    void waitEvents(int milliseconds) override { cv::waitKey(milliseconds); }
};

bool environmentHolds(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

std::unique_ptr<WindowBackend> makeOpenCvWindowBackend()
{
    return std::make_unique<OpenCvWindowBackend>();
}

bool windowSystemAvailable()
{
    return environmentHolds("DISPLAY") || environmentHolds("WAYLAND_DISPLAY") ||
           environmentHolds("QT_QPA_PLATFORM");
}

} // namespace bv
