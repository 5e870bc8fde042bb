/*
 * Sizes each output image from its input, converts settings in metres to the millimetres of the
 * depth images, and hands typed views of the images to kernels on the current device. Row widths
 * are kept in bytes, so a step that changes the pixel type first divides by the old element size
 * and then multiplies by the new one. Most calls only queue work, so the host must call
 * waitForDevice before it relies on their results. The two renderers do that wait themselves.
 */
#include <marv/reconstruct/kinfu-cuda/imgproc.h>

#include <marv/reconstruct/kinfu-cuda/device.h>

namespace kfusion {
namespace cuda {

namespace {

using device::Vec4f;

constexpr int kPointBytes = int(sizeof(Vec4f));
// Pyramid levels keep depths within this many depth sigmas of the centre.
constexpr float kPyramidSigmas = 3.0f;

// Turns a row's byte width into pixels: 1280 bytes of 16-bit depth are 640 pixels.
int colsOf(const DeviceBuffer2D& image, int elementSize)
{
    return image.colsBytes() / elementSize;
}

} // namespace

void computeDists(const DeviceBuffer2D& depth, const CameraIntrinsics& intrinsics, DeviceBuffer2D& dists)
{
    dists.create(depth.rows(), depth.colsBytes());
    currentDevice().computeDists(depth.view<uint16_t>(), dists.ptrStep<uint16_t>(), intrinsics.reprojector());
}

void bilateralFilter(const DeviceBuffer2D& in, DeviceBuffer2D& out, int windowSize, float sigmaSpatial,
                     float sigmaDepth)
{
    out.create(in.rows(), in.colsBytes());
    // The kernel compares raw depth values, so the depth sigma must be in millimetres too. Both
    // sigmas are passed as 1 / (2 sigma^2), the factor in a Gaussian's exponent: 4.5 pixels give
    // 0.5 / 20.25, about 0.0247.
    const float sigmaDepthMm = sigmaDepth * 1000.0f;
    currentDevice().bilateralFilter(in.view<uint16_t>(), out.ptrStep<uint16_t>(), windowSize,
                                    0.5f / (sigmaSpatial * sigmaSpatial), 0.5f / (sigmaDepthMm * sigmaDepthMm));
}

void computeDepthBorder(const DeviceBuffer2D& depth, DeviceBuffer2D& border, DeviceBuffer2D& dilatedBorder)
{
    const int cols = colsOf(depth, sizeof(uint16_t));
    // A mask pixel is one byte, so the pixel count serves directly as the byte width.
    border.create(depth.rows(), cols);
    dilatedBorder.create(depth.rows(), cols);
    currentDevice().depthBorder(depth.view<uint16_t>(), border.view<uint8_t>(), dilatedBorder.ptrStep<uint8_t>());
}

void truncateDepth(DeviceBuffer2D& depth, float maxDistance)
{
    const float millimetres = maxDistance * 1000.0f;
    // The range is tested before the cast because converting an out-of-range float to uint16_t is
    // undefined. 2.5 m gives 2500, 70 m is capped at 65535, and NaN fails both tests and stays 0.
    uint16_t limit = 0; // a limit that is not a positive number clears everything
    if (millimetres >= 65535.0f)
        limit = 65535;
    else if (millimetres > 0.0f)
        limit = uint16_t(millimetres);
    currentDevice().truncateDepth(depth.view<uint16_t>(), limit);
}

void buildDepthPyramidLevel(const DeviceBuffer2D& src, DeviceBuffer2D& dst, float sigmaDepth)
{
    const int cols = colsOf(src, sizeof(uint16_t));
    // Halving whole pixels before scaling to bytes keeps an odd width aligned: 5 columns become 2
    // pixels, 4 bytes.
    dst.create(src.rows() / 2, (cols / 2) * int(sizeof(uint16_t)));
    // The range is given in millimetres: a sigma of 0.04 m allows 3 * 0.04 * 1000 = 120 mm around
    // the centre.
    currentDevice().depthPyramid(src.view<uint16_t>(), dst.view<uint16_t>(), kPyramidSigmas * sigmaDepth * 1000.0f);
}

void computePointNormals(const CameraIntrinsics& intrinsics, const DeviceBuffer2D& depth, DeviceBuffer2D& points,
                         DeviceBuffer2D& normals)
{
    const int cols = colsOf(depth, sizeof(uint16_t));
    points.create(depth.rows(), cols * kPointBytes);
    normals.create(depth.rows(), cols * kPointBytes);
    currentDevice().pointsNormals(intrinsics.reprojector(), depth.view<uint16_t>(), points.ptrStep<Vec4f>(),
                                  normals.ptrStep<Vec4f>());
}

void resizePointsNormals(const DeviceBuffer2D& points, const DeviceBuffer2D& normals, DeviceBuffer2D& pointsOut,
                         DeviceBuffer2D& normalsOut)
{
    // Rounds down just as buildDepthPyramidLevel does, so the maps match the depth image of the
    // same level.
    const int cols = colsOf(points, kPointBytes) / 2;
    const int rows = points.rows() / 2;
    pointsOut.create(rows, cols * kPointBytes);
    normalsOut.create(rows, cols * kPointBytes);
    currentDevice().resizePointsNormals(points.ptrStep<Vec4f>(), normals.ptrStep<Vec4f>(), pointsOut.view<Vec4f>(),
                                        normalsOut.ptrStep<Vec4f>());
}

void renderImage(const DeviceBuffer2D& points, const DeviceBuffer2D& normals, const CameraIntrinsics& /*intrinsics*/,
                 const cv::Vec3f& lightPosition, DeviceBuffer2D& image)
{
    // Points are already in the camera frame: the shading needs no projection.
    image.create(points.rows(), colsOf(points, kPointBytes) * int(sizeof(uint32_t)));
    Device& device = currentDevice();
    device.renderShaded(points.view<Vec4f>(), normals.ptrStep<Vec4f>(),
                        device::Vec3f{lightPosition[0], lightPosition[1], lightPosition[2]},
                        image.ptrStep<uint32_t>());
    // The image is complete on return, so the caller can copy or show it at once.
    device.synchronize();
}

void renderTangentColors(const DeviceBuffer2D& normals, DeviceBuffer2D& image)
{
    image.create(normals.rows(), colsOf(normals, kPointBytes) * int(sizeof(uint32_t)));
    Device& device = currentDevice();
    device.renderNormalColors(normals.view<Vec4f>(), image.ptrStep<uint32_t>());
    device.synchronize();
}

void waitForDevice()
{
    currentDevice().synchronize();
}

} // namespace cuda
} // namespace kfusion
