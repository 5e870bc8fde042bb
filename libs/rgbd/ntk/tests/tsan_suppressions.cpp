// Race-checker settings for this test program, read by ThreadSanitizer at start-up.
//
// Qt 5 Core comes from Debian and is not instrumented: the reference counts of its implicitly
// shared values (QString, QVariant, QHash) are dropped inside the library, where the checker
// cannot see the atomic operations, and it then reports the library's own free() as racing with
// our earlier, correctly ordered use. Calls made from inside libQt5Core are therefore ignored.
// Our code stays fully checked, including code that Qt calls (event handlers, slots).
//
// OpenCV runs its parallel loops on Debian's oneTBB, which is not instrumented either: the
// checker sees neither the hand-over of a loop body to the pool nor its completion. Under the
// checker, OpenCV therefore runs its loops on the calling thread.

#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so.5\n";
}

namespace {
const bool kOpenCvLoopsOnCallingThread = (cv::setNumThreads(1), true);
}
#endif
