// Named buffers and system-wide objects between this process and forked children: opening with
// no creator, the semaphore's two pending writes, a writer killed while it holds the mutex, and
// activities and mutexes that end with their process.

#include <KV/SharedMemoryBuffer.h>
#include <KV/SystemWideObjects.h>

#include "kvtest/ForkedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Buffer = KV::SharedMemoryBuffer;

// The process id keeps concurrent runs apart. Tests build the name before forking and the child
// captures it; calling this in the child would give a different name.
std::string uniqueName(const char* what) { return std::string("Local\\xr_test_") + what + "_" + std::to_string(getpid()); }

// Only constructs the buffer; nothing can be read or written until initialize() succeeds.
std::unique_ptr<Buffer> makeBuffer(Buffer::InitializationMode mode, Buffer::AccessType access, const std::string& name,
                                   uint64_t size = 1024)
{
    return std::make_unique<Buffer>(mode, access, Buffer::SynchronizationMode::WaitForNewData, name, size);
}

using Child = kvtest::ForkedChild;

// On Linux, POSIX shared memory objects appear as files under /dev/shm. Object names begin with a
// slash, so joining the two gives the path.
bool objectExists(const std::string& name) { return access(("/dev/shm" + name).c_str(), F_OK) == 0; }

TEST(SharedMemoryBuffer, OpenWithoutACreatorFailsAndSaysWhy)
{
    auto buffer = makeBuffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadOnly, uniqueName("nobody"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(buffer->initialize());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("System call failure in KV::SharedMemoryBuffer::That::initialize_Open [OpenMutexA]: "
                       "No such file or directory (context: " +
                       buffer->dataObjectName() + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OpenMutexA is returning nullptr."), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << "opening reports without the error line";
    // After a failed initialize every access must return its own failure value: null, false or
    // InvalidSize.
    EXPECT_FALSE(buffer->isInitialized());
    EXPECT_EQ(buffer->acquireInputBuffer(0), nullptr);
    EXPECT_EQ(buffer->acquireOutputBuffer(8, 0), nullptr);
    uint8_t byte = 0;
    EXPECT_FALSE(buffer->readByte(byte, 0));
    EXPECT_EQ(buffer->writeData(&byte, 1, 0), Buffer::InvalidSize);
}

TEST(SharedMemoryBuffer, NamesArePerUserAndGoWithTheCreator)
{
    const std::string name = uniqueName("names");
    auto creator = makeBuffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadWrite, name);
    // Drops the six characters of the "Local\" prefix and puts the user id in front: for user 1000
    // and process 123 the base is "/kv1000_xr_test_names_123".
    const std::string base = "/kv" + std::to_string(geteuid()) + "_" + name.substr(6);
    EXPECT_EQ(creator->dataObjectName(), base + "_Data");
    EXPECT_EQ(creator->mutexObjectName(), base + "_Mutex");
    EXPECT_EQ(creator->semaphoreObjectName(), base + "_NewDataWrittenSemaphore");
    ASSERT_TRUE(creator->initialize());
    // Initializing a buffer twice is allowed and succeeds again.
    EXPECT_TRUE(creator->initialize());
    struct stat info {};
    ASSERT_EQ(stat(("/dev/shm" + creator->dataObjectName()).c_str(), &info), 0);
    // Only the owning user may read or write the object.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 4096) << "a 1,024-byte buffer spans a page";
    // The request is written through a 4,096-byte view.
    uint8_t* view = creator->acquireOutputBuffer(4096, 100);
    ASSERT_NE(view, nullptr);
    creator->releaseOutputBuffer(view);
    // One byte more than the mapped page is refused, although 4,096 was accepted for a buffer
    // asked for with 1,024.
    EXPECT_EQ(creator->acquireOutputBuffer(4097, 100), nullptr);

    // The objects already exist, so OpenOrCreate acts as an opener here and its release must not
    // remove them.
    auto opener = makeBuffer(Buffer::InitializationMode::OpenOrCreate, Buffer::AccessType::ReadOnly, name);
    ASSERT_TRUE(opener->initialize());
    opener->release();
    EXPECT_TRUE(objectExists(creator->dataObjectName())) << "an opener leaves the objects";
    creator->release();
    EXPECT_FALSE(objectExists(creator->dataObjectName()));
    EXPECT_FALSE(objectExists(creator->mutexObjectName()));
    EXPECT_FALSE(objectExists(creator->semaphoreObjectName()));
    ASSERT_TRUE(creator->initialize()) << "a released buffer initialises again";
}

TEST(SharedMemoryBuffer, TwoUnreadWritesAreCountedAndAThirdSignalIsDropped)
{
    const std::string name = uniqueName("pending");
    auto reader = makeBuffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadOnly, name);
    ASSERT_TRUE(reader->initialize());
    // Capture starts before the fork, so the child inherits the redirected stderr and its messages
    // land in this log too.
    testing::internal::CaptureStderr();
    {
        // Three writes with no read in between: each overwrites the same block, but only two
        // signals can be pending.
        Child writer([&] {
            auto buffer = makeBuffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadWrite, name);
            return buffer->initialize() && buffer->writeInteger(1, 1000) && buffer->writeInteger(2, 1000) &&
                   buffer->writeInteger(3, 1000);
        });
        ASSERT_TRUE(writer.ready());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Dropping the third signal is normal and must not be reported as a failure.
    EXPECT_EQ(log.find("releaseOutputBuffer"), std::string::npos) << log;
    EXPECT_EQ(reader->pendingWrites(), 2);
    int32_t value = 0;
    // Takes the first of the two signals. The values 1 and 2 are already overwritten, so this read
    // yields 3.
    ASSERT_TRUE(reader->readInteger(value, Buffer::BlockForever));
    EXPECT_EQ(value, 3) << "the block holds the last write";
    ASSERT_TRUE(reader->readInteger(value, 1000));
    EXPECT_EQ(reader->pendingWrites(), 0);
    EXPECT_EQ(reader->acquireInputBuffer(0), nullptr) << "no third signal";
}

TEST(SharedMemoryBuffer, AWriterKilledWhileHoldingTheMutexFailsTheInputSideAndNotTheOutputSide)
{
    // Each side gets a fresh buffer and a fresh victim, since the first acquire after the kill
    // also makes the mutex usable again.
    for (const bool inputSide : {true, false}) {
        SCOPED_TRACE(inputSide ? "input side" : "output side");
        const std::string name = uniqueName(inputSide ? "killed_in" : "killed_out");
        auto survivor = makeBuffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadWrite, name);
        ASSERT_TRUE(survivor->initialize());
        Child writer([&] {
            // Kept mapped until the child dies, holding the mutex.
            static std::unique_ptr<Buffer> buffer;
            buffer = makeBuffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadWrite, name);
            // The completed writeByte leaves one pending signal for the survivor to consume; the
            // acquire after it takes the mutex and is never released.
            return buffer->initialize() && buffer->writeByte(7, 1000) && buffer->acquireOutputBuffer(16, 1000);
        });
        ASSERT_TRUE(writer.ready());
        EXPECT_EQ(survivor->acquireOutputBuffer(16, 0), nullptr) << "the child holds the mutex";
        writer.killHard();
        if (inputSide) {
            // Even with BlockForever this returns null: the signal is there, but the mutex holder
            // died and may have left the block half written.
            EXPECT_EQ(survivor->acquireInputBuffer(Buffer::BlockForever), nullptr);
            EXPECT_EQ(survivor->pendingWrites(), 0) << "the signal was consumed";
        }
        // The mutex is usable again either way.
        uint8_t* view = survivor->acquireOutputBuffer(16, Buffer::BlockForever);
        ASSERT_NE(view, nullptr);
        view[0] = 9;
        survivor->releaseOutputBuffer(view);
        uint8_t byte = 0;
        // On the output side the child's signal is still pending next to the survivor's own, so
        // two are counted; the read takes one and still sees 9, the last write.
        ASSERT_TRUE(survivor->readByte(byte, 1000));
        EXPECT_EQ(byte, 9);
    }
}

// Another process cuts a buffer's object to nothing and grows it back, over and over, while
// this one writes 1 MiB into it and reads it back: a cut that lands inside a copy fails that
// write or read (InvalidSize) instead of ending the process. Left whole, the buffer carries the
// bytes as before.
TEST(SharedMemoryBuffer, ReadsAndWritesOfAnObjectCutMeanwhileFailAndNotTheProcess)
{
    constexpr uint64_t kBytes = 1u << 20;
    const std::string name = uniqueName("flicker");
    auto writer = makeBuffer(Buffer::InitializationMode::Create, Buffer::AccessType::ReadWrite, name, kBytes);
    ASSERT_TRUE(writer->initialize());
    auto reader = makeBuffer(Buffer::InitializationMode::Open, Buffer::AccessType::ReadOnly, name, kBytes);
    ASSERT_TRUE(reader->initialize());
    const std::string object = writer->dataObjectName();
    std::vector<uint8_t> out(kBytes), in(kBytes);
    // Wraps modulo 256, for example 20 * 13 = 260 gives 4. The pattern differs from the zeros that
    // a regrown object is filled with.
    for (uint64_t i = 0; i < kBytes; ++i)
        out[i] = uint8_t(i * 13);
    testing::internal::CaptureStderr();
    {
        // The child resizes the object directly, without taking the buffer's mutex, so a cut can
        // fall in the middle of a copy.
        Child flicker([&] {
            const int fd = shm_open(object.c_str(), O_RDWR, 0);
            for (;;) {
                (void)!ftruncate(fd, 0);
                (void)!ftruncate(fd, off_t(kBytes));
            }
            // Never reached; it gives the lambda its bool result. As the loop doesn't end, the
            // test doesn't wait for ready() here.
            return true;
        });
        int failed = 0;
        // A round can add two failures, so the count may end at 21; the check below therefore asks
        // for at least 20.
        for (int round = 0; round < 2000 && failed < 20; ++round) {
            failed += writer->writeData(out.data(), kBytes, 100) != kBytes;
            failed += reader->readData(in.data(), kBytes, 0) != kBytes;
        }
        EXPECT_GE(failed, 20);
    }
    // Ends the capture and discards the messages of the provoked failures.
    testing::internal::GetCapturedStderr();
    // Whole again, whatever instant the peer was stopped at.
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The child may have been stopped between cutting and growing, so the size is set again here.
    ASSERT_EQ(ftruncate(fd, off_t(kBytes)), 0);
    close(fd);
    // Uses up signals left over from the rounds above, so that the final read answers the final
    // write.
    while (reader->readData(in.data(), kBytes, 0) != Buffer::InvalidSize) {
    }
    ASSERT_EQ(writer->mappedSize(), kBytes);
    ASSERT_EQ(writer->writeData(out.data(), kBytes, 100), kBytes);
    ASSERT_EQ(reader->readData(in.data(), kBytes, 100), kBytes);
    EXPECT_EQ(in, out);
}

TEST(SystemWideActivity, IsSeenFromAnotherProcessUntilItsHolderDies)
{
    const std::string name = "Global\\xr_test_activity_" + std::to_string(getpid());
    KV::SystemWideActivity mine(name);
    EXPECT_FALSE(mine.isRunningInAnyProcess());
    Child other([&] {
        // Static, so the activity outlives the lambda and stays held until the child is killed.
        static KV::SystemWideActivity activity(name);
        return activity.start() && activity.isRunningInThisProcess() && !activity.isRunningInAnotherProcess();
    });
    ASSERT_TRUE(other.ready());
    EXPECT_TRUE(mine.isRunningInAnotherProcess());
    EXPECT_FALSE(mine.isRunningInThisProcess());
    // An activity isn't exclusive: this process can start it while the child still holds it.
    ASSERT_TRUE(mine.start());
    EXPECT_TRUE(mine.start());
    EXPECT_FALSE(mine.isRunningInAnotherProcess()) << "false while this object holds it";
    EXPECT_TRUE(mine.isRunningInAnyProcess());
    // One stop undoes both starts, since the query below could not report the other process while
    // this object still held the activity.
    mine.stop();
    EXPECT_TRUE(mine.isRunningInAnotherProcess()) << "stopping here leaves the other holder";
    // The child dies without calling stop, and its hold must end with it.
    other.killHard();
    EXPECT_FALSE(mine.isRunningInAnotherProcess());
    EXPECT_FALSE(mine.isRunningInAnyProcess());
}

TEST(SystemWideMutex, SerialisesThreadsAndProcessesAndIsFreedByItsHoldersDeath)
{
    const std::string name = "Global\\xr_test_mutex_" + std::to_string(getpid());
    KV::SystemWideMutex mutex(name);
    {
        mutex.lock();
        // The count is now two, so the thread below gets the mutex only after the second unlock.
        mutex.lock(); // re-entrant
        std::atomic<bool> taken{false};
        std::thread other([&] {
            KV::SystemWideMutexScopedLock lock(mutex);
            taken = true;
        });
        EXPECT_FALSE(taken.load());
        mutex.unlock();
        EXPECT_FALSE(taken.load()) << "held once more";
        mutex.unlock();
        // Joining first makes sure the thread has taken and released the mutex, which leaves it
        // free for the child below.
        other.join();
        EXPECT_TRUE(taken.load());
    }
    Child holder([&] {
        // The child reaches the mutex by name through an object of its own, kept static so that it
        // stays locked after the lambda returns.
        static KV::SystemWideMutex held(name);
        held.lock();
        return true;
    });
    ASSERT_TRUE(holder.ready());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        KV::SystemWideMutexScopedLock lock(mutex);
        taken = true;
    });
    EXPECT_FALSE(taken.load());
    holder.killHard();
    // The waiter can finish only if the kill freed the mutex; otherwise this join would never
    // return.
    waiter.join();
    EXPECT_TRUE(taken.load());
}

} // namespace
