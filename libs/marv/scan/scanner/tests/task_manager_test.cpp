/*
 * Checks that the task manager runs queued tasks one at a time on its own thread and reports their
 * status, progress and errors through the hub. Gated tasks stop inside run until the test opens
 * them, which pins the manager in a known state while the test counts tasks or queues more.
 * Finished signals and hub messages are posted to the test's thread and arrive only while it
 * processes events, so the tests wait with managerEventually instead of sleeping. Once no task is
 * active, the log can be read directly.
 */
#include <marv/scan/scan.h>
#include <marv/scan/scanner/action_factory.h>
#include <marv/scan/scanner/scan_io.h>
#include <marv/scan/scanner/scan_tasks.h>
#include <marv/scan/scanner/scanner.h>
#include <marv/scan/scanner/task_manager.h>

#include <testsupport/Eventually.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Limits how long a failing wait can last; a wait that succeeds ends at once.
constexpr auto kManagerDeadline = std::chrono::seconds(60);

// A task that records its run in `log` and, when gated, waits until opened.
class GatedTask : public marv::Task
{
public:
    // The log and its mutex are borrowed, not owned. They must outlive the run, so the tests
    // declare them before the manager.
    GatedTask(std::vector<QString>* log, std::mutex* logMutex, bool gated)
        : m_log(log), m_logMutex(logMutex), m_gated(gated)
    {
    }
    int type() const override { return 99; }
    void run(const marv::TaskPtr& self) override
    {
        {
            // One condition variable serves both directions: run announces that it has started,
            // then waits for the gate. Each side checks its own flag, so a wake-up meant for the
            // other does no harm.
            std::unique_lock<std::mutex> lock(m_gateMutex);
            m_started = true;
            m_gate.notify_all();
            m_gate.wait(lock, [&] { return !m_gated; });
        }
        {
            std::lock_guard<std::mutex> lock(*m_logMutex);
            // Logged before finish, so that whoever sees the task finished also finds its entry.
            m_log->push_back(name());
        }
        finish(self);
    }
    // Only counts. The gate stays closed, so a stop request does not end the task and the test
    // decides when it goes on.
    void onStopRequest() override { ++stopRequests; }
    void open()
    {
        // The flag changes under the mutex that the wait in run uses; otherwise the change could
        // fall between its check and its sleep, and the wake-up would be lost.
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_gated = false;
        m_gate.notify_all();
    }
    // True once run has been entered; false if that does not happen before the deadline.
    bool waitStarted()
    {
        std::unique_lock<std::mutex> lock(m_gateMutex);
        return m_gate.wait_for(lock, kManagerDeadline, [&] { return m_started; });
    }
    std::atomic<int> stopRequests{0};

private:
    std::vector<QString>* m_log;
    std::mutex* m_logMutex;
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_gated;
    bool m_started = false;
};

// Receives taskFinished on the thread it lives on.
class FinishedReceiver : public QObject
{
public:
    std::vector<std::pair<QString, QThread*>> finished;
    // Needs no lock: the tests connect it with a queued connection, so it runs on the receiver's
    // thread. Recording the current thread lets a test prove that.
    void onFinished(const marv::TaskPtr& task) { finished.emplace_back(task->name(), QThread::currentThread()); }
};

template <class Predicate>
bool managerEventually(Predicate done)
{
    // Hub deliveries are posted to this thread: run them while waiting.
    return testsupport::eventually(
        [&] {
            testsupport::processHubEvents();
            return done();
        },
        kManagerDeadline);
}

// The name is what the task writes to the log and what the hub's status shows while it runs.
ntk::Ptr<GatedTask> gatedTask(const QString& name, std::vector<QString>* log, std::mutex* mutex, bool gated)
{
    auto task = ntk::makePtr<GatedTask>(log, mutex, gated);
    task->setName(name);
    return task;
}

TEST(TaskManager, RunsTasksInOrderOneAtATimeAndReportsThemOnTheOwnersThread)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"status", "progress"});
    std::vector<QString> log;
    std::mutex logMutex;
    auto first = gatedTask("Clearing frames", &log, &logMutex, true);
    auto second = gatedTask("second", &log, &logMutex, true);
    FinishedReceiver receiver;
    for (const auto& task : {first, second})
        QObject::connect(task.get(), &marv::Task::taskFinished, &receiver, &FinishedReceiver::onFinished,
                         Qt::QueuedConnection);

    marv::TaskManager manager;
    // Qt can carry an argument through a queued connection only if its type is registered; type()
    // returns 0 for an unknown name.
    EXPECT_NE(QMetaType::type("TaskPtr"), 0) << "the task pointer travels in queued signals";
    manager.addTask(first);
    manager.addTask(second);
    EXPECT_EQ(manager.numActiveTasks(), 2);
    manager.start();
    ASSERT_TRUE(first->waitStarted());
    // The count takes in the running task as well as the queued ones, and the closed gate keeps
    // the first from ending in the meantime.
    EXPECT_EQ(manager.numActiveTasks(), 2) << "one running, one waiting";
    testsupport::processHubEvents();
    ASSERT_FALSE(outlet.of("status").empty());
    EXPECT_EQ(outlet.of("status").back().string, "Clearing frames...");
    // The expected value is a float widened to double, about 0.1000000015. The double 0.1 would
    // differ by far more than this comparison allows.
    EXPECT_DOUBLE_EQ(outlet.of("progress").back().real, 0.1f);

    first->open();
    ASSERT_TRUE(second->waitStarted());
    // The second task starts only after the first has left the manager, so the count has already
    // dropped from 2 to 1.
    EXPECT_EQ(manager.numActiveTasks(), 1);
    second->open();
    // Two separate things: the count drops on the manager's side, while the signals arrive only
    // when this thread processes its events.
    ASSERT_TRUE(managerEventually(
        [&] { return manager.numActiveTasks() == 0 && receiver.finished.size() == 2; }));
    EXPECT_EQ(log, (std::vector<QString>{"Clearing frames", "second"}));
    EXPECT_EQ(receiver.finished[0].first, "Clearing frames");
    EXPECT_EQ(receiver.finished[0].second, QThread::currentThread());
    EXPECT_FLOAT_EQ(first->progress(), 1.0f);
    // The status and the progress are two keys of the hub, delivered one after the other: wait
    // for both.
    ASSERT_TRUE(managerEventually([&] {
        return outlet.of("status").back().string == "Done." && !outlet.of("progress").empty() &&
               outlet.of("progress").back().real == 1.0;
    })) << "last progress " << outlet.of("progress").back().real;
}

// Each step holds one gated task in the manager's thread, so whatever is added after it surely
// stays queued while it is checked.
TEST(TaskManager, RelaysAStopRequestAndRecognisesAQueuedStopCommand)
{
    testsupport::qtApplication();
    std::vector<QString> log;
    std::mutex logMutex;
    auto running = gatedTask("running", &log, &logMutex, true);
    marv::TaskManager manager;
    manager.addTask(running);
    manager.start();
    ASSERT_TRUE(running->waitStarted());
    manager.requestStop();
    // The relay happens within requestStop, so no wait is needed before reading the count.
    EXPECT_EQ(running->stopRequests.load(), 1);

    EXPECT_FALSE(manager.isStopTaskQueued());
    auto plain = gatedTask("plain", &log, &logMutex, false);
    manager.addTask(plain);
    EXPECT_FALSE(manager.isStopTaskQueued()) << "no \"action\" parameter";
    running->open();
    ASSERT_TRUE(managerEventually([&] { return manager.numActiveTasks() == 0; }));

    auto stopRunning = gatedTask("stop running", &log, &logMutex, true);
    stopRunning->setParameter("action", "stop");
    manager.addTask(stopRunning);
    ASSERT_TRUE(stopRunning->waitStarted());
    EXPECT_FALSE(manager.isStopTaskQueued()) << "a running stop is no longer queued";
    // Stays queued behind the gated task. It has no scanner, yet it must still come to an end for
    // the count to reach 0 below.
    manager.addTask(marv::createScannerTask(ntk::Ptr<marv::Scanner>(), "Stopping", "stop"));
    EXPECT_TRUE(manager.isStopTaskQueued());
    stopRunning->open();
    ASSERT_TRUE(managerEventually([&] { return manager.numActiveTasks() == 0; }));
}

TEST(TaskManager, DropsQueuedTasksWhenDestroyed)
{
    std::vector<QString> log;
    std::mutex logMutex;
    auto queued = gatedTask("queued", &log, &logMutex, false);
    {
        // Never started, so the task cannot run before the manager is destroyed. The test's own
        // pointer keeps the task alive for the checks afterwards.
        marv::TaskManager manager;
        manager.addTask(queued);
    }
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(queued->isFinished());
}

TEST(TaskManager, TurnsAnEscapingExceptionIntoAHubErrorAndGoesOn)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error"});
    testsupport::TempDir dir("bvr-import");
    const QString recording = dir.file("take.bvr");
    {
        // The scope closes the file, so its three bytes are on disk before the import task runs.
        QFile file(recording);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("BVR");
    }
    const marv::TaskPtr import = marv::createTaskForAction("import_bvr", ntk::Ptr<marv::Scan>());
    ASSERT_TRUE(import);
    import->setParameter("bvr", recording);
    std::vector<QString> log;
    std::mutex logMutex;
    // Queued behind the failing import: its log entry shows that the manager's thread survived the
    // exception.
    auto next = gatedTask("next", &log, &logMutex, false);
    FinishedReceiver receiver;
    QObject::connect(import.get(), &marv::Task::taskFinished, &receiver, &FinishedReceiver::onFinished,
                     Qt::QueuedConnection);

    marv::TaskManager manager;
    manager.addTask(import);
    manager.addTask(next);
    manager.start();
    // The receiver is connected to the import alone, so this also demands that a task ended by an
    // exception reports that it finished.
    ASSERT_TRUE(managerEventually(
        [&] { return manager.numActiveTasks() == 0 && !receiver.finished.empty(); }));
    EXPECT_EQ(log, std::vector<QString>{"next"});
    const auto errors = outlet.of("error");
    ASSERT_FALSE(errors.empty());
    // The message joins the task's name and the text of the exception.
    EXPECT_EQ(errors.back().string, "import_bvr failed: Not implemented.");
}

} // namespace
