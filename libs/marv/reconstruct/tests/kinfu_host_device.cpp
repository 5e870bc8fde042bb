/*
 * Carries out the fusion library's device operations in ordinary host memory, so tests can run
 * them without a GPU. Buffer allocations pass through countAllocation, which can refuse them on
 * request, and counters let tests compare allocations with frees. The image and volume operations
 * walk their rows through forEachRow and leave the arithmetic to the kfusion::device functions,
 * while icpReduce also adds up the sums itself. Work is finished when a call returns, so streams
 * and synchronisation have nothing to do.
 */
#include "kinfu_host_device.h"

#include <marv/reconstruct/kinfu-cuda/cuda/icp_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/imgproc_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>

#include <ntk/utils/debug.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kinfutest {

using kfusion::cuda::PtrStep;
using kfusion::cuda::PtrStepSz;
using kfusion::device::Vec3f;
using kfusion::device::Vec4f;

namespace {

// Runs body(row) for every row in [0, rows), split over a few threads like a kernel's blocks.
template <class Body>
void forEachRow(int rows, const Body& body)
{
    // hardware_concurrency() may return 0 when the number is unknown; the outer max keeps one
    // thread in that case.
    const int threads = std::max(1, std::min<int>(4, int(std::thread::hardware_concurrency())));
    if (threads == 1 || rows < 16) {
        for (int y = 0; y < rows; ++y)
            body(y);
        return;
    }
    std::vector<std::thread> workers;
    // Rows are dealt out in turn: with 4 threads, thread 1 takes rows 1, 5, 9 and so on. No row is
    // visited twice, so a body that writes only to its own row needs no lock. The index t is
    // captured by value because the loop goes on changing it.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int y = t; y < rows; y += threads)
                body(y);
        });
    // Joining before returning keeps the captured references valid and lets a following pass read
    // everything this one wrote.
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace

void HostDevice::countAllocation()
{
    // A refusal uses up one pending failure and raises the error before m_allocations grows, so
    // the callers never reach their calloc and the counter holds successes only.
    if (m_failures > 0) {
        --m_failures;
        kfusion::cuda::raiseCudaError("out of memory", __FILE__, __LINE__, __func__);
    }
    ++m_allocations;
}

void* HostDevice::allocate(size_t bytes)
{
    countAllocation();
    // Zero-filled, so tests start from known contents.
    return std::calloc(bytes, 1);
}

void* HostDevice::allocatePitched(size_t widthBytes, size_t rows, size_t& step)
{
    countAllocation();
    // Rounds the row size up to a multiple of the alignment: with an alignment of 64, 40 bytes
    // would become 64 and 65 would become 128. It comes after countAllocation, so a refused
    // request leaves the caller's step untouched.
    step = (widthBytes + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
    return std::calloc(step * rows, 1);
}

void HostDevice::free(void* data)
{
    // Counts each call, whatever the pointer, so the tests on empty handles also check that such
    // handles do not get here.
    ++m_frees;
    std::free(data);
}

void HostDevice::copy(void* dst, const void* src, size_t bytes, kfusion::cuda::CopyKind)
{
    // Source and destination are both host memory, so the direction of the copy makes no
    // difference. The two ranges must not overlap.
    std::memcpy(dst, src, bytes);
}

void HostDevice::copy2D(void* dst, size_t dstStep, const void* src, size_t srcStep, size_t widthBytes, size_t rows,
                        kfusion::cuda::CopyKind)
{
    // Goes row by row because the two pitches may differ; the padding behind widthBytes in the
    // destination stays as it was.
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(static_cast<char*>(dst) + r * dstStep, static_cast<const char*>(src) + r * srcStep, widthBytes);
}

void* HostDevice::allocatePinned(size_t bytes)
{
    // Skips countAllocation, so pinned memory neither uses up a requested failure nor shows in the
    // counters; freePinned likewise leaves m_frees alone.
    return std::calloc(bytes, 1);
}

void HostDevice::freePinned(void* data)
{
    std::free(data);
}

kfusion::cuda::Stream HostDevice::createStream()
{
    // Serves only as a non-null token. destroyStream does nothing with it, so the device does not
    // get deleted through its own stream.
    return this;
}

void HostDevice::destroyStream(kfusion::cuda::Stream) {}
void HostDevice::synchronizeStream(kfusion::cuda::Stream) {}
void HostDevice::synchronize() {}

void HostDevice::clearVolume(const kfusion::device::TsdfVolume& volume)
{
    // Threads share out the y rows, and each call handles the whole column of voxels at (x, y).
    forEachRow(volume.dims.y, [&](int y) {
        for (int x = 0; x < volume.dims.x; ++x)
            kfusion::device::clearColumn(volume, x, y);
    });
}

void HostDevice::integrate(const kfusion::device::TsdfIntegrator& integrator,
                           const kfusion::device::TsdfVolume& volume, const PtrStepSz<uint16_t>& dists,
                           const PtrStepSz<uint8_t>& depthBorder)
{
    // The distances are half floats held in uint16_t, as computeDists writes them, and not
    // millimetres.
    forEachRow(volume.dims.y, [&](int y) {
        for (int x = 0; x < volume.dims.x; ++x)
            integrator.integrateColumn(volume, dists, depthBorder, x, y);
    });
}

void HostDevice::raycastPoints(const kfusion::device::TsdfRaycaster& raycaster, const PtrStepSz<Vec4f>& points,
                               const PtrStep<Vec4f>& normals)
{
    forEachRow(points.rows, [&](int y) {
        for (int x = 0; x < points.cols; ++x) {
            // Left uninitialised, and read only when castRay reports a hit.
            Vec3f p, n;
            const bool hit = raycaster.castRay(x, y, p, n);
            points(y, x) = hit ? kfusion::device::makePoint(p) : kfusion::device::undefinedPoint();
            // Point and normal become undefined together, and the ICP step refuses a pixel if
            // either one is.
            normals(y, x) = hit ? kfusion::device::makePoint(n) : kfusion::device::undefinedPoint();
        }
    });
}

void HostDevice::raycastDepth(const kfusion::device::TsdfRaycaster& raycaster, const PtrStepSz<uint16_t>& depth,
                              const PtrStep<Vec4f>& normals)
{
    forEachRow(depth.rows, [&](int y) {
        for (int x = 0; x < depth.cols; ++x) {
            Vec3f p, n;
            const bool hit = raycaster.castRay(x, y, p, n);
            // A miss is written as 0, the same code as a missing measurement in a camera depth
            // image.
            depth(y, x) = hit ? kfusion::device::depthMillimetresOf(p) : uint16_t(0);
            normals(y, x) = hit ? kfusion::device::makePoint(n) : kfusion::device::undefinedPoint();
        }
    });
}

void HostDevice::icpReduce(const kfusion::device::ComputeIcpHelper& helper,
                           const kfusion::device::IcpPreviousFrame& previous, const PtrStep<float>& buffer,
                           int partialCount, float* hostSums, kfusion::cuda::Stream)
{
    using namespace kfusion::device;
    // Counted before the grid check, so a call that throws below is included.
    ++m_reductions;
    const int cols = int(helper.cols), rows = int(helper.rows);
    // Rounded up so that a partly filled block at the right or bottom edge is still included.
    const int gridX = (cols + kIcpBlockX - 1) / kIcpBlockX;
    const int gridY = (rows + kIcpBlockY - 1) / kIcpBlockY;
    // The buffer needs one column per block; with a smaller count the writes below would run past
    // the caller's columns.
    if (gridX * gridY != partialCount)
        ntk_throw_exception("partial count does not match the grid");
    // Per-block sums into columns of rows 0-26, as the correspondence kernel writes them.
    forEachRow(gridY, [&](int by) {
        for (int bx = 0; bx < gridX; ++bx) {
            float sums[kIcpSums] = {};
            // Edge blocks run past the image. correspondenceRow returns false for such pixels, so
            // they add nothing, and row is used only when it returns true.
            for (int y = by * kIcpBlockY; y < (by + 1) * kIcpBlockY; ++y) {
                for (int x = bx * kIcpBlockX; x < (bx + 1) * kIcpBlockX; ++x) {
                    float row[7];
                    if (helper.correspondenceRow(x, y, previous.points, previous.depth, previous.normals,
                                                 previous.depthForm, row))
                        accumulateIcpRow(row, sums);
                }
            }
            // Each block writes only its own column, so threads need no lock although they share
            // the rows of the buffer.
            for (int k = 0; k < kIcpSums; ++k)
                buffer.ptr(k)[bx + gridX * by] = sums[k];
        }
    });
    // Totals into row 27, then to the host.
    float* totals = buffer.ptr(kIcpSums);
    // Adds the columns in a fixed order on one thread, so the rounding, and with it the result,
    // does not depend on how the blocks were scheduled. The buffer needs 28 rows: 27 of partial
    // sums and one of totals.
    for (int k = 0; k < kIcpSums; ++k) {
        float sum = 0.0f;
        for (int column = 0; column < partialCount; ++column)
            sum += buffer.ptr(k)[column];
        totals[k] = sum;
    }
    std::memcpy(hostSums, totals, kIcpSums * sizeof(float));
}

void HostDevice::computeDists(const PtrStepSz<uint16_t>& depth, const PtrStep<uint16_t>& dists,
                              const kfusion::device::Reprojector& reproj)
{
    // Turns depth along the optical axis in millimetres into distance along the pixel's ray in
    // metres, stored as a half float. A missing depth stays 0.
    forEachRow(depth.rows, [&](int y) {
        for (int x = 0; x < depth.cols; ++x)
            dists(y, x) = kfusion::device::floatToHalf(kfusion::device::rayDistance(depth(y, x), x, y, reproj));
    });
}

void HostDevice::bilateralFilter(const PtrStepSz<uint16_t>& src, const PtrStep<uint16_t>& dst, int windowSize,
                                 float sigmaSpace2InvHalf, float sigmaColor2InvHalf)
{
    // Source and destination must be different images: each pixel reads its neighbours, including
    // rows other threads are working on.
    forEachRow(src.rows, [&](int y) {
        for (int x = 0; x < src.cols; ++x)
            dst(y, x) = kfusion::device::bilateralPixel(src, x, y, windowSize, sigmaSpace2InvHalf, sigmaColor2InvHalf);
    });
}

void HostDevice::depthBorder(const PtrStepSz<uint16_t>& depth, const PtrStepSz<uint8_t>& border,
                             const PtrStep<uint8_t>& dilated)
{
    forEachRow(depth.rows, [&](int y) {
        for (int x = 0; x < depth.cols; ++x)
            border(y, x) = kfusion::device::depthBorderPixel(depth, x, y);
    });
    // Starts only after the first pass has joined, because a pixel looks up to three rows up and
    // down. Writing to a separate image keeps freshly marked pixels from spreading further.
    forEachRow(border.rows, [&](int y) {
        for (int x = 0; x < border.cols; ++x)
            dilated(y, x) = kfusion::device::dilatedBorderPixel(border, x, y);
    });
}

void HostDevice::truncateDepth(const PtrStepSz<uint16_t>& depth, uint16_t maxMillimetres)
{
    // Works in place, which is fine because no pixel reads another. A depth equal to the limit is
    // kept.
    forEachRow(depth.rows, [&](int y) {
        for (int x = 0; x < depth.cols; ++x)
            if (depth(y, x) > maxMillimetres)
                depth(y, x) = 0;
    });
}

void HostDevice::depthPyramid(const PtrStepSz<uint16_t>& src, const PtrStepSz<uint16_t>& dst, float threshold)
{
    // Loops over the smaller image, whose pixel (x, y) is centred on (2x, 2y) of the source.
    forEachRow(dst.rows, [&](int y) {
        for (int x = 0; x < dst.cols; ++x)
            dst(y, x) = kfusion::device::pyramidPixel(src, x, y, threshold);
    });
}

void HostDevice::pointsNormals(const kfusion::device::Reprojector& reproj, const PtrStepSz<uint16_t>& depth,
                               const PtrStep<Vec4f>& points, const PtrStep<Vec4f>& normals)
{
    // Normals are computed from the depth image and not from the points just written, so no row
    // has to wait for another.
    forEachRow(depth.rows, [&](int y) {
        for (int x = 0; x < depth.cols; ++x) {
            points(y, x) = kfusion::device::depthPoint(depth, x, y, reproj);
            normals(y, x) = kfusion::device::depthNormal(depth, x, y, reproj);
        }
    });
}

void HostDevice::resizePointsNormals(const PtrStep<Vec4f>& points, const PtrStep<Vec4f>& normals,
                                     const PtrStepSz<Vec4f>& pointsOut, const PtrStep<Vec4f>& normalsOut)
{
    // Both results are written through references, in one call per output pixel. The outputs must
    // not share memory with the inputs, which other threads are still reading.
    forEachRow(pointsOut.rows, [&](int y) {
        for (int x = 0; x < pointsOut.cols; ++x)
            kfusion::device::resizePointNormal(points, normals, x, y, pointsOut(y, x), normalsOut(y, x));
    });
}

void HostDevice::renderShaded(const PtrStepSz<Vec4f>& points, const PtrStep<Vec4f>& normals, const Vec3f& light,
                              const PtrStep<uint32_t>& image)
{
    // Points and normals have to come from the same pass, since they are paired by pixel; an
    // undefined point comes out black.
    forEachRow(points.rows, [&](int y) {
        for (int x = 0; x < points.cols; ++x)
            image(y, x) = kfusion::device::shadePixel(points(y, x), normals(y, x), light);
    });
}

void HostDevice::renderNormalColors(const PtrStepSz<Vec4f>& normals, const PtrStep<uint32_t>& image)
{
    // Needs neither points nor a light, as the colour depends on the direction of the normal
    // alone.
    forEachRow(normals.rows, [&](int y) {
        for (int x = 0; x < normals.cols; ++x)
            image(y, x) = kfusion::device::normalColorPixel(normals(y, x));
    });
}

} // namespace kinfutest
