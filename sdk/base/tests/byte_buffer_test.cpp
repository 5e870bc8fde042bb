/*
 * Tests how a byte buffer allocates, wraps, hands over and releases memory, and how it is written
 * to and read from files. Most tests fill a buffer with a counting byte pattern, do one operation
 * and check that the pattern, size and capacity are as expected. Wrapped memory comes from an
 * ExternalBlock, whose counter shows whether the release callback ran exactly once. The cases that
 * depend on the machine, such as device files or an allocation that must fail, are guarded by a
 * check and skipped where they cannot work.
 */
#include "base/ByteBuffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Huge enough that malloc cannot satisfy it here, small enough to be tried (below kMaxSize).
constexpr uint64_t kUnsatisfiable = uint64_t(1) << 39;

// GCC announces the sanitizer with a macro and Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call, even behind a
// defined() in the same condition.
bool runsUnderAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// The process id in the name keeps test runs in parallel processes from sharing a file, as in
// /tmp/byte_buffer_1234_roundtrip.bin.
std::string scratchPath(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    std::string dir = root ? root : "/tmp";
    std::string path = dir + "/byte_buffer_" + std::to_string(getpid()) + "_" + name;
    return path;
}

// External memory with a release callback that counts its calls.
struct ExternalBlock {
    std::vector<uint8_t> bytes;
    int releases = 0;

    // The callback captures this, so the block must stay in place and outlive the buffer that
    // holds the callback. The tests declare the block before the buffer, which makes it the last
    // to be destroyed.
    ByteBuffer::ReleaseCallback callback()
    {
        return [this] { ++releases; };
    }
};

// Writes first, first + 1 and so on, wrapping at 256: with first = 7, index 248 holds 255 and
// index 249 holds 0.
void fill(ByteBuffer& buffer, uint8_t first)
{
    for (uint64_t i = 0; i < buffer.size(); ++i)
        buffer.data()[i] = static_cast<uint8_t>(first + i);
}

// Takes a count instead of using size(), because after growth only the old bytes are defined. The
// cast repeats the wrap of fill; without it index 249 would compare 0 with 256.
bool holdsSequence(const ByteBuffer& buffer, uint64_t count, uint8_t first)
{
    for (uint64_t i = 0; i < count; ++i)
        if (buffer.data()[i] != static_cast<uint8_t>(first + i))
            return false;
    return true;
}

} // namespace

TEST(ByteBufferTest, EmptyBufferHoldsNothing)
{
    const ByteBuffer buffer;
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_FALSE(buffer.ownsMemory());
    EXPECT_FALSE(buffer.hasReleaseCallback());
}

TEST(ByteBufferTest, AllocationsFollowTheGrowthRule)
{
    struct Case {
        uint64_t request;
        uint64_t reserved;  // capacity after reserve on an empty buffer
        uint64_t resized;   // capacity after resize without flags
        uint64_t roundedUp; // capacity after resize with kRoundUp
    };
    // Without flags a request up to 4096 is allocated exactly, and a larger one is rounded up to a
    // multiple of 4096: 4097 gives 8192, while 8192 stays. With kRoundUp the capacity is the next
    // multiple strictly above the request, so 4096 gives 8192 and 8192 gives 12288.
    const Case cases[] = {
        {100, 100, 100, 4096},      {4095, 4095, 4095, 4096},   {4096, 4096, 4096, 8192},
        {4097, 8192, 8192, 8192},   {5000, 8192, 8192, 8192},   {8192, 8192, 8192, 12288},
        {12289, 16384, 16384, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ByteBuffer reserved;
        ASSERT_TRUE(reserved.reserve(c.request));
        EXPECT_EQ(reserved.capacity(), c.reserved);
        EXPECT_EQ(reserved.size(), 0u);
        EXPECT_TRUE(reserved.ownsMemory());

        ByteBuffer resized;
        ASSERT_TRUE(resized.resize(c.request, ByteBuffer::kDiscardContents));
        EXPECT_EQ(resized.capacity(), c.resized);
        EXPECT_EQ(resized.size(), c.request);

        ByteBuffer roundedUp;
        ASSERT_TRUE(roundedUp.resize(c.request, ByteBuffer::kRoundUp));
        EXPECT_EQ(roundedUp.capacity(), c.roundedUp);
    }
}

TEST(ByteBufferTest, GrowingOwnedMemoryKeepsTheBytes)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.resize(3000, ByteBuffer::kDiscardContents));
    fill(buffer, 7);

    ASSERT_TRUE(buffer.reserve(10000));
    EXPECT_EQ(buffer.size(), 3000u);
    // 10000 bytes round up to three blocks of 4096; the 20000 below round up to five, which is
    // 20480.
    EXPECT_EQ(buffer.capacity(), 12288u);
    EXPECT_TRUE(holdsSequence(buffer, 3000, 7));

    ASSERT_TRUE(buffer.resize(20000, ByteBuffer::kKeepContents));
    EXPECT_EQ(buffer.size(), 20000u);
    EXPECT_TRUE(holdsSequence(buffer, 3000, 7));

    // Within the capacity only the size changes; a forced reallocation shrinks the block.
    const uint8_t* before = buffer.data();
    ASSERT_TRUE(buffer.resize(100, ByteBuffer::kKeepContents));
    EXPECT_EQ(buffer.data(), before);
    EXPECT_EQ(buffer.capacity(), 20480u);
    ASSERT_TRUE(buffer.resize(50, ByteBuffer::kKeepContents | ByteBuffer::kForceReallocation));
    // The forced reallocation follows the same rule as a first allocation, so 50 bytes get exactly
    // 50.
    EXPECT_EQ(buffer.capacity(), 50u);
    EXPECT_TRUE(holdsSequence(buffer, 50, 7));
}

TEST(ByteBufferTest, GrowingWrappedMemoryCopiesAndReleasesItOnce)
{
    ExternalBlock block;
    block.bytes.assign(64, 0);
    for (size_t i = 0; i < block.bytes.size(); ++i)
        block.bytes[i] = static_cast<uint8_t>(i + 1);

    // Each way of growing must release the wrapped memory once and end with owned memory.
    // keepsBytes is false for the discarding resize, whose contents are not promised and so not
    // compared.
    struct Grow {
        const char* name;
        bool (*grow)(ByteBuffer&);
        bool keepsBytes;
    };
    const Grow grows[] = {
        {"reserve", [](ByteBuffer& b) { return b.reserve(5000); }, true},
        {"resize keep", [](ByteBuffer& b) { return b.resize(5000, ByteBuffer::kKeepContents); }, true},
        {"resize discard",
         [](ByteBuffer& b) { return b.resize(5000, ByteBuffer::kDiscardContents); }, false},
    };
    for (const Grow& g : grows) {
        SCOPED_TRACE(g.name);
        block.releases = 0;
        ByteBuffer buffer;
        buffer.wrap(block.bytes.data(), block.bytes.size(), block.bytes.size(), block.callback());
        EXPECT_FALSE(buffer.ownsMemory());
        EXPECT_EQ(buffer.data(), block.bytes.data());

        ASSERT_TRUE(g.grow(buffer));
        EXPECT_EQ(block.releases, 1);
        EXPECT_TRUE(buffer.ownsMemory());
        EXPECT_FALSE(buffer.hasReleaseCallback());
        EXPECT_NE(buffer.data(), block.bytes.data());
        EXPECT_EQ(buffer.capacity(), 8192u);
        if (g.keepsBytes) {
            EXPECT_EQ(std::memcmp(buffer.data(), block.bytes.data(), block.bytes.size()), 0);
        }

        // Growth has already used up the callback, so clearing the new owned block must not call
        // it again.
        buffer.clear();
        EXPECT_EQ(block.releases, 1);
    }
}

TEST(ByteBufferTest, ReleaseCallbackRunsOnceWhicheverWayTheBufferLetsGo)
{
    ExternalBlock block;
    block.bytes.assign(16, 0xAB);
    {
        // The memory passes from buffer to moved to assigned. The count stays 0 through both moves
        // and becomes 1 only when the block ends, so the two emptied buffers must not release
        // anything in their destructors.
        ByteBuffer buffer;
        buffer.wrap(block.bytes.data(), 16, 16, block.callback());
        ByteBuffer moved(std::move(buffer));
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_FALSE(buffer.hasReleaseCallback());
        ByteBuffer assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.data(), block.bytes.data());
        EXPECT_EQ(block.releases, 0);
    }
    EXPECT_EQ(block.releases, 1);

    // swap exchanges callbacks; clear releases once and empties the buffer.
    block.releases = 0;
    ByteBuffer a;
    ByteBuffer b;
    a.wrap(block.bytes.data(), 16, 16, block.callback());
    ASSERT_TRUE(b.resize(10, ByteBuffer::kDiscardContents));
    // After the swap b holds the wrapped memory with its callback, and a owns the 10-byte
    // allocation.
    a.swap(b);
    EXPECT_TRUE(a.ownsMemory());
    EXPECT_TRUE(b.hasReleaseCallback());
    b.clear();
    EXPECT_EQ(block.releases, 1);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    b.clear();
    EXPECT_EQ(block.releases, 1);

    // runReleaseCallback hands the memory back and drops the callback.
    block.releases = 0;
    ByteBuffer c;
    c.wrap(block.bytes.data(), 16, 16, block.callback());
    c.runReleaseCallback();
    // The second call finds no callback and must do nothing.
    c.runReleaseCallback();
    EXPECT_EQ(block.releases, 1);
}

TEST(ByteBufferTest, DisownedAndViewedMemoryIsNotFreed)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.resize(32, ByteBuffer::kDiscardContents));
    // The pointer is fetched before disown and clear, since clear makes the buffer forget the
    // address. From disown on, the test must free the block itself, and std::free fits only
    // because the buffer allocates with malloc.
    uint8_t* taken = buffer.data();
    buffer.disown();
    EXPECT_FALSE(buffer.ownsMemory());
    buffer.clear();
    taken[0] = 1; // still ours to use and free
    std::free(taken);

    const uint8_t bytes[4] = {1, 2, 3, 4};
    {
        const ByteBuffer view = ByteBuffer::view(bytes, sizeof(bytes));
        EXPECT_EQ(view.data(), bytes);
        EXPECT_EQ(view.capacity(), 4u);
        EXPECT_FALSE(view.ownsMemory());
    }
    EXPECT_EQ(bytes[3], 4);

    // A view that has to grow becomes an owned copy.
    ByteBuffer grown = ByteBuffer::view(bytes, sizeof(bytes));
    ASSERT_TRUE(grown.reserve(100));
    EXPECT_TRUE(grown.ownsMemory());
    EXPECT_EQ(grown.size(), 4u);
    EXPECT_EQ(std::memcmp(grown.data(), bytes, 4), 0);
}

TEST(ByteBufferTest, CopyToMakesAnIndependentCopy)
{
    ByteBuffer source;
    ASSERT_TRUE(source.resize(5000, ByteBuffer::kDiscardContents));
    fill(source, 3);

    // A destination that is too small gets owned memory by the growth rule, releasing its own.
    ExternalBlock block;
    block.bytes.assign(8, 0);
    ByteBuffer small;
    small.wrap(block.bytes.data(), 8, 8, block.callback());
    // The 8 wrapped bytes cannot hold 5000, so the copy goes into a new block of 8192 and the
    // wrapped memory is released.
    ASSERT_TRUE(source.copyTo(small));
    EXPECT_EQ(block.releases, 1);
    EXPECT_TRUE(small.ownsMemory());
    EXPECT_EQ(small.size(), 5000u);
    EXPECT_EQ(small.capacity(), 8192u);
    EXPECT_TRUE(holdsSequence(small, 5000, 3));

    // A destination with room keeps its block.
    ByteBuffer roomy;
    ASSERT_TRUE(roomy.reserve(20000));
    const uint8_t* block2 = roomy.data();
    ASSERT_TRUE(source.copyTo(roomy));
    EXPECT_EQ(roomy.data(), block2);
    EXPECT_EQ(roomy.size(), 5000u);
    EXPECT_TRUE(holdsSequence(roomy, 5000, 3));

    // Changing the source shows that the copy shares no memory with it; the first byte of the copy
    // is still 3 from the fill.
    source.data()[0] = 99;
    EXPECT_EQ(roomy.data()[0], 3);

    // An empty source empties the destination and releases its memory.
    block.releases = 0;
    ByteBuffer wrapped;
    wrapped.wrap(block.bytes.data(), 8, 8, block.callback());
    ASSERT_TRUE(ByteBuffer().copyTo(wrapped));
    EXPECT_EQ(block.releases, 1);
    EXPECT_EQ(wrapped.data(), nullptr);
    EXPECT_EQ(wrapped.size(), 0u);
}

TEST(ByteBufferTest, WeightedByteChecksum)
{
    ByteBuffer buffer;
    EXPECT_EQ(buffer.weightedByteChecksum(), 0u);
    const uint8_t bytes[3] = {1, 2, 3};
    // Each byte is multiplied by its position counted from 1: 1*1 + 2*2 + 3*3 = 14.
    EXPECT_EQ(ByteBuffer::view(bytes, 3).weightedByteChecksum(), 14u);

    // Large enough to wrap around 32 bits.
    const uint64_t n = 300000;
    ASSERT_TRUE(buffer.resize(n, ByteBuffer::kDiscardContents));
    std::memset(buffer.data(), 0xFF, n);
    // With all bytes 255 the sum is 255 times 1 + 2 + ... + n, here 11475038250000. The checksum
    // must equal its low 32 bits, which is what the cast below keeps.
    const uint64_t exact = 255ull * (n * (n + 1) / 2);
    EXPECT_GT(exact, 0xFFFFFFFFull);
    EXPECT_EQ(buffer.weightedByteChecksum(), static_cast<uint32_t>(exact));
}

TEST(ByteBufferTest, FailedAllocationsAreReportedAndChangeNothing)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.resize(100, ByteBuffer::kDiscardContents));
    fill(buffer, 1);
    const uint8_t* block = buffer.data();

    // Beyond the largest size nothing is even tried.
    EXPECT_FALSE(buffer.reserve(ByteBuffer::kMaxSize + 1));
    EXPECT_FALSE(buffer.resize(ByteBuffer::kMaxSize + 1, ByteBuffer::kKeepContents));
    // Rounding this request up to a multiple of 4096 would wrap around to 0 in 64 bits, so it has
    // to be refused before any rounding.
    EXPECT_FALSE(buffer.reserve(UINT64_MAX));
    EXPECT_EQ(buffer.data(), block);
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_EQ(buffer.capacity(), 100u);

    // GTEST_SKIP returns from the test, so the checks that need no real allocation attempt come
    // before it and the rest after it.
    if (runsUnderAddressSanitizer())
        GTEST_SKIP() << "the address sanitizer aborts on allocations it cannot satisfy";
    EXPECT_FALSE(buffer.reserve(kUnsatisfiable));
    EXPECT_FALSE(buffer.resize(kUnsatisfiable, ByteBuffer::kKeepContents));
    EXPECT_EQ(buffer.data(), block);
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_TRUE(holdsSequence(buffer, 100, 1));

    ExternalBlock external;
    external.bytes.assign(16, 5);
    ByteBuffer wrapped;
    wrapped.wrap(external.bytes.data(), 16, 16, external.callback());
    // The wrapped memory may be released only once the new block exists; a failed growth leaves
    // the buffer with its old memory and the callback still pending.
    EXPECT_FALSE(wrapped.reserve(kUnsatisfiable));
    EXPECT_EQ(external.releases, 0);
    EXPECT_EQ(wrapped.data(), external.bytes.data());
}

TEST(ByteBufferTest, FilesRoundTrip)
{
    const std::string path = scratchPath("roundtrip.bin");
    ByteBuffer written;
    ASSERT_TRUE(written.resize(10000, ByteBuffer::kDiscardContents));
    fill(written, 11);
    ASSERT_TRUE(writeByteBufferToFile(path, written));

    ByteBuffer read;
    ASSERT_TRUE(readFileToByteBuffer(path, read));
    // This has to stop the test on a mismatch, because the memcmp below reads 10000 bytes from
    // both buffers.
    ASSERT_EQ(read.size(), 10000u);
    EXPECT_EQ(std::memcmp(read.data(), written.data(), 10000), 0);
    EXPECT_TRUE(read.ownsMemory());

    // Writing replaces the old content; an empty buffer leaves an empty file that reads as empty.
    ASSERT_TRUE(writeByteBufferToFile(path, ByteBuffer()));
    EXPECT_TRUE(readFileToByteBuffer(path, read));
    EXPECT_EQ(read.size(), 0u);
    std::remove(path.c_str());
}

TEST(ByteBufferTest, FileFailuresAreReported)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.resize(8, ByteBuffer::kDiscardContents));
    fill(buffer, 1);

    // A file that cannot be opened leaves the buffer untouched.
    EXPECT_FALSE(readFileToByteBuffer("/nonexistent-folder/file.bin", buffer));
    EXPECT_EQ(buffer.size(), 8u);
    EXPECT_TRUE(holdsSequence(buffer, 8, 1));
    // Linux lets a directory be opened for reading but fails the read itself, so this covers a
    // later failure than the missing folder above.
    EXPECT_FALSE(readFileToByteBuffer("/", buffer));
    EXPECT_FALSE(writeByteBufferToFile("/nonexistent-folder/file.bin", buffer));

    // A device that takes no bytes fails the write.
    if (access("/dev/full", W_OK) == 0) {
        // Writes to this device fail as if the disk were full. Eight bytes fit into a stream
        // buffer, so with buffered output the error appears only at a flush or close, and it must
        // still be reported.
        EXPECT_FALSE(writeByteBufferToFile("/dev/full", buffer));
    }

    // A file that gives fewer bytes than its size says is a failed read (files of the kernel's
    // sysfs report a whole page but hold a few bytes).
    const char* shortFile = "/sys/devices/system/cpu/online";
    if (access(shortFile, R_OK) == 0) {
        ByteBuffer partial;
        EXPECT_FALSE(readFileToByteBuffer(shortFile, partial));
        // The buffer must not go on claiming the full page that the file reported as its size.
        EXPECT_LT(partial.size(), 4096u);
    }
}

TEST(ByteBufferTest, WrapLetsTheFirstMemoryGoBeforeTakingTheNext)
{
    ExternalBlock first;
    ExternalBlock second;
    first.bytes.assign(16, 1);
    second.bytes.assign(8, 2);
    ByteBuffer buffer;
    // Size and capacity are separate arguments here: 4 bytes are in use out of 16.
    buffer.wrap(first.bytes.data(), 4, 16, first.callback());
    EXPECT_FALSE(buffer.ownsMemory());
    EXPECT_EQ(buffer.size(), 4u);
    EXPECT_EQ(buffer.capacity(), 16u);
    buffer.wrap(second.bytes.data(), 8, 8, [&] { ++second.releases; });
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(buffer.data(), second.bytes.data());
    EXPECT_EQ(buffer.size(), 8u);
    EXPECT_EQ(second.releases, 0);
    buffer.clear();
    EXPECT_EQ(second.releases, 1);
    EXPECT_EQ(buffer.data(), nullptr);
}

TEST(ByteBufferTest, WrapWithOwnershipFlag)
{
    // A second wrap lets the first memory go before it takes the new one.
    ExternalBlock first;
    ExternalBlock second;
    first.bytes.assign(16, 1);
    second.bytes.assign(8, 2);
    ByteBuffer buffer;
    // With a bool as the third argument there is no separate capacity, so the 16 bytes count as
    // both size and capacity.
    buffer.wrap(first.bytes.data(), 16, false, first.callback());
    EXPECT_FALSE(buffer.ownsMemory());
    EXPECT_EQ(buffer.capacity(), 16u);
    bool firstReleasedBeforeSecondTaken = false;
    buffer.wrap(second.bytes.data(), 8, false, [&] { ++second.releases; });
    firstReleasedBeforeSecondTaken = first.releases == 1 && buffer.data() == second.bytes.data();
    EXPECT_TRUE(firstReleasedBeforeSecondTaken);
    EXPECT_EQ(buffer.size(), 8u);
    EXPECT_EQ(second.releases, 0);

    // An owned block is freed by the buffer (the leak checker of the sanitizer builds sees it), and
    // its callback still runs once.
    void* block = std::malloc(32);
    ASSERT_NE(block, nullptr);
    int ownedReleases = 0;
    // With true the buffer frees the block, which is why it comes from malloc. The counter is
    // declared after the buffer and dies before it, so the clear below must run the callback while
    // the counter still exists.
    buffer.wrap(block, 32, true, [&] { ++ownedReleases; });
    EXPECT_EQ(second.releases, 1);
    EXPECT_TRUE(buffer.ownsMemory());
    EXPECT_EQ(buffer.capacity(), 32u);
    buffer.clear();
    EXPECT_EQ(ownedReleases, 1);
    EXPECT_EQ(buffer.data(), nullptr);

    // Integer third arguments still mean the capacity.
    buffer.wrap(first.bytes.data(), 4, 16);
    // Had the 16 been taken as the ownership flag, the capacity would be 4 and the buffer would
    // claim memory that belongs to the vector.
    EXPECT_EQ(buffer.capacity(), 16u);
    EXPECT_FALSE(buffer.ownsMemory());
}
