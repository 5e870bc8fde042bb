#include "debug/visual/WindowBackend.h"

#include "base/Log.h"

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <type_traits>

// The symbol names below are those of the C++11 string ABI.
#if !_GLIBCXX_USE_CXX11_ABI
#error "the window entry points are looked up under their C++11-ABI names"
#endif

namespace bv {

WindowBackend::~WindowBackend() = default;

namespace opencv_windows {

// OpenCV's GUI library is loaded when the first window opens: Debian's build brings Qt's test
// and OpenGL modules with it, which a program that never shows a debug window should not load
// at launch. The entry points' types come from the declarations (unevaluated, so the linker does
// not need the library); their names are the library's symbols for them.
using NamedWindowFunction = void (*)(const cv::String&, int);
using ShowFunction = void (*)(const cv::String&, cv::InputArray);
using DestroyFunction = void (*)(const cv::String&);
using PropertyFunction = double (*)(const cv::String&, int);
using WaitKeyFunction = int (*)(int);
static_assert(std::is_same_v<decltype(&cv::namedWindow), NamedWindowFunction>);
static_assert(std::is_same_v<decltype(static_cast<ShowFunction>(&cv::imshow)), ShowFunction>);
static_assert(std::is_same_v<decltype(&cv::destroyWindow), DestroyFunction>);
static_assert(std::is_same_v<decltype(&cv::getWindowProperty), PropertyFunction>);
static_assert(std::is_same_v<decltype(&cv::waitKey), WaitKeyFunction>);

struct GuiLibrary {
    NamedWindowFunction namedWindow = nullptr;
    ShowFunction imshow = nullptr;
    DestroyFunction destroyWindow = nullptr;
    PropertyFunction getWindowProperty = nullptr;
    WaitKeyFunction waitKey = nullptr;
};

template <typename Function>
bool bindEntryPoint(void* library, const char* symbol, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, symbol));
    if (!function)
        BV_LOG_ERROR("Debug windows unavailable: " KV_OPENCV_HIGHGUI_LIBRARY " has no %s", symbol);
    return function != nullptr;
}

GuiLibrary loadGuiLibrary()
{
    GuiLibrary gui;
    void* library = dlopen(KV_OPENCV_HIGHGUI_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        const char* reason = dlerror();
        BV_LOG_ERROR("Debug windows unavailable: %s", reason ? reason : "cannot load " KV_OPENCV_HIGHGUI_LIBRARY);
        return gui;
    }
    GuiLibrary bound;
    if (bindEntryPoint(library, "_ZN2cv11namedWindowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi",
                       bound.namedWindow)
        && bindEntryPoint(library,
                          "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayE",
                          bound.imshow)
        && bindEntryPoint(library, "_ZN2cv13destroyWindowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                          bound.destroyWindow)
        && bindEntryPoint(library,
                          "_ZN2cv17getWindowPropertyERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi",
                          bound.getWindowProperty)
        && bindEntryPoint(library, "_ZN2cv7waitKeyEi", bound.waitKey))
        gui = bound;
    return gui;
}

// The library's entry points, all bound, or all null when it cannot be loaded (logged once).
const GuiLibrary& guiLibrary()
{
    static const GuiLibrary gui = loadGuiLibrary(); // once, thread-safe
    return gui;
}

// Without the library no window opens, and waiting for events only waits.
class OpenCvWindowBackend : public WindowBackend
{
public:
    void openWindow(const std::string& name) override
    {
        if (const auto namedWindow = guiLibrary().namedWindow)
            namedWindow(name, cv::WINDOW_AUTOSIZE);
    }
    void showImage(const std::string& name, const cv::Mat& image) override
    {
        if (const auto imshow = guiLibrary().imshow)
            imshow(name, image);
    }
    void destroyWindow(const std::string& name) override
    {
        // Some GUI back ends raise an error for a window that is not there.
        if (windowExists(name))
            guiLibrary().destroyWindow(name);
    }
    bool windowExists(const std::string& name) override
    {
        const auto getWindowProperty = guiLibrary().getWindowProperty;
        if (!getWindowProperty)
            return false;
        // Before the first window the Qt back end has nothing to ask and raises an error.
        try {
            return getWindowProperty(name, cv::WND_PROP_OPENGL) >= 0.0;
        } catch (const cv::Exception&) {
            return false;
        }
    }
    void waitEvents(int milliseconds) override
    {
        if (const auto waitKey = guiLibrary().waitKey)
            waitKey(milliseconds);
        else if (milliseconds > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

bool environmentHolds(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace opencv_windows

std::unique_ptr<WindowBackend> makeOpenCvWindowBackend()
{
    return std::make_unique<opencv_windows::OpenCvWindowBackend>();
}

bool windowSystemAvailable()
{
    using opencv_windows::environmentHolds;
    return environmentHolds("DISPLAY") || environmentHolds("WAYLAND_DISPLAY") ||
           environmentHolds("QT_QPA_PLATFORM");
}

} // namespace bv
