#include "uplink/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace uplink {

namespace {
// Between passes of a worker.
constexpr int kWorkerPeriodMs = 10;
// Linux keeps thread names to 15 characters.
constexpr size_t kMaxThreadNameLength = 15;
} // namespace

Thread::Thread(std::string name, std::function<void()> body, Priority priority)
    : name_(std::move(name)), body_(std::move(body)), priority_(priority)
{
}

Thread::~Thread()
{
    stopAndWait();
}

void Thread::setBody(std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
}

bool Thread::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != Idle)
        return false;
    if (thread_.joinable())
        thread_.join(); // a previous run that ended by itself
    state_ = Starting;
    thread_ = std::thread([this] { main(); });
    return true;
}

void Thread::main()
{
    // The end of the name says most ("Wire::Sender" of "uplink::Wire::Sender").
    std::string shortName = name_.rfind("uplink::", 0) == 0 ? name_.substr(8) : name_;
    if (shortName.size() > kMaxThreadNameLength)
        shortName = shortName.substr(shortName.size() - kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName.c_str());
    if (priority_ != Normal) {
        // Raising the priority needs privileges; without them the thread keeps the normal one.
        const int nice = priority_ == Lowest ? 19 : -10;
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), nice);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == Starting)
            state_ = Running;
    }
    run();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = Idle;
    condition_.notify_all();
}

void Thread::run()
{
    std::function<void()> body;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        body = body_;
    }
    if (body)
        body();
}

void Thread::stopAndWait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == Running || state_ == Starting)
        state_ = StopRequested;
    condition_.notify_all();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        return;
    condition_.wait(lock, [this] { return state_ == Idle; });
    if (thread_.joinable()) {
        std::thread finished = std::move(thread_);
        lock.unlock();
        finished.join();
    }
}

Thread::State Thread::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool Thread::waitFor(int milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_ != Running; });
    return state_ == Running;
}

WorkerThread::WorkerThread() : Thread("uplink::WorkerThread")
{
    setBody([this] { work(); });
}

WorkerThread::~WorkerThread()
{
    stopAndWait();
}

void WorkerThread::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    start(); // unless it runs already
}

size_t WorkerThread::pendingTasks() const
{
    std::lock_guard<std::mutex> lock(tasksMutex_);
    return tasks_.size();
}

void WorkerThread::work()
{
    while (isRunning()) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
        }
        if (task)
            task();
        waitFor(kWorkerPeriodMs);
    }
}

WorkerThread& processWorkerThread()
{
    static WorkerThread worker;
    return worker;
}

} // namespace uplink
