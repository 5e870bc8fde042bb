/*
 * Holds one block of bytes with its size, capacity and way of disposal. Growth, wrapping and
 * destruction all go through release, so a block is given up in one place, by delete[], the
 * callback or both.
 */
#include "image_decode_buffer.h"

#include <cstring>
#include <utility>

namespace ntk {

ImageDecodeBuffer::ImageDecodeBuffer(unsigned char* data, uint64_t size, uint64_t capacity,
                                     ReleaseCallback onRelease)
    : m_data(data), m_size(size), m_capacity(capacity), m_owned(false),
      m_onRelease(std::move(onRelease))
{
}

ImageDecodeBuffer::~ImageDecodeBuffer()
{
    release();
}

void ImageDecodeBuffer::resize(uint64_t n)
{
    if (n == m_size)
        return;
    // Shrinking keeps the block and its ownership: with capacity 100, resize(40) and then
    // resize(90) allocate nothing.
    if (n <= m_capacity) {
        m_size = n;
        return;
    }
    // Releasing first leaves a consistent empty buffer if the allocation throws.
    release();
    m_data = new unsigned char[n];
    m_size = n;
    m_capacity = n;
    m_owned = true;
}

void ImageDecodeBuffer::release()
{
    if (m_owned)
        delete[] m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_owned = false;
    if (m_onRelease) {
        // The callback is detached before it runs, so one that calls release or wrap on this
        // buffer does not trigger itself again.
        ReleaseCallback callback = std::move(m_onRelease);
        m_onRelease = nullptr;
        callback();
    }
}

void ImageDecodeBuffer::wrap(unsigned char* data, uint64_t size, bool owned, ReleaseCallback onRelease)
{
    release();
    m_data = data;
    m_size = size;
    m_capacity = size;
    m_owned = owned;
    m_onRelease = std::move(onRelease);
}

void ImageDecodeBuffer::copyTo(ImageDecodeBuffer& destination) const
{
    if (&destination == this)
        return;
    destination.resize(m_size);
    if (m_size > 0)
        std::memcpy(destination.m_data, m_data, m_size);
}

void ImageDecodeBuffer::swap(ImageDecodeBuffer& other)
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_owned, other.m_owned);
    std::swap(m_onRelease, other.m_onRelease);
}

} // namespace ntk
