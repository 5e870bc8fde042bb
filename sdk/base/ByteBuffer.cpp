#include "base/ByteBuffer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : m_data(other.m_data),
      m_size(other.m_size),
      m_capacity(other.m_capacity),
      m_owns(other.m_owns),
      m_release(std::move(other.m_release))
{
    other.m_data = nullptr;
    other.m_size = 0;
    other.m_capacity = 0;
    other.m_owns = false;
    other.m_release = nullptr;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
{
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { releaseStorage(); }

ByteBuffer ByteBuffer::view(const void* data, uint64_t size)
{
    ByteBuffer buffer;
    // A view is only ever read through; the non-const pointer is what the buffer stores.
    buffer.m_data = static_cast<uint8_t*>(const_cast<void*>(data));
    buffer.m_size = data ? size : 0;
    buffer.m_capacity = buffer.m_size;
    return buffer;
}

void ByteBuffer::wrap(void* data, uint64_t size, uint64_t capacity, ReleaseCallback release)
{
    clear();
    if (data) {
        m_data = static_cast<uint8_t*>(data);
        m_size = size;
        m_capacity = std::max(size, capacity);
    }
    m_release = std::move(release);
}

void ByteBuffer::wrapWithOwnership(void* data, uint64_t size, bool owns, ReleaseCallback release)
{
    clear();
    if (data) {
        m_data = static_cast<uint8_t*>(data);
        m_size = size;
        m_capacity = size;
        m_owns = owns;
    }
    m_release = std::move(release);
}

void ByteBuffer::adopt(void* mallocBlock, uint64_t size, uint64_t capacity)
{
    clear();
    if (!mallocBlock)
        return;
    m_data = static_cast<uint8_t*>(mallocBlock);
    m_size = size;
    m_capacity = std::max(size, capacity);
    m_owns = true;
}

void ByteBuffer::becomeEmpty()
{
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_owns = false;
    m_release = nullptr;
}

void ByteBuffer::releaseStorage()
{
    if (m_owns)
        std::free(m_data);
    ReleaseCallback release = std::move(m_release);
    becomeEmpty();
    if (release)
        release();
}

void ByteBuffer::clear() { releaseStorage(); }

void ByteBuffer::swap(ByteBuffer& other) noexcept
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_owns, other.m_owns);
    std::swap(m_release, other.m_release);
}

void ByteBuffer::disown() { m_owns = false; }

void ByteBuffer::runReleaseCallback()
{
    ReleaseCallback release = std::move(m_release);
    m_release = nullptr;
    if (release)
        release();
}

uint64_t ByteBuffer::allocationSize(uint64_t n)
{
    if (n < kPageSize || n % kPageSize == 0)
        return n;
    if (n > UINT64_MAX - kPageSize)
        return 0;
    return (n / kPageSize + 1) * kPageSize;
}

uint64_t ByteBuffer::roundedUpAllocationSize(uint64_t n)
{
    if (n > UINT64_MAX - kPageSize)
        return 0;
    return (n / kPageSize) * kPageSize + kPageSize;
}

bool ByteBuffer::reserve(uint64_t n)
{
    if (m_capacity >= n || n == m_size)
        return true;
    if (n > kMaxSize)
        return false;
    const uint64_t allocation = allocationSize(n);

    if (m_owns) {
        void* grown = std::realloc(m_data, allocation);
        if (!grown)
            return false;
        m_data = static_cast<uint8_t*>(grown);
        m_capacity = allocation;
        return true;
    }

    // No memory yet, or memory that belongs to someone else: a fresh owned block that takes over
    // the bytes in use, after which the old memory is handed back.
    void* block = std::malloc(allocation);
    if (!block)
        return false;
    if (m_data && m_size > 0)
        std::memcpy(block, m_data, m_size);
    const uint64_t size = m_data ? m_size : 0;
    ReleaseCallback release = std::move(m_release);
    m_release = nullptr;
    m_data = static_cast<uint8_t*>(block);
    m_size = size;
    m_capacity = allocation;
    m_owns = true;
    if (release)
        release();
    return true;
}

bool ByteBuffer::resize(uint64_t n, unsigned flags)
{
    const bool keep = (flags & kKeepContents) != 0;
    const bool force = (flags & kForceReallocation) != 0;
    const bool roundUp = (flags & kRoundUp) != 0;

    if (n == m_size)
        return true;
    if (m_capacity >= n && !force) {
        m_size = n;
        return true;
    }
    if (n > kMaxSize)
        return false;
    const uint64_t allocation = roundUp ? roundedUpAllocationSize(n) : allocationSize(n);
    if (allocation == 0) {
        // A forced reallocation to nothing: let go of everything.
        clear();
        return true;
    }

    if (m_owns) {
        void* block = nullptr;
        if (keep) {
            block = std::realloc(m_data, allocation);
            if (!block)
                return false;
        } else {
            std::free(m_data);
            becomeEmpty();
            block = std::malloc(allocation);
            if (!block)
                return false;
        }
        m_data = static_cast<uint8_t*>(block);
        m_size = n;
        m_capacity = allocation;
        m_owns = true;
        return true;
    }

    // No memory yet, or memory that belongs to someone else.
    if (!keep)
        releaseStorage();
    void* block = std::malloc(allocation);
    if (!block)
        return false;
    if (keep && m_data && m_size > 0)
        std::memcpy(block, m_data, std::min(m_size, n));
    ReleaseCallback release = std::move(m_release);
    m_release = nullptr;
    m_data = static_cast<uint8_t*>(block);
    m_size = n;
    m_capacity = allocation;
    m_owns = true;
    if (release)
        release();
    return true;
}

bool ByteBuffer::copyTo(ByteBuffer& destination) const
{
    if (&destination == this)
        return true;
    if (m_size == 0) {
        destination.clear();
        return true;
    }
    if (destination.m_size != m_size) {
        if (destination.m_capacity < m_size) {
            if (m_size > kMaxSize)
                return false;
            void* block = std::malloc(allocationSize(m_size));
            if (!block)
                return false;
            destination.clear();
            destination.m_data = static_cast<uint8_t*>(block);
            destination.m_capacity = allocationSize(m_size);
            destination.m_owns = true;
        }
        destination.m_size = m_size;
    }
    if (destination.m_data && m_data)
        std::memmove(destination.m_data, m_data, m_size);
    return true;
}

uint32_t ByteBuffer::weightedByteChecksum() const
{
    uint32_t sum = 0;
    for (uint64_t i = 0; i < m_size; ++i)
        sum += static_cast<uint32_t>(i + 1) * m_data[i];
    return sum;
}

bool readFileToByteBuffer(const std::string& path, ByteBuffer& buffer)
{
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return false;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!buffer.resize(size, ByteBuffer::kDiscardContents))
        return false;
    uint64_t got = 0;
    while (got < size) {
        const size_t n = std::fread(buffer.data() + got, 1, static_cast<size_t>(size - got), file.get());
        if (n == 0)
            break;
        got += n;
    }
    if (got < size) {
        buffer.resize(got, ByteBuffer::kKeepContents);
        return false;
    }
    return true;
}

bool writeByteBufferToFile(const std::string& path, const ByteBuffer& buffer)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = true;
    if (buffer.size() > 0 && buffer.data())
        ok = std::fwrite(buffer.data(), 1, static_cast<size_t>(buffer.size()), file) == buffer.size();
    ok = (std::fclose(file) == 0) && ok;
    return ok;
}
