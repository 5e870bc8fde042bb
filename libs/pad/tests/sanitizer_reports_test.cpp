// Address-sanitized builds leave out the reports that lie inside Qt's window-system libraries
// (tests/sanitizers). A window test whose own code leaks or overruns a buffer must still fail:
// the test program runs again as a child that shows a view on the X server and does the fault
// from an event of Qt's loop, so that Qt's own frames are on the stack of the report.

#include "PadTestSupport.h"

#include <pad/view.h>

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <testsupport/SanitizerChild.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sanitizer_reports_test {

constexpr const char* kFaultVariable = "PAD_SANITIZER_REPORTS_FAULT";

__attribute__((noinline)) void overrunOwnBuffer()
{
    char* buffer = new char[16];
    volatile int index = 16;
    buffer[index] = 1;
    delete[] buffer;
}

// This program again with only the child case and the fault in its environment.
testsupport::ChildRun runChild(const std::string& fault)
{
    return testsupport::runTestInChild("pad_tests", "PadSanitizerReports.ChildShowsAViewWithItsFault", kFaultVariable,
                                       fault);
}

TEST(PadSanitizerReports, ChildShowsAViewWithItsFault)
{
    const char* fault = std::getenv(kFaultVariable);
    if (!fault)
        GTEST_SKIP() << "runs as the child of OwnFaultsInAWindowTestStillFailIt";
    padtest::Arguments args{{"pad_tests"}};
    QApplication app{args.argc(), args.argv()};
    pad::View view;
    view.resize(320, 240);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const std::string kind = fault;
    QTimer::singleShot(0, &app, [&] {
        if (kind == "leak")
            testsupport::leakOwnBlocks();
        else if (kind == "overrun")
            overrunOwnBuffer();
        app.quit();
    });
    app.exec();
}

TEST(PadSanitizerReports, OwnFaultsInAWindowTestStillFailIt)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-sanitized builds only";
#else
    // Without a fault of ours, Qt's window system on the X server passes: its own reports are
    // the ones left out.
    const testsupport::ChildRun clean = runChild("none");
    EXPECT_EQ(clean.status, 0) << clean.output;

    const testsupport::ChildRun leak = runChild("leak");
    EXPECT_TRUE(testsupport::failedWithALeakOfOwnBlocks(leak)) << leak.output;

    const testsupport::ChildRun overrun = runChild("overrun");
    EXPECT_NE(overrun.status, 0) << overrun.output;
    // The overrun is caught as a heap overflow or, first, as a store beyond the object.
    const bool reported = overrun.output.find("heap-buffer-overflow") != std::string::npos ||
                          overrun.output.find("insufficient space") != std::string::npos;
    EXPECT_TRUE(reported) << overrun.output;
    EXPECT_NE(overrun.output.find("overrunOwnBuffer"), std::string::npos) << overrun.output;
#endif
}

} // namespace sanitizer_reports_test
