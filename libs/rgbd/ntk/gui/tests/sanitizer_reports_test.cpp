// Address-sanitized builds leave out the leaks of Qt's offscreen platform and of Qt Quick at exit
// (tests/sanitizers/lsan.supp). Memory that our code loses must still be reported: the test
// program runs again as a child that starts the platform, loses blocks from an event of Qt's
// loop (Qt's frames on the stack of the report) and ends the application.

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ntk_gui_sanitizer_reports_test {

constexpr const char* kFaultVariable = "NTK_GUI_SANITIZER_REPORTS_FAULT";

// Blocks of our own that nothing points to any more (several, so that no stale copy of one
// pointer on a stack keeps all of them reachable).
__attribute__((noinline)) void loseOwnBlocks()
{
    for (int i = 0; i < 8; ++i) {
        auto* volatile block = new int[64];
        block[0] = i;
    }
}

struct ChildRun {
    int status = -1; // exit status, -1 when a signal ended it
    std::string output;
};

// This program again with only the child case and the fault in its environment.
ChildRun runChild(const std::string& fault)
{
    const char* scratch = std::getenv("MARAVEL_TEST_TMP");
    const std::string log = std::string(scratch ? scratch : "/tmp") + "/ntk-gui-sanitizer-child-" +
                            std::to_string(::getpid()) + "-" + fault + ".txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::setenv(kFaultVariable, fault.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl("/proc/self/exe", "ntk_gui_tests", "--gtest_filter=NtkGuiSanitizerReports.ChildEndsTheOffscreenPlatform",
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
            loseOwnBlocks();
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
    const ChildRun clean = runChild("none");
    EXPECT_EQ(clean.status, 0) << clean.output;

    const ChildRun leak = runChild("leak");
    EXPECT_NE(leak.status, 0) << leak.output;
    EXPECT_NE(leak.output.find("LeakSanitizer: detected memory leaks"), std::string::npos) << leak.output;
    EXPECT_NE(leak.output.find("loseOwnBlocks"), std::string::npos) << leak.output;
    EXPECT_NE(leak.output.find("Direct leak"), std::string::npos) << leak.output;
#endif
}

} // namespace ntk_gui_sanitizer_reports_test
