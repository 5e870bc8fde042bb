// Kernels of the image processing: distances, bilateral filter, depth borders, truncation,
// pyramids, point and normal maps and the renderings.

#include <marv/reconstruct/kinfu-cuda/cuda/cuda_check.h>
#include <marv/reconstruct/kinfu-cuda/cuda/imgproc_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/launch_geometry.h>
#include <marv/reconstruct/kinfu-cuda/cuda_device.h>

namespace kfusion {
namespace device {
namespace {

using cuda::PtrStep;
using cuda::PtrStepSz;

__global__ void compute_dists_kernel(PtrStepSz<uint16_t> depth, PtrStep<uint16_t> dists, Reprojector reproj)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < depth.cols && y < depth.rows)
        dists(y, x) = floatToHalf(rayDistance(depth(y, x), x, y, reproj));
}

__global__ void bilateral_kernel(PtrStepSz<uint16_t> src, PtrStep<uint16_t> dst, int size, float sigmaSpace2InvHalf,
                                 float sigmaColor2InvHalf)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < src.cols && y < src.rows)
        dst(y, x) = bilateralPixel(src, x, y, size, sigmaSpace2InvHalf, sigmaColor2InvHalf);
}

__global__ void depth_border_kernel(PtrStepSz<uint16_t> depth, PtrStep<uint8_t> border)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < depth.cols && y < depth.rows)
        border(y, x) = depthBorderPixel(depth, x, y);
}

__global__ void depth_border_dilation_kernel(PtrStepSz<uint8_t> border, PtrStep<uint8_t> dilated)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < border.cols && y < border.rows)
        dilated(y, x) = dilatedBorderPixel(border, x, y);
}

__global__ void truncate_depth_kernel(PtrStepSz<uint16_t> depth, uint16_t maxMillimetres)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < depth.cols && y < depth.rows && depth(y, x) > maxMillimetres)
        depth(y, x) = 0;
}

__global__ void pyramid_kernel(PtrStepSz<uint16_t> src, PtrStepSz<uint16_t> dst, float threshold)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < dst.cols && y < dst.rows)
        dst(y, x) = pyramidPixel(src, x, y, threshold);
}

__global__ void points_normals_kernel(Reprojector reproj, PtrStepSz<uint16_t> depth, PtrStep<Vec4f> points,
                                      PtrStep<Vec4f> normals)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x >= depth.cols || y >= depth.rows)
        return;
    points(y, x) = depthPoint(depth, x, y, reproj);
    normals(y, x) = depthNormal(depth, x, y, reproj);
}

__global__ void resize_points_normals_kernel(PtrStep<Vec4f> points, PtrStep<Vec4f> normals,
                                             PtrStepSz<Vec4f> pointsOut, PtrStep<Vec4f> normalsOut)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < pointsOut.cols && y < pointsOut.rows)
        resizePointNormal(points, normals, x, y, pointsOut(y, x), normalsOut(y, x));
}

__global__ void render_image_kernel(PtrStepSz<Vec4f> points, PtrStep<Vec4f> normals, Vec3f light,
                                    PtrStep<uint32_t> image)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < points.cols && y < points.rows)
        image(y, x) = shadePixel(points(y, x), normals(y, x), light);
}

__global__ void tangent_colors_kernel(PtrStepSz<Vec4f> normals, PtrStep<uint32_t> image)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x < normals.cols && y < normals.rows)
        image(y, x) = normalColorPixel(normals(y, x));
}

} // namespace
} // namespace device

namespace cuda {

using device::blockShape;
using device::gridFor;

void CudaDevice::computeDists(const PtrStepSz<uint16_t>& depth, const PtrStep<uint16_t>& dists,
                              const device::Reprojector& reproj)
{
    device::compute_dists_kernel<<<gridFor(depth.cols, depth.rows), blockShape()>>>(depth, dists, reproj);
    kfCheckLaunch();
}

void CudaDevice::bilateralFilter(const PtrStepSz<uint16_t>& src, const PtrStep<uint16_t>& dst, int windowSize,
                                 float sigmaSpace2InvHalf, float sigmaColor2InvHalf)
{
    kfCudaSafeCall(cudaFuncSetCacheConfig(device::bilateral_kernel, cudaFuncCachePreferL1));
    device::bilateral_kernel<<<gridFor(src.cols, src.rows), blockShape()>>>(src, dst, windowSize, sigmaSpace2InvHalf,
                                                                             sigmaColor2InvHalf);
    kfCheckLaunch();
}

void CudaDevice::depthBorder(const PtrStepSz<uint16_t>& depth, const PtrStepSz<uint8_t>& border,
                             const PtrStep<uint8_t>& dilated)
{
    kfCudaSafeCall(cudaFuncSetCacheConfig(device::depth_border_kernel, cudaFuncCachePreferL1));
    kfCudaSafeCall(cudaFuncSetCacheConfig(device::depth_border_dilation_kernel, cudaFuncCachePreferL1));
    device::depth_border_kernel<<<gridFor(depth.cols, depth.rows), blockShape()>>>(depth, border);
    kfCheckLaunch();
    device::depth_border_dilation_kernel<<<gridFor(border.cols, border.rows), blockShape()>>>(border, dilated);
    kfCheckLaunch();
}

void CudaDevice::truncateDepth(const PtrStepSz<uint16_t>& depth, uint16_t maxMillimetres)
{
    device::truncate_depth_kernel<<<gridFor(depth.cols, depth.rows), blockShape()>>>(depth, maxMillimetres);
    kfCheckLaunch();
}

void CudaDevice::depthPyramid(const PtrStepSz<uint16_t>& src, const PtrStepSz<uint16_t>& dst, float threshold)
{
    device::pyramid_kernel<<<gridFor(dst.cols, dst.rows), blockShape()>>>(src, dst, threshold);
    kfCheckLaunch();
}

void CudaDevice::pointsNormals(const device::Reprojector& reproj, const PtrStepSz<uint16_t>& depth,
                               const PtrStep<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals)
{
    device::points_normals_kernel<<<gridFor(depth.cols, depth.rows), blockShape()>>>(reproj, depth, points, normals);
    kfCheckLaunch();
}

void CudaDevice::resizePointsNormals(const PtrStep<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals,
                                     const PtrStepSz<device::Vec4f>& pointsOut,
                                     const PtrStep<device::Vec4f>& normalsOut)
{
    device::resize_points_normals_kernel<<<gridFor(pointsOut.cols, pointsOut.rows), blockShape()>>>(
        points, normals, pointsOut, normalsOut);
    kfCheckLaunch();
}

void CudaDevice::renderShaded(const PtrStepSz<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals,
                              const device::Vec3f& light, const PtrStep<uint32_t>& image)
{
    device::render_image_kernel<<<gridFor(points.cols, points.rows), blockShape()>>>(points, normals, light, image);
    kfCheckLaunch();
}

void CudaDevice::renderNormalColors(const PtrStepSz<device::Vec4f>& normals, const PtrStep<uint32_t>& image)
{
    device::tangent_colors_kernel<<<gridFor(normals.cols, normals.rows), blockShape()>>>(normals, image);
    kfCheckLaunch();
}

} // namespace cuda
} // namespace kfusion
