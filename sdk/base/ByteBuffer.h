#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

// The library's one container of raw bytes: pixel planes, encoded images, serialised objects, file
// contents and messages. A buffer either owns memory from the C heap (malloc, realloc, free) that
// it allocated itself, or refers to memory that belongs to someone else; then an optional release
// callback hands that memory back when the buffer lets go of it (a sensor frame, a decoder's
// output). A buffer without data, size, capacity, ownership or callback is empty.
//
// Growth rule of every allocation: a request of n bytes is allocated exactly when n is below one
// page (4096 bytes) or a multiple of it, otherwise it is rounded up to the next whole page.
//
// Every operation that allocates returns false when the allocation fails (or when the request is
// larger than kMaxSize); the buffer is then left as described at that operation.
class ByteBuffer
{
public:
    using ReleaseCallback = std::function<void()>;

    static constexpr uint64_t kPageSize = 4096;
    // Largest size a buffer accepts (1 TiB); larger requests fail without trying to allocate.
    static constexpr uint64_t kMaxSize = uint64_t(1) << 40;

    // Flags of resize().
    enum ResizeFlags : unsigned {
        kDiscardContents = 0,
        kKeepContents = 1 << 0,      // keep the bytes in use (at most the new size of them)
        kForceReallocation = 1 << 1, // allocate anew even when the capacity suffices
        kRoundUp = 1 << 2,           // allocate n rounded down to a page plus one whole page
    };

    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept;
    // Lets go of what this buffer holds, then takes over everything of other, which becomes empty.
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    // A buffer that refers to size bytes at data without owning them and without a callback: the
    // read view handed to nested deserialisers. The caller keeps the bytes alive and unchanged.
    static ByteBuffer view(const void* data, uint64_t size);

    // Lets go of what the buffer holds, then refers to external memory (data, size bytes in use of
    // capacity) without copying it; release, when set, is called once when the buffer lets go.
    void wrap(void* data, uint64_t size, uint64_t capacity, ReleaseCallback release = {});
    // Lets go of what the buffer holds, then takes size bytes at data (size in use and capacity)
    // with the given ownership: an owned block came from malloc and is freed with free() when the
    // buffer lets go; release, when set, runs then as well. Chosen only for a bool third argument,
    // so that wrap(data, size, capacity) with integer arguments keeps its meaning.
    template <typename Owns, typename = std::enable_if_t<std::is_same<Owns, bool>::value>>
    void wrap(void* data, uint64_t size, Owns owns, ReleaseCallback release = {})
    {
        wrapWithOwnership(data, size, owns, std::move(release));
    }
    // Lets go of what the buffer holds, then takes over a block from malloc as owned memory.
    void adopt(void* mallocBlock, uint64_t size, uint64_t capacity);

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }
    uint64_t capacity() const { return m_capacity; }
    bool ownsMemory() const { return m_owns; }
    bool hasReleaseCallback() const { return static_cast<bool>(m_release); }
    bool empty() const { return m_size == 0; }

    // Frees owned memory, calls and drops the release callback; the buffer is then empty.
    void releaseStorage();
    // The same as releaseStorage().
    void clear();
    // Exchanges data, size, capacity, ownership and callback with other. Never copies bytes.
    void swap(ByteBuffer& other) noexcept;
    // Gives up ownership: the memory now belongs to whoever took the data pointer (and must be
    // freed with free()). The buffer still points at it.
    void disown();
    // Calls the release callback, if any, and drops it. The data pointer is left as it is.
    void runReleaseCallback();

    // Makes the capacity at least n, keeping size and contents. External memory is copied into an
    // owned block and then released. On failure nothing changes.
    bool reserve(uint64_t n);
    // Sets the size to n (flags: ResizeFlags). Reallocates when the capacity is too small or when
    // forced; bytes past the old size are not initialised. External memory becomes owned memory.
    // On failure with kKeepContents nothing changes; without it the buffer may be left empty.
    bool resize(uint64_t n, unsigned flags);
    // Makes destination a copy of this buffer's bytes, growing it into owned memory when its
    // capacity is too small. An empty source empties the destination. On failure the destination
    // is unchanged.
    bool copyTo(ByteBuffer& destination) const;

    // The sum over all bytes of (position + 1) * byte, positions from 0, wrapping in 32 bits.
    uint32_t weightedByteChecksum() const;

    // The allocation size of a request of n bytes by the growth rule, and by the round-up rule.
    // 0 when the request cannot be represented.
    static uint64_t allocationSize(uint64_t n);
    static uint64_t roundedUpAllocationSize(uint64_t n);

private:
    void becomeEmpty();
    void wrapWithOwnership(void* data, uint64_t size, bool owns, ReleaseCallback release);

    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    uint64_t m_capacity = 0;
    bool m_owns = false;
    ReleaseCallback m_release;
};

// Reads the whole regular file at path into buffer (owned memory). True when every byte was read;
// false when the file cannot be opened, is not a regular file, cannot be allocated for, or gives
// fewer bytes than its size (the buffer then holds the bytes read). An empty file gives true and
// size 0. When the file cannot be opened the buffer is untouched.
bool readFileToByteBuffer(const std::string& path, ByteBuffer& buffer);

// Writes the buffer's bytes as the whole content of the file at path (created or truncated).
// False when the file cannot be opened, or a write or the close fails.
bool writeByteBufferToFile(const std::string& path, const ByteBuffer& buffer);
