// Race-checker (ThreadSanitizer) settings of the test programs, read by the checker at start-up.
// Only thread-sanitized builds compile this file; every test program links it.
//
// Our own code stays fully checked. What is left out below lies inside libraries that Debian
// ships without the checker's instrumentation: the checker cannot see their atomic operations
// and their own locks, so it reports their correctly ordered work as races with ours.

#include <opencv2/core/utility.hpp>

#if !defined(__SANITIZE_THREAD__)
#error "race_checker_settings.cpp belongs to thread-sanitized builds only"
#endif

extern "C" {

// Ignored reports (and, for called_from_lib, the memory accesses of the library's own calls
// into the C library). One entry per uninstrumented library, each for the reason given.
const char* __tsan_default_suppressions()
{
    return
        // Qt 5 Core: the reference counts of implicitly shared values (QString, QVariant, QHash,
        // connection slot objects) are dropped inside the library, where the checker cannot see
        // the atomic operations, and it then reports the library's own free() as racing with our
        // earlier, correctly ordered use. Code that Qt calls back (event handlers, slots, thread
        // bodies) is still checked.
        "called_from_lib:libQt5Core.so.5\n"
        // Qt 5 QML: the engine compiles and frees its compilation units with the same
        // uninstrumented reference counts, and its memory manager runs on its own threads.
        "called_from_lib:libQt5Qml.so.5\n"
        // GLib, the event dispatcher under Qt's event loops (the QML engine's loader thread has
        // one): any thread writes the wake-up descriptor of a loop by design.
        "called_from_lib:libglib-2.0.so.0\n"
        // GDAL, which OpenCV's image codecs load and call when writing and reading image files:
        // the library takes two of its own mutexes in one order while setting up and in the
        // other later on, all within its own code on one thread. A lock-order report whose
        // cycle runs through GDAL's own mutexes is a matter for GDAL, not for our callers.
        "deadlock:libgdal.so\n"
        // OpenNI2, which the sensor programs load for the OpenNI2 grabber: while the library
        // loads, its static set-up releases mutexes of its own that it never took. Its mutexes
        // guard nothing of ours.
        "mutex:libOpenNI2.so.0\n";
}

// Options of the checker; the TSAN_OPTIONS environment variable still overrides them.
const char* __tsan_default_options()
{
    // Allocation failures come back as null (operator new: std::bad_alloc) as they do without
    // the checker, instead of ending the program: tests check how we handle them.
    return "allocator_may_return_null=1";
}

} // extern "C"

namespace {

// OpenCV runs its parallel loops on Debian's oneTBB, which is not instrumented either: the
// checker sees neither the hand-over of a loop body to the pool nor its completion. Under the
// checker, OpenCV therefore runs its loops on the calling thread.
const bool kOpenCvLoopsOnCallingThread = (cv::setNumThreads(1), true);

} // namespace
