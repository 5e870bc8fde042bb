// Address-sanitized builds leave out the leaks of Qt's offscreen platform and of Qt Quick at exit
// (tests/sanitizers/lsan.supp). Memory that our code loses must still be reported: the test
// program runs again as a child that starts the platform, loses blocks from an event of Qt's
// loop (Qt's frames on the stack of the report) and ends the application.

#include <testsupport/SanitizerChild.h>

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ntk_gui_sanitizer_reports_test {

constexpr const char* kFaultVariable = "NTK_GUI_SANITIZER_REPORTS_FAULT";

// This program again with only the child case and the fault in its environment.
testsupport::ChildRun runChild(const std::string& fault)
{
    return testsupport::runTestInChild("ntk_gui_tests", "NtkGuiSanitizerReports.ChildEndsTheOffscreenPlatform",
                                       kFaultVariable, fault);
}

TEST(NtkGuiSanitizerReports, ChildEndsTheOffscreenPlatform)
{
    const char* fault = std::getenv(kFaultVariable);
    if (!fault)
        GTEST_SKIP() << "runs as the child of OwnLeaksStillFailAnOffscreenProgram";
    char name[] = "ntk_gui_tests";
    char* argv[] = {name, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    const std::string kind = fault;
    QTimer::singleShot(0, &app, [&] {
        if (kind == "leak")
            testsupport::leakOwnBlocks();
        app.quit();
    });
    app.exec();
}

TEST(NtkGuiSanitizerReports, OwnLeaksStillFailAnOffscreenProgram)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-sanitized builds only";
#else
    // Qt's own leaks of the platform are the ones left out: an application that loses nothing
    // passes.
    const testsupport::ChildRun clean = runChild("none");
    EXPECT_EQ(clean.status, 0) << clean.output;

    const testsupport::ChildRun leak = runChild("leak");
    EXPECT_TRUE(testsupport::failedWithALeakOfOwnBlocks(leak)) << leak.output;
#endif
}

} // namespace ntk_gui_sanitizer_reports_test
