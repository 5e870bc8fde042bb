/*
 * Public entry points of visual logging, which forward to the process-wide front end and to the
 * creation of its window sink.
 */
#include <KV/VisualLogging.h>

#include "base/visual/VisualLogger.h"

namespace KV {

namespace {

constexpr int kMaxVisualLoggingVerbosity = 3;

} // namespace

// The success flag is dropped here; a caller learns of a failure only from the logged warning.
void initializeVisualLogging() { bv::initializeWindowVisualLogSink(); }

// Accepts 0 to 3. A refused value leaves the current verbosity as it was; -1, for example,
// converts to the largest unsigned value and fails the test.
bool setVisualLoggingVerbosity(int verbosity)
{
    // Compared unsigned, so negative values are refused too.
    if (static_cast<unsigned>(verbosity) > static_cast<unsigned>(kMaxVisualLoggingVerbosity))
        return false;
    bv::VisualLogger::instance().setVerbosity(verbosity);
    return true;
}

bool areVisualLoggingWindowsShown() { return bv::VisualLogger::instance().windowsShown(); }

void hideAllVisualLoggingWindows() { bv::VisualLogger::instance().hideAllWindows(); }

void showAllVisualLoggingWindows() { bv::VisualLogger::instance().showAllWindows(); }

void hideVisualLoggingWindow(int window) { bv::VisualLogger::instance().hideWindow(window); }

void showVisualLoggingWindow(int window) { bv::VisualLogger::instance().showWindow(window); }

} // namespace KV
