#pragma once

// Switches of the library's visual logging: developer windows that show images and values while
// the library runs.

#include <KV/Export.h>

namespace KV {

// Creates the window sink once (later calls do nothing) and makes the visual logger use it.
KV_EXPORT void initializeVisualLogging();

// Sets the visual logging verbosity, 0 (least) to 3 (most), and returns true; any other value is
// refused (false) and changes nothing.
KV_EXPORT bool setVisualLoggingVerbosity(int verbosity);

// False once hideAllVisualLoggingWindows() was called, until showAllVisualLoggingWindows().
KV_EXPORT bool areVisualLoggingWindowsShown();
KV_EXPORT void hideAllVisualLoggingWindows();
KV_EXPORT void showAllVisualLoggingWindows();

// Hide or show one window: 0 the depth window, 1 the head-up display.
KV_EXPORT void hideVisualLoggingWindow(int window);
KV_EXPORT void showVisualLoggingWindow(int window);

} // namespace KV
