#pragma once

// The depth image of the capture API: size, depth in millimetres (float, NaN where there is no
// measurement), intrinsics, timestamp and the pose of the visible camera in the depth camera's
// frame. A handle: copies share the frame's payload. The conversions it offers (metres, 16-bit
// millimetres, a colour-mapped RGBA image) are computed on first use and kept per handle; they
// follow later changes of the payload's depth. A frame without payload, or with invalid metadata,
// answers neutrally: −1 sizes, NaN times and depths, null pointers, all-NaN matrices, false.
// Not locked: read one frame from one thread at a time.

#include <KV/Export.h>
#include <KV/FrameSharing.h>
#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

#include <cstdint>
#include <string>

namespace KV {

class ColorFrame;

class KV_EXPORT DepthFrame
{
public:
    struct That;

    DepthFrame();
    // Adopts a private record.
    explicit DepthFrame(That* that);
    DepthFrame(const DepthFrame& other);
    DepthFrame& operator=(const DepthFrame& other);
    ~DepthFrame();

    bool isValid() const;
    int width() const;
    int height() const;
    // The depth intrinsics; 0 × 0 with NaN parameters without a payload.
    Intrinsics intrinsics() const;
    // Middle of the exposure, seconds.
    double timestamp() const;
    double arrivalTimestamp() const;

    // width × height floats, rows of width floats.
    const float* depthInMillimeters() const;
    const float* depthInMeters() const;
    // Millimetres truncated to 16 bits; NaN and negative depths are 0.
    const uint16_t* convertDepthToUShortInMillimeters() const;
    // A colour ramp of the sensor's raw values, four bytes per pixel.
    const uint8_t* convertDepthToRgba() const;
    // Millimetres at column x, row y.
    float operator()(int x, int y) const;
    // The point of a pixel in the depth camera's frame, millimetres.
    Vector3<float> unprojectPoint(int row, int col) const;

    Matrix4 visibleCameraPoseInDepthCoordinateFrame() const;
    // Whether the camera of that kind (0-7) is registered to this frame; false outside.
    bool isRegisteredToCameraKind(int cameraKind) const;
    // Whether the colour frame's camera is registered to this frame.
    bool isRegisteredTo(const ColorFrame& colorFrame) const;
    bool applyExpensiveCorrection();
    // OpenGL projection of the intrinsics (near 0.1 m, far 20 m, distortion ignored).
    Matrix4 glProjectionMatrix() const;

    // A one-channel 16-bit PNG of the millimetres.
    bool saveImageToPngFile(const std::string& path) const;
    // The valid pixels' points (millimetres) as a PLY point cloud.
    bool saveImageAsPointCloudMesh(const std::string& path) const;

    // Null block: the bytes needed. Otherwise the bytes written, 0 when the block is too small.
    uint64_t serializeToSharedMemory(void* block, uint64_t blockSize,
                                     RequestedImage requested) const;
    // The bytes consumed; the millimetres are always copied.
    uint64_t deserializeFromSharedMemory(const void* block, uint64_t blockSize,
                                         Ownership ownership);

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
