/*
 * Implements handles that share device memory through a separately allocated atomic count.
 * Creating memory starts the count at 1, copying a handle adds one, and releasing or destroying it
 * takes one away; whoever takes the last share frees the memory. A null count means that there is
 * nothing to free, either because the handle is empty or because it only refers to memory owned
 * elsewhere. Allocation, copying and freeing go to the device that is current at that moment.
 */
#include <marv/reconstruct/kinfu-cuda/device_memory.h>

#include <marv/reconstruct/kinfu-cuda/device.h>

#include <ntk/utils/debug.h>

namespace kfusion {
namespace cuda {

namespace {

// Drops one share of `refcount`; true when it was the last one (the count is then deleted).
bool dropShare(std::atomic<int>* refcount)
{
    // fetch_sub returns the value before the subtraction. With two handles the first release sees
    // 2 and leaves the memory, the second sees 1 and is the last.
    if (refcount->fetch_sub(1) != 1)
        return false;
    delete refcount;
    return true;
}

} // namespace

DeviceBuffer::DeviceBuffer(const DeviceBuffer& other)
    : m_data(other.m_data), m_sizeBytes(other.m_sizeBytes), m_refcount(other.m_refcount)
{
    if (m_refcount)
        m_refcount->fetch_add(1);
}

DeviceBuffer& DeviceBuffer::operator=(const DeviceBuffer& other)
{
    // Without this test a self-assignment would clear the handle in release and then copy the
    // cleared fields back.
    if (this == &other)
        return *this;
    // The new share is taken before the old one is dropped; for two handles already on one block
    // the count goes 2, 3, 2.
    if (other.m_refcount)
        other.m_refcount->fetch_add(1);
    release();
    m_data = other.m_data;
    m_sizeBytes = other.m_sizeBytes;
    m_refcount = other.m_refcount;
    return *this;
}

DeviceBuffer::~DeviceBuffer()
{
    // An exception leaving a destructor would end the program, so a failed free is only logged.
    try {
        release();
    } catch (const std::exception& e) {
        ntk_log_error("Could not free device memory: %s", e.what());
    }
}

void DeviceBuffer::create(size_t sizeBytes)
{
    // A size of 0 keeps the current block; use release to empty the handle.
    if (sizeBytes == 0 || sizeBytes == m_sizeBytes)
        return;
    if (m_data)
        release();
    // Sizes are recorded only once the memory exists: after a failure the handle stays empty and
    // a retry with the same size allocates again.
    void* data = currentDevice().allocate(sizeBytes);
    m_data = data;
    m_sizeBytes = sizeBytes;
    m_refcount = new std::atomic<int>(1);
}

void DeviceBuffer::release()
{
    // The fields are cleared before free can raise, so a destructor that runs after a failed
    // release finds no count and does not free again.
    void* data = m_data;
    std::atomic<int>* refcount = m_refcount;
    m_data = nullptr;
    m_sizeBytes = 0;
    m_refcount = nullptr;
    if (refcount && dropShare(refcount))
        currentDevice().free(data);
}

void DeviceBuffer::download(void* host) const
{
    if (m_sizeBytes == 0)
        return;
    currentDevice().copy(host, m_data, m_sizeBytes, CopyKind::DeviceToHost);
}

// m_refcount stays null, so refCount() is 0 although data is set. The owner must outlive this
// handle and its copies.
DeviceBuffer2D::DeviceBuffer2D(int rows, int colsBytes, void* data, size_t step)
    : m_data(data), m_step(step), m_colsBytes(colsBytes), m_rows(rows)
{
}

DeviceBuffer2D::DeviceBuffer2D(const DeviceBuffer2D& other)
    : m_data(other.m_data),
      m_step(other.m_step),
      m_colsBytes(other.m_colsBytes),
      m_rows(other.m_rows),
      m_refcount(other.m_refcount)
{
    if (m_refcount)
        m_refcount->fetch_add(1);
}

DeviceBuffer2D& DeviceBuffer2D::operator=(const DeviceBuffer2D& other)
{
    if (this == &other)
        return *this;
    if (other.m_refcount)
        other.m_refcount->fetch_add(1);
    release();
    m_data = other.m_data;
    m_step = other.m_step;
    m_colsBytes = other.m_colsBytes;
    m_rows = other.m_rows;
    m_refcount = other.m_refcount;
    return *this;
}

DeviceBuffer2D::~DeviceBuffer2D()
{
    try {
        release();
    } catch (const std::exception& e) {
        ntk_log_error("Could not free device memory: %s", e.what());
    }
}

void DeviceBuffer2D::create(int rows, int colsBytes)
{
    if (rows <= 0 || colsBytes <= 0)
        return;
    // This also holds for a handle that does not own its memory: upload with matching sizes writes
    // into the owner's image.
    if (rows == m_rows && colsBytes == m_colsBytes && m_data)
        return;
    if (m_data)
        release();
    size_t step = 0;
    void* data = currentDevice().allocatePitched(size_t(colsBytes), size_t(rows), step);
    m_data = data;
    m_step = step;
    m_colsBytes = colsBytes;
    m_rows = rows;
    m_refcount = new std::atomic<int>(1);
}

void DeviceBuffer2D::release()
{
    void* data = m_data;
    std::atomic<int>* refcount = m_refcount;
    m_data = nullptr;
    m_step = 0;
    m_colsBytes = 0;
    m_rows = 0;
    m_refcount = nullptr;
    if (refcount && dropShare(refcount))
        currentDevice().free(data);
}

void DeviceBuffer2D::upload(const void* host, size_t hostStep, int rows, int colsBytes)
{
    create(rows, colsBytes);
    if (!m_data)
        return;
    currentDevice().copy2D(m_data, m_step, host, hostStep, size_t(m_colsBytes), size_t(m_rows),
                           CopyKind::HostToDevice);
}

void DeviceBuffer2D::download(void* host, size_t hostStep) const
{
    if (!m_data)
        return;
    // Copies only the used bytes of each row: 640 pixels of 16 bits are 1280 bytes, whatever the
    // pitch.
    currentDevice().copy2D(host, hostStep, m_data, m_step, size_t(m_colsBytes), size_t(m_rows),
                           CopyKind::DeviceToHost);
}

} // namespace cuda
} // namespace kfusion
