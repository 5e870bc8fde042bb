// KV::initializeVisualLogging installs the window sink where there is a window system to draw on;
// without one no sink is made, since opening a window would end the process.

#include "base/visual/VisualLogger.h"
#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowVisualLogSink.h"

#include <KV/VisualLogging.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Sets the window-system variables of a case for its lifetime and puts the old values back.
class WindowSystemVariables
{
public:
    explicit WindowSystemVariables(const std::map<std::string, const char*>& values)
    {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            const char* old = std::getenv(name);
            if (old)
                m_saved[name] = old;
            const auto it = values.find(name);
            if (it != values.end())
                setenv(name, it->second, 1);
            else
                unsetenv(name);
        }
    }
    ~WindowSystemVariables()
    {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            const auto it = m_saved.find(name);
            if (it != m_saved.end())
                setenv(name, it->second.c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::map<std::string, std::string> m_saved;
};

TEST(WindowSinkRegistration, AWindowSystemIsADisplayOrAQtPlatform)
{
    struct Case {
        std::map<std::string, const char*> variables;
        bool available;
    };
    const Case cases[] = {
        {{}, false},
        {{{"DISPLAY", ""}}, false},
        {{{"DISPLAY", ":99"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
    };
    for (const Case& c : cases) {
        const WindowSystemVariables scope(c.variables);
        EXPECT_EQ(bv::windowSystemAvailable(), c.available) << c.variables.size();
    }
}

TEST(WindowSinkRegistration, InitializationInstallsTheWindowSink)
{
    const std::map<std::string, const char*> offscreen = {{"QT_QPA_PLATFORM", "offscreen"}};
    const WindowSystemVariables scope(offscreen);
    KV::initializeVisualLogging();
    bv::VisualLogSink* sink = bv::VisualLogger::instance().sink();
    EXPECT_NE(dynamic_cast<bv::WindowVisualLogSink*>(sink), nullptr);
    KV::initializeVisualLogging();
    EXPECT_EQ(bv::VisualLogger::instance().sink(), sink);
}

} // namespace
