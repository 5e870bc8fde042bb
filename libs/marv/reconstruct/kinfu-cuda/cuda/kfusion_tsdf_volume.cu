// Kernels of the TSDF volume: clear, integrate and ray cast.

#include <marv/reconstruct/kinfu-cuda/cuda/cuda_check.h>
#include <marv/reconstruct/kinfu-cuda/cuda/launch_geometry.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda_device.h>

namespace kfusion {
namespace device {
namespace {

__global__ void clear_volume_kernel(TsdfVolume volume)
{
    clearColumn(volume, KF_THREAD_X, KF_THREAD_Y);
}

__global__ void integrate_kernel(TsdfIntegrator integrator, TsdfVolume volume, cuda::PtrStepSz<uint16_t> dists,
                                 cuda::PtrStepSz<uint8_t> border)
{
    integrator.integrateColumn(volume, dists, border, KF_THREAD_X, KF_THREAD_Y);
}

__global__ void raycast_kernel(TsdfRaycaster raycaster, cuda::PtrStepSz<Vec4f> points, cuda::PtrStep<Vec4f> normals)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x >= points.cols || y >= points.rows)
        return;
    Vec3f point, normal;
    if (raycaster.castRay(x, y, point, normal)) {
        points(y, x) = makePoint(point);
        normals(y, x) = makePoint(normal);
    } else {
        points(y, x) = undefinedPoint();
        normals(y, x) = undefinedPoint();
    }
}

__global__ void raycast_kernel(TsdfRaycaster raycaster, cuda::PtrStepSz<uint16_t> depth, cuda::PtrStep<Vec4f> normals)
{
    const int x = KF_THREAD_X, y = KF_THREAD_Y;
    if (x >= depth.cols || y >= depth.rows)
        return;
    Vec3f point, normal;
    if (raycaster.castRay(x, y, point, normal)) {
        depth(y, x) = depthMillimetresOf(point);
        normals(y, x) = makePoint(normal);
    } else {
        depth(y, x) = 0;
        normals(y, x) = undefinedPoint();
    }
}

} // namespace
} // namespace device

namespace cuda {

void CudaDevice::clearVolume(const device::TsdfVolume& volume)
{
    device::clear_volume_kernel<<<device::gridFor(volume.dims.x, volume.dims.y), device::blockShape()>>>(volume);
    kfCheckLaunch();
}

void CudaDevice::integrate(const device::TsdfIntegrator& integrator, const device::TsdfVolume& volume,
                           const PtrStepSz<uint16_t>& dists, const PtrStepSz<uint8_t>& depthBorder)
{
    device::integrate_kernel<<<device::gridFor(volume.dims.x, volume.dims.y), device::blockShape()>>>(
        integrator, volume, dists, depthBorder);
    kfCheckLaunch();
    kfCudaSafeCall(cudaDeviceSynchronize());
}

void CudaDevice::raycastPoints(const device::TsdfRaycaster& raycaster, const PtrStepSz<device::Vec4f>& points,
                               const PtrStep<device::Vec4f>& normals)
{
    device::raycast_kernel<<<device::gridFor(points.cols, points.rows), device::blockShape()>>>(raycaster, points,
                                                                                                normals);
    kfCheckLaunch();
}

void CudaDevice::raycastDepth(const device::TsdfRaycaster& raycaster, const PtrStepSz<uint16_t>& depth,
                              const PtrStep<device::Vec4f>& normals)
{
    device::raycast_kernel<<<device::gridFor(depth.cols, depth.rows), device::blockShape()>>>(raycaster, depth,
                                                                                              normals);
    kfCheckLaunch();
}

} // namespace cuda
} // namespace kfusion
