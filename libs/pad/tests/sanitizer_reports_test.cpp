// Address-sanitized builds leave out the reports that lie inside Qt's window-system libraries
// (tests/sanitizers). A window test whose own code leaks or overruns a buffer must still fail:
// the test program runs again as a child that shows a view on the X server and does the fault
// from an event of Qt's loop, so that Qt's own frames are on the stack of the report.

#include "PadTestSupport.h"

#include <pad/view.h>

#include <QApplication>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sanitizer_reports_test {

constexpr const char* kFaultVariable = "PAD_SANITIZER_REPORTS_FAULT";

// Blocks of our own that nothing points to any more (several, so that no stale copy of one
// pointer on a stack keeps all of them reachable).
__attribute__((noinline)) void leakOwnBlocks()
{
    for (int i = 0; i < 8; ++i) {
        auto* volatile block = new int[64];
        block[0] = i;
    }
}

__attribute__((noinline)) void overrunOwnBuffer()
{
    char* buffer = new char[16];
    volatile int index = 16;
    buffer[index] = 1;
    delete[] buffer;
}

struct ChildRun {
    int status = -1; // exit status, -1 when a signal ended it
    std::string output;
};

// This program again with only the child case and the fault in its environment.
ChildRun runChild(const std::string& fault)
{
    const std::string log =
        std::string(std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp") +
        "/pad-sanitizer-child-" + std::to_string(::getpid()) + "-" + fault + ".txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::setenv(kFaultVariable, fault.c_str(), 1);
        ::execl("/proc/self/exe", "pad_tests", "--gtest_filter=PadSanitizerReports.ChildShowsAViewWithItsFault",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ChildRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    std::remove(log.c_str());
    return run;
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
            leakOwnBlocks();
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
    const ChildRun clean = runChild("none");
    EXPECT_EQ(clean.status, 0) << clean.output;

    const ChildRun leak = runChild("leak");
    EXPECT_NE(leak.status, 0) << leak.output;
    EXPECT_NE(leak.output.find("LeakSanitizer: detected memory leaks"), std::string::npos) << leak.output;
    EXPECT_NE(leak.output.find("leakOwnBlocks"), std::string::npos) << leak.output;

    const ChildRun overrun = runChild("overrun");
    EXPECT_NE(overrun.status, 0) << overrun.output;
    // The overrun is caught as a heap overflow or, first, as a store beyond the object.
    const bool reported = overrun.output.find("heap-buffer-overflow") != std::string::npos ||
                          overrun.output.find("insufficient space") != std::string::npos;
    EXPECT_TRUE(reported) << overrun.output;
    EXPECT_NE(overrun.output.find("overrunOwnBuffer"), std::string::npos) << overrun.output;
#endif
}

} // namespace sanitizer_reports_test
