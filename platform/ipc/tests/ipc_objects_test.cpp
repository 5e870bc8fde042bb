// The POSIX objects behind the channel, between this process and forked children: names, the
// robust mutex after its holder is killed, the semaphore's count, lock files and the refusal of
// objects that are not this user's alone.

#include "ipc/LockFile.h"
#include "ipc/NamedSemaphore.h"
#include "ipc/Names.h"
#include "ipc/RobustMutex.h"
#include "ipc/SharedRegion.h"

#include "kvtest/ForkedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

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
