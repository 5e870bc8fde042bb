#pragma once

// Byte buffer filled by the in-memory image codec: encoded file bytes or decoded pixels.

#include <cstdint>
#include <functional>

namespace ntk {

// A block of bytes that is either owned (allocated and freed by the buffer) or foreign (handed in
// by a caller together with a callback that gives it back). Growing past the capacity always ends
// with an owned block.
class ImageDecodeBuffer
{
public:
    using ReleaseCallback = std::function<void()>;

    ImageDecodeBuffer() = default;
    // Wraps `capacity` foreign bytes at `data`, of which `size` are valid. `onRelease` is called
    // once when the buffer gives the block up (release, destruction or growth).
    ImageDecodeBuffer(unsigned char* data, uint64_t size, uint64_t capacity, ReleaseCallback onRelease);
    ~ImageDecodeBuffer();

    ImageDecodeBuffer(const ImageDecodeBuffer&) = delete;
    ImageDecodeBuffer& operator=(const ImageDecodeBuffer&) = delete;

    // Makes `n` bytes valid: no change when n equals the size, only the size changes when n fits
    // the capacity, otherwise the old block is given up and a new owned block of n bytes replaces
    // it (its contents are not preserved).
    void resize(uint64_t n);

    // Frees an owned block, then calls and drops the release callback when one is set.
    void release();

    // Gives up the current block (as release does), then takes `size` bytes at `data`: freed by
    // the buffer when `owned` (they must come from new[]), else handed back through `onRelease`.
    void wrap(unsigned char* data, uint64_t size, bool owned, ReleaseCallback onRelease = ReleaseCallback());
    // Sizes `destination` as resize(size()) would and copies the valid bytes into it.
    void copyTo(ImageDecodeBuffer& destination) const;
    // Exchanges blocks, sizes, ownership and release callbacks.
    void swap(ImageDecodeBuffer& other);

    unsigned char* data() const { return m_data; }
    uint64_t size() const { return m_size; }
    uint64_t capacity() const { return m_capacity; }
    bool owned() const { return m_owned; }

private:
    unsigned char* m_data = nullptr;
    uint64_t m_size = 0;
    uint64_t m_capacity = 0;
    bool m_owned = false;
    ReleaseCallback m_onRelease;
};

} // namespace ntk
