#pragma once

// The image of a visible (colour or grey) camera: YCbCr 4:2:0 planes (an 8-bit luma plane and a
// half-size plane of Cb, Cr pairs), an RGB copy made on request, intrinsics, timestamps,
// rectification data, an undistorted copy and half-size copies. A handle: copies share the
// frame's payload. A frame without valid intrinsics answers −1 sizes, null pointers and zero
// sizes; its times read the metadata (NaN when unset).

#include <KV/Export.h>
#include <KV/FrameSharing.h>
#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>
#include <KV/Mesh.h>

#include <cstdint>
#include <string>

namespace KV {

class KV_EXPORT ColorFrame
{
public:
    struct That;

    // A new, empty payload (not valid).
    ColorFrame();
    explicit ColorFrame(That* that);
    ColorFrame(const ColorFrame& other);
    ColorFrame& operator=(const ColorFrame& other);
    ~ColorFrame();

    bool isValid() const;
    int width() const;
    int height() const;
    Intrinsics intrinsics() const;

    const uint8_t* yData() const;
    uint64_t ySize() const;
    const uint8_t* cbcrData() const;
    uint64_t cbcrSize() const;
    // Three bytes per pixel, rows of width × 3 bytes; made once per payload.
    const uint8_t* rgbData() const;
    uint64_t rgbSize() const;

    // Middle of the exposure, seconds.
    double timestamp() const;
    double endOfExposureTimestamp() const;
    double presentationTimestamp() const;
    double arrivalTimestamp() const;
    double endOfPreprocessingTimestamp() const;

    // The frame without lens distortion (shares the payload when there is none).
    ColorFrame undistorted() const;

    Matrix4 firstCameraFromCameraExtrinsic() const;
    Matrix4 firstCameraFromRectifiedCameraExtrinsic() const;
    Intrinsics rectifiedIntrinsics() const;
    Matrix4 rawFromRectified() const;
    void copyRectificationMesh(Mesh& mesh) const;
    Matrix4 glProjectionMatrix() const;

    // Writes a half-size copy into target.
    void downsample2x(ColorFrame& target, bool lumaOnly) const;
    // Shrinks this frame's payload to a quarter of its width and height.
    void downsample4x4InPlace(bool lumaOnly);

    // An RGBA PNG of the frame (grey frames replicated into R, G, B).
    bool saveImageToPngFile(const std::string& path) const;

    // Null block: the bytes needed. Otherwise the bytes written, 0 when the block is too small.
    uint64_t serializeToSharedMemory(void* block, uint64_t blockSize,
                                     RequestedImage requested) const;
    // The bytes consumed; reading stops at the first missing, misplaced or short record.
    uint64_t deserializeFromSharedMemory(void* block, uint64_t blockSize, Ownership ownership);

    That* that() const { return m_that; }

private:
    That* m_that;
};

// Ignores its arguments and returns a new empty (invalid) colour frame.
KV_EXPORT ColorFrame createColorFrameFromRawData(const uint8_t* y, const uint8_t* cbcr,
                                                 const uint8_t* extra, uint64_t ySize,
                                                 uint64_t cbcrSize, double timestamp);

} // namespace KV
