#pragma once

// Reference-counted handles of device memory: DeviceBuffer for a linear block, DeviceBuffer2D for
// a pitched image. Copying a handle shares the memory; the last owning handle to be released frees
// it. The counts change atomically, so handles sharing memory may live on different threads, but
// one handle must not be used by two threads at once. Memory comes from the current device
// (kfusion::cuda::currentDevice).

#include <marv/reconstruct/kinfu-cuda/cuda/device_views.h>

#include <atomic>
#include <cstddef>

namespace kfusion {
namespace cuda {

// A linear block of device memory.
class DeviceBuffer
{
public:
    DeviceBuffer() = default;
    DeviceBuffer(const DeviceBuffer& other);
    DeviceBuffer& operator=(const DeviceBuffer& other);
    ~DeviceBuffer();

    // Allocates `sizeBytes` bytes, releasing the current block first. Does nothing when the size
    // is unchanged or 0. A failed allocation raises ntk::exception and leaves the handle empty, so
    // that the next create allocates again.
    void create(size_t sizeBytes);
    // Gives up this handle's share; frees the block when it was the last one. The handle is empty
    // afterwards, even when freeing fails (the error is then raised).
    void release();
    // Copies the whole block to `host`, which must hold sizeBytes() bytes.
    void download(void* host) const;

    void* data() const { return m_data; }
    size_t sizeBytes() const { return m_sizeBytes; }
    bool empty() const { return m_data == nullptr; }
    // Number of handles sharing the block; 0 for an empty handle.
    int refCount() const { return m_refcount ? m_refcount->load() : 0; }

    template <class T>
    PtrSz<T> view() const
    {
        return PtrSz<T>{static_cast<T*>(m_data), m_sizeBytes / sizeof(T)};
    }

private:
    void* m_data = nullptr;
    size_t m_sizeBytes = 0;
    std::atomic<int>* m_refcount = nullptr;
};

// A pitched image of device memory: `rows` rows of `colsBytes` bytes, `step` bytes apart. The
// handle keeps no element type; a user of the image derives its width as colsBytes / element size.
class DeviceBuffer2D
{
public:
    DeviceBuffer2D() = default;
    // A handle over memory it does not own (such as one half of a wider image); it never frees it.
    DeviceBuffer2D(int rows, int colsBytes, void* data, size_t step);
    DeviceBuffer2D(const DeviceBuffer2D& other);
    DeviceBuffer2D& operator=(const DeviceBuffer2D& other);
    ~DeviceBuffer2D();

    // Allocates a pitched image, releasing the current one first. Does nothing when both sizes
    // are unchanged (the memory is kept even when shared) or when either is 0 or negative. A failed
    // allocation raises ntk::exception and leaves the handle empty.
    void create(int rows, int colsBytes);
    void release();
    // create(rows, colsBytes), then copies `rows` rows of `colsBytes` bytes from `host`, whose
    // rows are `hostStep` bytes apart.
    void upload(const void* host, size_t hostStep, int rows, int colsBytes);
    // Copies the image into `host`, whose rows are `hostStep` bytes apart.
    void download(void* host, size_t hostStep) const;

    int rows() const { return m_rows; }
    int colsBytes() const { return m_colsBytes; }
    size_t step() const { return m_step; }
    void* data() const { return m_data; }
    bool empty() const { return m_data == nullptr; }
    int refCount() const { return m_refcount ? m_refcount->load() : 0; }
    // Width in elements of type T.
    template <class T>
    int cols() const
    {
        return m_colsBytes / int(sizeof(T));
    }

    template <class T>
    PtrStep<T> ptrStep() const
    {
        return PtrStep<T>(static_cast<T*>(m_data), m_step);
    }
    template <class T>
    PtrStepSz<T> view() const
    {
        return PtrStepSz<T>(static_cast<T*>(m_data), m_step, cols<T>(), m_rows);
    }

private:
    void* m_data = nullptr;
    size_t m_step = 0;
    int m_colsBytes = 0;
    int m_rows = 0;
    std::atomic<int>* m_refcount = nullptr;
};

} // namespace cuda
} // namespace kfusion
