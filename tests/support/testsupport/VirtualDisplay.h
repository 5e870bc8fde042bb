#pragma once

// A private X server (Xvfb) for tests that need real windows and OpenGL through the window
// system. The server picks a free display itself, so test programs run in parallel safely.

#include <string>

#include <sys/types.h>

namespace testsupport {

class VirtualDisplay
{
public:
    // Starts "Xvfb -displayfd ... -screen 0 <width>x<height>x24" and waits for its display
    // number. isRunning() tells whether it came up.
    VirtualDisplay(int width = 1600, int height = 1200);
    ~VirtualDisplay();

    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool isRunning() const { return m_pid > 0 && !m_display.empty(); }
    // ":<number>", empty when the server did not start.
    const std::string& display() const { return m_display; }

    // Starts a server and makes Qt use it (DISPLAY, QT_QPA_PLATFORM=xcb) for this process,
    // unless the process only lists its tests. Returns false when no server could start.
    static bool useForQt(int argc, char** argv);

private:
    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace testsupport
