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
    // Destroyed by its own body (an owner deleted from one of its callbacks): the thread
    // finishes on the shared state alone, so let it go instead of joining itself.
    if (thread_.joinable())
        thread_.detach();
}

void Thread::setBody(std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    body_ = std::move(body);
}

bool Thread::start()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->state != Idle)
        return false;
    if (thread_.joinable())
        thread_.join(); // a previous run that ended by itself
    shared_->state = Starting;
    thread_ = std::thread(&Thread::main, this, shared_, name_, priority_);
    return true;
}

void Thread::main(Thread* self, std::shared_ptr<Shared> shared, std::string name, Priority priority)
{
    // The end of the name says most ("Wire::Sender" of "uplink::Wire::Sender").
    std::string shortName = name.rfind("uplink::", 0) == 0 ? name.substr(8) : name;
    if (shortName.size() > kMaxThreadNameLength)
        shortName = shortName.substr(shortName.size() - kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName.c_str());
    if (priority != Normal) {
        // Raising the priority needs privileges; without them the thread keeps the normal one.
        const int nice = priority == Lowest ? 19 : -10;
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), nice);
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->state == Starting)
            shared->state = Running;
    }
    self->run(); // `self` may be gone once this returns
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->state = Idle;
    shared->condition.notify_all();
}

void Thread::run()
{
    std::function<void()> body;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        body = body_;
    }
    if (body)
        body();
}

void Thread::stopAndWait()
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (shared_->state == Running || shared_->state == Starting)
        shared_->state = StopRequested;
    shared_->condition.notify_all();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        return;
    shared_->condition.wait(lock, [this] { return shared_->state == Idle; });
    if (thread_.joinable()) {
        std::thread finished = std::move(thread_);
        lock.unlock();
        finished.join();
    }
}

Thread::State Thread::state() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->state;
}

bool Thread::waitFor(int milliseconds)
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->condition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return shared_->state != Running; });
    return shared_->state == Running;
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
