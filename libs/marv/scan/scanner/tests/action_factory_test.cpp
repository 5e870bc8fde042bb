/*
 * Checks which action names become scan tasks and what a scanner task does for each command. The
 * factory test walks a table of names and expected types. The command test runs each case against
 * a scanner that counts finalizations and an application that counts new scan requests, then
 * compares the pause flags. The last test resets a GenericSLAMScanner that has a scan on disk.
 */
#include "scanner_test_doubles.h"

#include <marv/scan/scan.h>
#include <marv/scan/scanner/action_factory.h>
#include <marv/scan/scanner/generic_slam_scanner.h>
#include <marv/scan/scanner/scan_tasks.h>
#include <marv/scan/scanner/scanner_task.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ActionFactory, MakesATaskForEachOfTheSeventeenActions)
{
    testsupport::TempDir dir("actions");
    auto scan = ntk::makePtr<marv::Scan>(QDir(dir.file("a.mrvs")), marv::Scan::CreateNew);
    const std::pair<const char*, int> actions[] = {
        {"reconstruct", marv::Task::ReconstructionType},
        {"clean_mesh", marv::Task::RefineType},
        {"simplify_mesh", marv::Task::RefineType},
        {"watermark", marv::Task::RefineType},
        {"fill_holes", marv::Task::RefineType},
        {"filter_extrapolated_faces", marv::Task::RefineType},
        {"filter_connected_components", marv::Task::RefineType},
        {"plane_cut", marv::Task::RefineType},
        {"inpaint_missing_colors", marv::Task::RefineType},
        {"simple_colorize", marv::Task::ColorizeType},
        {"advanced_colorize", marv::Task::ColorizeType},
        {"seamless_colorize", marv::Task::ColorizeType},
        {"convert_to_per_vertex_colors", marv::Task::ColorizeType},
        {"export_mesh", marv::Task::ScanIOType},
        {"load_scan", marv::Task::ScanIOType},
        {"save_all_changes", marv::Task::ScanIOType},
        {"import_bvr", marv::Task::ScanIOType},
    };
    for (const auto& action : actions) {
        const marv::TaskPtr task = marv::createTaskForAction(action.first, scan);
        // An ASSERT, because the lines below dereference the task.
        ASSERT_TRUE(task) << action.first;
        EXPECT_EQ(task->type(), action.second) << action.first;
        EXPECT_EQ(task->name(), QString(action.first));
        EXPECT_FLOAT_EQ(task->progress(), 0.1f);
        const auto* scanTask = dynamic_cast<marv::ScanTask*>(task.get());
        ASSERT_TRUE(scanTask);
        // Compares addresses: the task must work on the very scan it was given, not on another one
        // with equal content.
        EXPECT_EQ(scanTask->scan().get(), scan.get()) << action.first;
    }
    // Near misses of valid names: wrong case, a bare prefix, a trailing space or underscore, and
    // no text. Names have to match exactly.
    for (const char* refused : {"EXPORT_MESH", "export", "export_mesh ", "", "reconstruct_"})
        EXPECT_FALSE(marv::createTaskForAction(refused, scan)) << '"' << refused << '"';
}

// Records the commands it receives.
class CommandedScanner : public marv::Scanner
{
public:
    CommandedScanner() : marv::Scanner("commanded") {}
    int scannerId() const override { return 0; }
    void finalizeModel() override
    {
        ++finalizations;
        // Lowers the flag, so a second look at it would find nothing left to finalize.
        m_unfinalizedModel.store(false);
    }
    // Raises the inherited flag. The two "stop" cases differ in it: one finalization is expected
    // when it is set, none when it is clear.
    void setUnfinalized() { m_unfinalizedModel.store(true); }
    int finalizations = 0;

protected:
    void run() override {}
};

class CountingApplication : public marv::ApplicationCommands
{
public:
    void requestNewScan() override { ++requests; }
    int requests = 0;
};

// One row of the command table: the action and starting flag, then the counts and pause states
// expected after the run.
struct CommandCase
{
    const char* action;
    bool unfinalized;
    int finalizations;
    int newScanRequests;
    bool capturePaused;
    bool modelingPaused;
};

TEST(ScannerTask, CarriesOutTheFiveCommandsAndNothingElse)
{
    // The scanner starts with capture paused and modelling running.
    const CommandCase cases[] = {
        {"finalize", true, 1, 0, true, false},   {"new scan", false, 0, 1, true, false},
        {"pause", false, 0, 0, false, true},     {"stop", true, 1, 0, true, true},
        {"stop", false, 0, 0, true, true},       {"reset", false, 0, 0, false, false},
        {"Stop", true, 0, 0, true, false},       {"unknown", true, 0, 0, true, false},
    };
    testsupport::qtApplication();
    for (const CommandCase& c : cases) {
        // Application and scanner are new for each case, so the counters start at 0 and no pause
        // state carries over.
        CountingApplication application;
        marv::ApplicationCommands::setInstance(&application);
        auto scanner = ntk::makePtr<CommandedScanner>();
        scanner->setCapturePaused(true);
        scanner->setModelingPaused(false);
        if (c.unfinalized)
            scanner->setUnfinalized();
        const marv::TaskPtr task = marv::createScannerTask(scanner, "command", c.action);
        EXPECT_EQ(task->getParameter("action").toString(), QString(c.action));
        EXPECT_EQ(task->name(), "command");
        bool finished = false;
        // Without a receiver object the lambda is called directly by the emitting thread, so
        // finished is already set when run returns.
        QObject::connect(task.get(), &marv::Task::taskFinished, [&](const marv::TaskPtr&) { finished = true; });
        task->run(task);
        EXPECT_TRUE(finished) << c.action;
        EXPECT_EQ(scanner->finalizations, c.finalizations) << c.action;
        EXPECT_EQ(application.requests, c.newScanRequests) << c.action;
        EXPECT_EQ(scanner->isCapturePaused(), c.capturePaused) << c.action;
        EXPECT_EQ(scanner->isModelingPaused(), c.modelingPaused) << c.action;
        // The application dies at the end of this pass, so the global pointer must be cleared
        // first. The checks above are EXPECTs, which let a failing case still get here.
        marv::ApplicationCommands::setInstance(nullptr);
    }
}

TEST(ScannerTask, ResetLeavesCaptureRunningWithAnEmptyScan)
{
    testsupport::TempDir dir("reset-task");
    auto scanner = ntk::makePtr<marv::GenericSLAMScanner>("scanner");
    scanner->newScan(QDir(dir.file("r.mrvs")));
    // The mesh and the pause are set up first, so that their absence afterwards can be put down to
    // the reset.
    scanner->scan()->setCapturedMesh(ntk::makePtr<marv::Mesh>());
    scanner->setCapturePaused(true);
    const marv::TaskPtr task = marv::createScannerTask(scanner, "Reset", "reset");
    task->run(task);
    EXPECT_FALSE(scanner->isCapturePaused());
    EXPECT_FALSE(scanner->scan()->capturedMesh());
}

} // namespace
