// The POSIX objects behind the channel, between this process and forked children: names, the
// robust mutex after its holder is killed, the semaphore's count, lock files and the refusal of
// objects that are not this user's alone.

#include "ipc/GuardedCopy.h"
#include "ipc/LockFile.h"
#include "ipc/NamedSemaphore.h"
#include "ipc/Names.h"
#include "ipc/RobustMutex.h"
#include "ipc/SharedRegion.h"

#include "kvtest/ForkedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvipc::Failure;

// A name no other test (or test program) uses at the same time.
std::string uniqueName(const char* what)
{
    return kvipc::objectName(std::string("ipc_test_") + what + "_" + std::to_string(getpid()));
}

using Child = kvtest::ForkedChild;

TEST(IpcNames, AreThisUsersAndStayInTheirNamespace)
{
    const std::string uid = std::to_string(geteuid());
    const struct {
        const char* name;
        const char* bare;
    } cases[] = {
        {"Local\\XRService_a_Data", "XRService_a_Data"},
        {"Global\\Borvane_XRService_owo", "Borvane_XRService_owo"},
        {"plain", "plain"},
        {"Local\\../etc/x", ".._etc_x"},
        {"a\\b", "a_b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvipc::bareName(c.name), c.bare) << c.name;
        EXPECT_EQ(kvipc::objectName(c.name), "/kv" + uid + "_" + c.bare) << c.name;
    }
    Failure failure;
    const std::string path = kvipc::lockFilePath("Global\\x/y", failure);
    ASSERT_FALSE(path.empty()) << failure.text();
    EXPECT_EQ(path.substr(path.size() - 9), "/x_y.lock");
    struct stat info {};
    ASSERT_EQ(stat(path.substr(0, path.size() - 9).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(IpcSharedRegion, IsSharedWithAChildAndReusedOnlyWhenThisUsersAlone)
{
    const std::string name = uniqueName("region");
    kvipc::SharedRegion region;
    Failure failure;
    ASSERT_TRUE(region.create(name, 5000, failure)) << failure.text();
    EXPECT_FALSE(region.existed());
    EXPECT_GE(region.size(), 5000u);
    {
        Child child([&] {
            kvipc::SharedRegion opened;
            Failure f;
            if (!opened.open(name, true, f))
                return false;
            std::memcpy(opened.data() + 4000, "child", 5);
            return true;
        });
        ASSERT_TRUE(child.ready());
    }
    EXPECT_EQ(std::memcmp(region.data() + 4000, "child", 5), 0);

    kvipc::SharedRegion again;
    ASSERT_TRUE(again.create(name, 100, failure));
    EXPECT_TRUE(again.existed());
    EXPECT_EQ(std::memcmp(again.data() + 4000, "child", 5), 0);
    kvipc::SharedRegion reader;
    ASSERT_TRUE(reader.open(name, false, failure));
    EXPECT_EQ(reader.data()[4000], 'c');
    ASSERT_TRUE(region.unlink());
    EXPECT_FALSE(reader.open(name, false, failure));
    EXPECT_EQ(failure.code, ENOENT);

    // An object that others may read: neither reused nor opened.
    const std::string open = uniqueName("open_to_all");
    const int fd = shm_open(open.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0644);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    kvipc::SharedRegion squatted;
    Failure refused;
    EXPECT_FALSE(squatted.create(open, 4096, refused));
    EXPECT_EQ(refused.code, EACCES);
    EXPECT_FALSE(squatted.open(open, false, refused));
    shm_unlink(open.c_str());
}

// What another thread's attempt to take `mutex` at once gives (the mutex is recursive for this
// one); a taken mutex is let go again.
kvipc::RobustMutex::Lock elsewhere(kvipc::RobustMutex& mutex)
{
    kvipc::RobustMutex::Lock result = kvipc::RobustMutex::Lock::Failed;
    std::thread([&] {
        Failure f;
        result = mutex.lock(0, f);
        if (result == kvipc::RobustMutex::Lock::Acquired)
            mutex.unlock(f);
    }).join();
    return result;
}

TEST(IpcRobustMutex, AChildKilledWhileHoldingItLeavesItAbandonedOnce)
{
    const std::string name = uniqueName("mutex");
    kvipc::RobustMutex mutex;
    Failure failure;
    ASSERT_TRUE(mutex.create(name, failure)) << failure.text();
    {
        Child holder([&] {
            // Mapped until the child dies, as a holder's mutex is: the system finds it there.
            static kvipc::RobustMutex opened;
            Failure f;
            return opened.open(name, f) && opened.lock(kvipc::kWaitForever, f) == kvipc::RobustMutex::Lock::Acquired;
        });
        ASSERT_TRUE(holder.ready());
        EXPECT_EQ(mutex.lock(0, failure), kvipc::RobustMutex::Lock::TimedOut);
        holder.killHard();
    }
    ASSERT_EQ(mutex.lock(kvipc::kWaitForever, failure), kvipc::RobustMutex::Lock::Abandoned);
    mutex.markConsistent();
    // Recursive for its holder.
    EXPECT_EQ(mutex.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
    EXPECT_TRUE(mutex.unlock(failure));
    EXPECT_TRUE(mutex.unlock(failure));
    EXPECT_EQ(mutex.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
    EXPECT_TRUE(mutex.unlock(failure));
    EXPECT_TRUE(mutex.unlink());

    // No creator yet: opening fails.
    kvipc::RobustMutex missing;
    EXPECT_FALSE(missing.open(name, failure));
    EXPECT_EQ(missing.lock(0, failure), kvipc::RobustMutex::Lock::Failed);
}

// Another process of this user cuts the mutex's object to nothing, or rewrites it: the mutex
// itself is not in the object, so those that have it keep locking it (without a fault) and an
// opener after the cut is refused, not faulted.
TEST(IpcRobustMutex, CuttingOrRewritingItsObjectLeavesAttachedMutexesWorking)
{
    const std::string name = uniqueName("mutex_cut");
    kvipc::RobustMutex created, opened;
    Failure failure;
    ASSERT_TRUE(created.create(name, failure)) << failure.text();
    ASSERT_TRUE(opened.open(name, failure)) << failure.text();
    {
        // A creator again while the object is whole (a restarted one) takes the mutex in use.
        kvipc::RobustMutex restarted;
        ASSERT_TRUE(restarted.create(name, failure)) << failure.text();
        ASSERT_EQ(restarted.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
        EXPECT_EQ(elsewhere(opened), kvipc::RobustMutex::Lock::TimedOut);
        EXPECT_TRUE(restarted.unlock(failure));
    }
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    for (kvipc::RobustMutex* mutex : {&created, &opened}) {
        ASSERT_EQ(mutex->lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
        EXPECT_TRUE(mutex->unlock(failure));
    }
    ASSERT_EQ(opened.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
    EXPECT_EQ(elsewhere(created), kvipc::RobustMutex::Lock::TimedOut) << "one mutex for both";
    EXPECT_TRUE(opened.unlock(failure));

    kvipc::RobustMutex late;
    EXPECT_FALSE(late.open(name, failure));
    // Grown back as zeros, or filled with a reference to no mutex of this creator.
    ASSERT_EQ(ftruncate(fd, info.st_size), 0);
    EXPECT_FALSE(late.open(name, failure));
    EXPECT_EQ(failure.code, EAGAIN);
    const uint32_t forged[4] = {0x4b564d58, 0, 0, 0};
    ASSERT_EQ(pwrite(fd, forged, sizeof(forged), 0), ssize_t(sizeof(forged)));
    EXPECT_FALSE(late.open(name, failure));
    EXPECT_FALSE(late.isOpen());

    // A creator again (a restarted one) cannot take the mutex in use any more: it makes another.
    kvipc::RobustMutex again;
    ASSERT_TRUE(again.create(name, failure)) << failure.text();
    ASSERT_EQ(again.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
    EXPECT_EQ(elsewhere(opened), kvipc::RobustMutex::Lock::Acquired);
    EXPECT_TRUE(again.unlock(failure));
    ASSERT_TRUE(late.open(name, failure)) << failure.text();
    ASSERT_EQ(late.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
    EXPECT_EQ(elsewhere(again), kvipc::RobustMutex::Lock::TimedOut);
    EXPECT_TRUE(late.unlock(failure));
    close(fd);
    EXPECT_TRUE(created.unlink());
}

// The holder's upkeep of a damaged object: after another process of this user cut the object,
// wrote a reference to no mutex of this creator into it, or removed its name, republish makes it
// name the same mutex again, so that a later opener attaches the mutex the others hold; an object
// that is whole is left as it is. The opener's check is the same throughout.
TEST(IpcRobustMutex, RepublishingADamagedObjectLetsLaterOpenersAttachTheSameMutex)
{
    const std::string name = uniqueName("mutex_republish");
    kvipc::RobustMutex created;
    Failure failure;
    ASSERT_TRUE(created.create(name, failure)) << failure.text();
    bool repaired = true;
    ASSERT_TRUE(created.republish(repaired, failure)) << failure.text();
    EXPECT_FALSE(repaired) << "a whole object is left as it is";

    const uint32_t forged[4] = {0x4b564d58, 0, 0, 0};
    const struct
    {
        const char* damage;
        std::function<void()> apply;
    } damages[] = {
        {"cut to nothing",
         [&] {
             const int fd = shm_open(name.c_str(), O_RDWR, 0);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 0), 0);
             close(fd);
         }},
        {"a reference to no mutex of this creator",
         [&] {
             const int fd = shm_open(name.c_str(), O_RDWR, 0);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, forged, sizeof(forged), 0), ssize_t(sizeof(forged)));
             close(fd);
         }},
        {"name removed", [&] { ASSERT_EQ(shm_unlink(name.c_str()), 0); }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.damage);
        d.apply();
        kvipc::RobustMutex late;
        EXPECT_FALSE(late.open(name, failure));
        ASSERT_TRUE(created.republish(repaired, failure)) << failure.text();
        EXPECT_TRUE(repaired);
        ASSERT_TRUE(late.open(name, failure)) << failure.text();
        ASSERT_EQ(late.lock(0, failure), kvipc::RobustMutex::Lock::Acquired);
        EXPECT_FALSE(elsewhere(created) == kvipc::RobustMutex::Lock::Acquired) << "the creator's mutex";
        EXPECT_TRUE(late.unlock(failure));
        EXPECT_TRUE(elsewhere(created) == kvipc::RobustMutex::Lock::Acquired);
    }
    kvipc::RobustMutex none;
    EXPECT_FALSE(none.republish(repaired, failure)) << "no mutex held";
    EXPECT_EQ(failure.code, EINVAL);
    EXPECT_TRUE(created.unlink());
}

TEST(IpcNamedSemaphore, CountsPostsOfAnotherProcess)
{
    const std::string name = uniqueName("semaphore");
    kvipc::NamedSemaphore semaphore;
    Failure failure;
    ASSERT_TRUE(semaphore.create(name, failure)) << failure.text();
    EXPECT_EQ(semaphore.value(failure), 0);
    EXPECT_EQ(semaphore.wait(0, failure), kvipc::NamedSemaphore::Wait::TimedOut);
    {
        Child poster([&] {
            kvipc::NamedSemaphore opened;
            Failure f;
            return opened.open(name, f) && opened.post(f) && opened.post(f);
        });
        ASSERT_TRUE(poster.ready());
    }
    EXPECT_EQ(semaphore.value(failure), 2);
    EXPECT_EQ(semaphore.wait(kvipc::kWaitForever, failure), kvipc::NamedSemaphore::Wait::Signalled);
    EXPECT_EQ(semaphore.wait(100, failure), kvipc::NamedSemaphore::Wait::Signalled);
    EXPECT_EQ(semaphore.value(failure), 0);
    kvipc::NamedSemaphore reused;
    ASSERT_TRUE(reused.create(name, failure));
    ASSERT_TRUE(reused.post(failure));
    EXPECT_EQ(semaphore.value(failure), 1);
    EXPECT_TRUE(semaphore.unlink());
    EXPECT_FALSE(reused.open(name, failure));
}

// The file behind a semaphore of this name.
std::string semaphoreFileOf(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

// Another process cuts the semaphore's file short (to nothing, to less than a semaphore): every
// operation fails with EINVAL instead of faulting on the missing bytes, and the file cannot be
// opened; made whole again (zero bytes: a count of 0), it counts again. Semaphores made by
// sem_open and made here are the same file: either opens the other's.
TEST(IpcNamedSemaphore, AFileCutShortByAnotherProcessFailsItsOperations)
{
    for (const off_t cut : {off_t(0), off_t(8), off_t(sizeof(sem_t) - 1)}) {
        SCOPED_TRACE(cut);
        const std::string name = uniqueName("cut_semaphore");
        kvipc::NamedSemaphore semaphore;
        Failure failure;
        ASSERT_TRUE(semaphore.create(name, failure)) << failure.text();
        {
            Child cutter([&] { return truncate(semaphoreFileOf(name).c_str(), cut) == 0; });
            ASSERT_TRUE(cutter.ready());
        }
        EXPECT_FALSE(semaphore.isWhole());
        failure = Failure();
        EXPECT_EQ(semaphore.value(failure), -1);
        EXPECT_EQ(failure.code, EINVAL);
        EXPECT_FALSE(semaphore.post(failure));
        EXPECT_EQ(semaphore.wait(0, failure), kvipc::NamedSemaphore::Wait::Failed);
        EXPECT_EQ(semaphore.wait(kvipc::kWaitForever, failure), kvipc::NamedSemaphore::Wait::Failed);
        kvipc::NamedSemaphore opened;
        EXPECT_FALSE(opened.open(name, failure));
        EXPECT_EQ(failure.code, EINVAL);

        ASSERT_EQ(truncate(semaphoreFileOf(name).c_str(), off_t(sizeof(sem_t))), 0);
        EXPECT_TRUE(semaphore.isWhole());
        EXPECT_EQ(semaphore.value(failure), 0);
        ASSERT_TRUE(opened.open(name, failure)) << failure.text();
        EXPECT_TRUE(opened.post(failure));
        EXPECT_EQ(semaphore.wait(0, failure), kvipc::NamedSemaphore::Wait::Signalled);
        EXPECT_TRUE(semaphore.unlink());
    }

    const std::string name = uniqueName("shared_semaphore");
    Failure failure;
    sem_t* system = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(system, SEM_FAILED);
    kvipc::NamedSemaphore ours;
    ASSERT_TRUE(ours.open(name, failure)) << failure.text();
    ASSERT_TRUE(ours.post(failure));
    int count = -1;
    ASSERT_EQ(sem_getvalue(system, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(sem_post(system), 0);
    EXPECT_EQ(ours.value(failure), 2);
    sem_close(system);
    ours.close();
    ASSERT_EQ(sem_unlink(name.c_str()), 0);

    kvipc::NamedSemaphore made;
    ASSERT_TRUE(made.create(name, failure)) << failure.text();
    struct stat info {};
    ASSERT_EQ(stat(semaphoreFileOf(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, off_t(sizeof(sem_t)));
    system = sem_open(name.c_str(), 0);
    ASSERT_NE(system, SEM_FAILED);
    ASSERT_EQ(sem_post(system), 0);
    EXPECT_EQ(made.wait(0, failure), kvipc::NamedSemaphore::Wait::Signalled);
    ASSERT_TRUE(made.post(failure));
    EXPECT_EQ(sem_trywait(system), 0);
    sem_close(system);
    EXPECT_TRUE(made.unlink());
}

// The number of sleeping waiters a semaphore's word registers (its high half).
uint64_t waitersIn(const std::string& file)
{
    const int fd = open(file.c_str(), O_RDONLY);
    uint64_t word = 0;
    const bool read = fd >= 0 && pread(fd, &word, sizeof(word), 0) == ssize_t(sizeof(word));
    if (fd >= 0)
        close(fd);
    return read ? word >> 32 : 0;
}

// Another process cuts the file while a wait sleeps on it (once the waiter is registered): the
// wait fails when it wakes instead of faulting on the missing bytes; a process that cuts and
// grows the file back over and over while this one posts, counts and waits costs failed
// operations only.
TEST(IpcNamedSemaphore, AFileCutWhileAWaitSleepsOrBetweenItsChecksFailsTheOperation)
{
    const std::string name = uniqueName("sleeping_semaphore");
    const std::string file = semaphoreFileOf(name);
    kvipc::NamedSemaphore semaphore;
    Failure failure;
    ASSERT_TRUE(semaphore.create(name, failure)) << failure.text();
    {
        Child cutter([&] {
            while (waitersIn(file) == 0) {
                struct timespec nap {0, 200000};
                nanosleep(&nap, nullptr);
            }
            return truncate(file.c_str(), 0) == 0;
        });
        // Each attempt sleeps until the cutter has seen it waiting or it times out.
        kvipc::NamedSemaphore::Wait wait = kvipc::NamedSemaphore::Wait::TimedOut;
        for (int attempt = 0; attempt < 200 && wait == kvipc::NamedSemaphore::Wait::TimedOut; ++attempt)
            wait = semaphore.wait(300, failure);
        EXPECT_EQ(wait, kvipc::NamedSemaphore::Wait::Failed);
        EXPECT_EQ(failure.code, EINVAL);
        EXPECT_TRUE(cutter.ready());
    }
    EXPECT_FALSE(semaphore.isWhole());
    ASSERT_EQ(truncate(file.c_str(), off_t(sizeof(sem_t))), 0);
    ASSERT_TRUE(semaphore.post(failure));
    EXPECT_EQ(semaphore.wait(0, failure), kvipc::NamedSemaphore::Wait::Signalled);

    // Cut and grown back while a wait sleeps: the waiter's registration went with the cut, so the
    // wait that then times out on the fresh word leaves it with no waiter (the count of waiters
    // does not wrap round, which would hide a sem_open user's sleep from every later post).
    {
        Child cutter([&] {
            while (waitersIn(file) == 0) {
                struct timespec nap {0, 200000};
                nanosleep(&nap, nullptr);
            }
            return truncate(file.c_str(), 0) == 0 && truncate(file.c_str(), off_t(sizeof(sem_t))) == 0;
        });
        bool cutDuringAWait = false;
        for (int attempt = 0; attempt < 200 && !cutDuringAWait; ++attempt) {
            EXPECT_NE(semaphore.wait(300, failure), kvipc::NamedSemaphore::Wait::Signalled);
            cutDuringAWait = cutter.finished();
        }
        EXPECT_TRUE(cutter.ready());
        EXPECT_TRUE(semaphore.isWhole());
        EXPECT_EQ(waitersIn(file), 0u);
        EXPECT_EQ(semaphore.value(failure), 0);
    }

    {
        Child flicker([&] {
            for (;;) {
                (void)!truncate(file.c_str(), 0);
                (void)!truncate(file.c_str(), off_t(sizeof(sem_t)));
            }
            return true;
        });
        constexpr int kMostRounds = 200000;
        int failed = 0, done = 0;
        for (int round = 0; round < kMostRounds && (failed < 100 || done < 100); ++round) {
            Failure f;
            const bool posted = semaphore.post(f);
            const int count = semaphore.value(f);
            const kvipc::NamedSemaphore::Wait wait = semaphore.wait(round % 8 == 0 ? 1 : 0, f);
            failed += !posted + (count < 0) + (wait == kvipc::NamedSemaphore::Wait::Failed);
            done += posted + (count >= 0) + (wait == kvipc::NamedSemaphore::Wait::Signalled);
        }
        EXPECT_GE(failed, 100);
        EXPECT_GE(done, 100);
    }
    // Grown back from nothing: a count of 0.
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    ASSERT_EQ(truncate(file.c_str(), off_t(sizeof(sem_t))), 0);
    EXPECT_TRUE(semaphore.isWhole());
    EXPECT_EQ(semaphore.value(failure), 0);
    EXPECT_TRUE(semaphore.unlink());
}

// A sleeper of either kind is woken by a post of the other: one here woken by sem_post, one in
// sem_clockwait woken by a post here (each posted once the sleeper is registered).
TEST(IpcNamedSemaphore, SleepersAreWokenByPostsOfTheCLibrarysSemaphores)
{
    const std::string name = uniqueName("waking_semaphore");
    const std::string file = semaphoreFileOf(name);
    kvipc::NamedSemaphore ours;
    Failure failure;
    ASSERT_TRUE(ours.create(name, failure)) << failure.text();
    sem_t* system = sem_open(name.c_str(), 0);
    ASSERT_NE(system, SEM_FAILED);
    const auto untilAWaiter = [&] {
        while (waitersIn(file) == 0)
            std::this_thread::yield();
    };

    kvipc::NamedSemaphore::Wait woken = kvipc::NamedSemaphore::Wait::Failed;
    std::thread sleeper([&] {
        Failure f;
        woken = ours.wait(30000, f);
    });
    untilAWaiter();
    ASSERT_EQ(sem_post(system), 0);
    sleeper.join();
    EXPECT_EQ(woken, kvipc::NamedSemaphore::Wait::Signalled);

    int result = -1;
    std::thread systemSleeper([&] {
        struct timespec at {};
        clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_sec += 30;
        result = sem_clockwait(system, CLOCK_MONOTONIC, &at);
    });
    untilAWaiter();
    ASSERT_TRUE(ours.post(failure));
    systemSleeper.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(waitersIn(file), 0u);
    EXPECT_EQ(ours.value(failure), 0);
    sem_close(system);
    EXPECT_TRUE(ours.unlink());
}

// A shared mapping of two pages whose object then keeps only its first: the second page faults.
struct CutMapping {
    long page = sysconf(_SC_PAGESIZE);
    int fd = memfd_create("ipc_test_guarded_copy", MFD_CLOEXEC);
    uint8_t* bytes = nullptr;

    CutMapping()
    {
        if (fd < 0 || ftruncate(fd, 2 * page) != 0)
            return;
        void* mapped = mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            return;
        bytes = static_cast<uint8_t*>(mapped);
        for (long i = 0; i < 2 * page; ++i)
            bytes[i] = uint8_t(i * 7);
        if (ftruncate(fd, page) != 0)
            bytes = nullptr;
    }
    ~CutMapping()
    {
        if (bytes)
            munmap(bytes, size_t(2 * page));
        if (fd >= 0)
            close(fd);
    }
};

// How a forked child that runs `body` ends: its exit code, or 1000 + the signal that ended it.
int endOfChild(const std::function<void()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

void exitSeven(int) { _exit(7); }

// Set in a process the guarded-access tests start of their own.
constexpr const char* kOwnProcess = "KV_IPC_TEST_OWN_PROCESS";

// A copy that reaches bytes the object no longer backs fails instead of ending the process (and
// the process copies on); a copy within them succeeds. A fault outside a guarded copy still goes
// to the handler the process had (its own, or the default action that ends it): it is never
// swallowed.
TEST(IpcGuardedCopy, AFaultInsideTheCopyFailsItAndOthersKeepTheirHandler)
{
    CutMapping mapping;
    ASSERT_NE(mapping.bytes, nullptr);
    const size_t page = size_t(mapping.page);

    // Run first in a child, so that its own handler is the one there before the guard's.
    EXPECT_EQ(endOfChild([&] {
                  struct sigaction own {};
                  own.sa_handler = exitSeven;
                  sigemptyset(&own.sa_mask);
                  sigaction(SIGBUS, &own, nullptr);
                  std::vector<uint8_t> out(2 * page);
                  if (kvipc::copyFromSharedMapping(out.data(), mapping.bytes, 2 * page))
                      _exit(3);
                  volatile uint8_t touched = mapping.bytes[page + 1];
                  (void)touched;
                  _exit(4);
              }),
              7);

    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> out(2 * page, 0);
        EXPECT_FALSE(kvipc::copyFromSharedMapping(out.data(), mapping.bytes, 2 * page));
        EXPECT_FALSE(kvipc::copyFromSharedMapping(out.data(), mapping.bytes + page, 1));
        ASSERT_TRUE(kvipc::copyFromSharedMapping(out.data(), mapping.bytes, page));
        for (size_t i = 0; i < page; ++i)
            ASSERT_EQ(out[i], uint8_t(i * 7)) << i;
        EXPECT_TRUE(kvipc::copyFromSharedMapping(out.data(), mapping.bytes, 0));
    }

    // Here the handler before the guard's is the default action (or a sanitizer's report): the
    // child does not get past the fault.
    const int end = endOfChild([&] {
        volatile uint8_t touched = mapping.bytes[page + 1];
        (void)touched;
        _exit(5);
    });
    EXPECT_NE(end, -1);
    EXPECT_NE(end, 5);
    EXPECT_NE(end, 0);
}

// Faults inside guarded accesses (a copy out, a copy in, each atomic operation) fail them and
// leave the thread's signal mask as it was: SIGBUS not blocked (so the next fault is caught
// too) and a signal the thread blocked still blocked. The previous handler of a fault outside
// the guard runs with SIGBUS blocked, as it was installed to.
TEST(IpcGuardedCopy, GuardedAccessesFailOnAFaultAndLeaveTheSignalMaskAsItWas)
{
    CutMapping mapping;
    ASSERT_NE(mapping.bytes, nullptr);
    const size_t page = size_t(mapping.page);
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    uint64_t* word = reinterpret_cast<uint64_t*>(mapping.bytes + page);
    uint64_t* backed = reinterpret_cast<uint64_t*>(mapping.bytes);
    for (int round = 0; round < 2; ++round) {
        uint8_t scratch[16] = {};
        EXPECT_FALSE(kvipc::copyToSharedMapping(mapping.bytes + page - 8, scratch, sizeof(scratch)));
        uint64_t value = 0, expected = 0;
        bool exchanged = false;
        EXPECT_FALSE(kvipc::guardedLoad(word, value));
        EXPECT_FALSE(kvipc::guardedCompareExchange(word, expected, 1, exchanged));
        EXPECT_FALSE(kvipc::guardedFetchAdd(word, 1, value));
        sigset_t now;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
        EXPECT_FALSE(sigismember(&now, SIGBUS));
        EXPECT_TRUE(sigismember(&now, SIGUSR1));
    }
    // Within the backed page they work.
    uint64_t start = 0, previous = 0;
    ASSERT_TRUE(kvipc::guardedLoad(backed, start));
    ASSERT_TRUE(kvipc::guardedFetchAdd(backed, 5, previous));
    EXPECT_EQ(previous, start);
    uint64_t expected = start;
    bool exchanged = false;
    ASSERT_TRUE(kvipc::guardedCompareExchange(backed, expected, 11, exchanged));
    EXPECT_FALSE(exchanged);
    EXPECT_EQ(expected, start + 5);
    ASSERT_TRUE(kvipc::guardedCompareExchange(backed, expected, 11, exchanged));
    EXPECT_TRUE(exchanged);
    const uint8_t in[4] = {1, 2, 3, 4};
    ASSERT_TRUE(kvipc::copyToSharedMapping(mapping.bytes + 100, in, sizeof(in)));
    EXPECT_EQ(std::memcmp(mapping.bytes + 100, in, sizeof(in)), 0);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);

    // A handler installed before the guard's, in a process of its own (this one has the guard's
    // installed already): the guard's jump does not apply to it, and it runs with SIGBUS
    // blocked, as it was installed to.
    EXPECT_EQ(endOfChild([] {
                  setenv(kOwnProcess, "1", 1);
                  execl("/proc/self/exe", "/proc/self/exe",
                        "--gtest_filter=IpcGuardedCopy.DISABLED_AHandlerBeforeTheGuardsInAProcessOfItsOwn",
                        "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
                  _exit(2);
              }),
              8);
}

// Run by the test above only, in a fresh process: exits 8 when its own handler took the fault
// outside the guard with SIGBUS blocked.
TEST(IpcGuardedCopy, DISABLED_AHandlerBeforeTheGuardsInAProcessOfItsOwn)
{
    if (!std::getenv(kOwnProcess))
        GTEST_SKIP();
    struct sigaction own {};
    own.sa_handler = [](int) {
        sigset_t inside;
        pthread_sigmask(SIG_SETMASK, nullptr, &inside);
        _exit(sigismember(&inside, SIGBUS) ? 8 : 9);
    };
    sigemptyset(&own.sa_mask);
    sigaction(SIGBUS, &own, nullptr);
    CutMapping mapping;
    if (!mapping.bytes)
        _exit(5);
    uint64_t value = 0;
    if (kvipc::guardedLoad(reinterpret_cast<uint64_t*>(mapping.bytes + mapping.page), value))
        _exit(3);
    volatile uint8_t touched = mapping.bytes[mapping.page + 1];
    (void)touched;
    _exit(4);
}

TEST(IpcLockFile, SharedHoldersAreSeenUntilTheyDie)
{
    Failure failure;
    const std::string path = kvipc::lockFilePath("ipc_test_lock_" + std::to_string(getpid()), failure);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(kvipc::LockFile::probe(path, failure), kvipc::LockFile::Probe::Free);
    {
        Child holder([&] {
            // Held until the child is killed.
            static kvipc::LockFile lock;
            Failure f;
            return lock.lock(path, kvipc::LockFile::Kind::Shared, f);
        });
        ASSERT_TRUE(holder.ready());
        EXPECT_EQ(kvipc::LockFile::probe(path, failure), kvipc::LockFile::Probe::Held);
        // A second shared holder here, then it lets go: the child still holds the file.
        {
            kvipc::LockFile mine;
            ASSERT_TRUE(mine.lock(path, kvipc::LockFile::Kind::Shared, failure));
        }
        EXPECT_EQ(kvipc::LockFile::probe(path, failure), kvipc::LockFile::Probe::Held);
        holder.killHard();
    }
    EXPECT_EQ(kvipc::LockFile::probe(path, failure), kvipc::LockFile::Probe::Free);
    struct stat info {};
    EXPECT_NE(stat(path.c_str(), &info), 0) << "a free lock file is removed";

    kvipc::LockFile exclusive;
    ASSERT_TRUE(exclusive.lock(path, kvipc::LockFile::Kind::Exclusive, failure));
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    exclusive.unlock();
    EXPECT_NE(stat(path.c_str(), &info), 0);
}

} // namespace
