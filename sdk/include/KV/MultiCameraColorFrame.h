#pragma once

// The colour images that the cameras of one rig took together (the cameras of a headset, say),
// each with its own intrinsics, fisheye model, extrinsics, white-balance gains and timestamps. A
// handle: copies share one internal frame, and a camera is handed out as a KV::ColorFrame that
// shares its pixels. Only recording and downsampleColorFrames2x copy pixels.
//
// Camera i is valid when the frame has it and its pinhole intrinsics are valid (positive size,
// finite parameters). Accessors that test validity answer −1, an empty frame or a NaN matrix for
// an invalid camera; the others (undistorted and the timestamps) throw std::out_of_range for a
// camera the frame does not have.

#include <KV/ColorFrame.h>
#include <KV/Export.h>
#include <KV/Extrinsics.h>
#include <KV/FrameSharing.h>
#include <KV/Intrinsics.h>
#include <KV/Matrix4.h>

#include <cstdint>
#include <string>

namespace KV {

class BVRFileWriter;

// The bytes of one camera buffer handed to the multi-camera builders. size is the number of bytes
// data holds, or 0 when the caller does not say (the builders then trust the layout the format
// implies).
struct KV_EXPORT SampleBuffer {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

class KV_EXPORT MultiCameraColorFrame
{
public:
    struct That;

    // An empty frame: no cameras.
    MultiCameraColorFrame();
    explicit MultiCameraColorFrame(That* that);
    MultiCameraColorFrame(const MultiCameraColorFrame& other);
    MultiCameraColorFrame& operator=(const MultiCameraColorFrame& other);
    ~MultiCameraColorFrame();

    int getNumberOfCameras() const;
    bool isValid(int cameraIndex) const;
    int width(int cameraIndex) const;
    int height(int cameraIndex) const;
    // Shares camera i's pixels; an empty frame when camera i is not valid.
    ColorFrame getColorFrame(int cameraIndex) const;
    // Camera i's payload as it is stored, valid or not.
    ColorFrame undistorted(int cameraIndex) const;

    // Middle of the exposure and its end, seconds.
    double timestamp(int cameraIndex) const;
    double endOfExposureTimestamp(int cameraIndex) const;
    double arrivalTimestamp(int cameraIndex) const;
    double endOfPreprocessingTimestamp(int cameraIndex) const;

    // Camera i's pose in the first camera (first-camera-from-camera); 16 NaN when not valid.
    Matrix4 firstCameraFromCameraExtrinsic(int cameraIndex) const;
    // The inverse of the rectifying rotation stored by a rectifying fisheye-to-pinhole
    // conversion; the first three rows NaN for an empty frame.
    Matrix4 firstCameraRawFromFirstCameraRectified() const;

    // Warps every camera from its fisheye model to a pinhole model, one camera after the other:
    // rectify the first two cameras as a stereo pair, set each camera's pinhole model from its
    // fisheye model with focal lengths × focalScale first, then the rectification and warp
    // choices. Throws std::out_of_range for a frame without cameras.
    void convertKBToPH(bool rectify, bool setPinholeIntrinsics, double focalScale,
                       bool rectificationFlag, bool warpFlag) const;
    // Shrinks every valid camera to a quarter of its width and height, in place.
    void downsample4x4InPlace(bool lumaOnly);
    // out gets a new frame holding a half-size copy of every camera (an invalid camera gives an
    // empty camera) and this frame's rectifying pose.
    void downsampleColorFrames2x(MultiCameraColorFrame& out, bool lumaOnly) const;

    // The shared-memory block: the camera count n (8 bytes), then per camera its block size (8
    // bytes) and its colour-frame block. n is the smaller of maxCameras and the camera count.
    // With a null block: the bytes needed. Otherwise the bytes written, 0 when they do not fit in
    // capacity (nothing is written then).
    uint64_t serializeToSharedMemory(void* block, uint64_t capacity, int maxCameras,
                                     RequestedImage requested) const;
    // The bytes consumed; 0 when the block is damaged or longer than size says, and the frame is
    // then left as it was. With BorrowPixels the cameras' luma refers to the block.
    uint64_t deserializeFromSharedMemory(void* block, uint64_t size, Ownership ownership);

    That* that() const { return m_that; }

private:
    That* m_that;
};

// Fills frame with a new internal frame of cameraCount cameras of width × height decoded from the
// buffers by format: "openvr_rgba", "openvr_yuyv" and "openvr_raw_monochrome" lay the cameras side
// by side in buffers[0] (4, 2 and 1 bytes a pixel); any other text except "android_yuv" means one
// luma buffer per camera (neutral chroma). Every camera gets identity pinhole intrinsics of its
// size, an unset fisheye model of that size, the identity pose, unset white balance, both camera
// floats 0, both timestamps `timestamp`, a 30 ms exposure and frameValue. False, with frame left
// empty and an error logged, for "android_yuv" (which has no decoder) and for a buffer shorter
// than its declared size needs.
KV_EXPORT bool createMultiCameraColorFrame(MultiCameraColorFrame& frame, int cameraCount,
                                           int width, int height, const SampleBuffer* buffers,
                                           const std::string& format, double timestamp,
                                           int64_t frameValue);

// The same with the metadata of every camera given (one array element per camera): a camera's
// size is that of its pinhole intrinsics when they are valid, else that of its fisheye model.
// firstFloats and secondFloats are carried in the camera's metadata as they are.
KV_EXPORT bool createMultiCameraColorFrameWithMetadata(
    MultiCameraColorFrame& frame, int cameraCount, const Intrinsics* intrinsics,
    const KBIntrinsics* kbIntrinsics, const Extrinsics* extrinsics, const float* firstFloats,
    const float* secondFloats, const WhiteBalanceGains* whiteBalanceGains,
    const SampleBuffer* buffers, const std::string& format, const double* timestamps,
    const double* arrivalTimestamps, const double* exposureDurations, int64_t frameValue);

// Queues a deep copy of the frame on a recording writer (a multi-camera packet); drops it, with
// an error message, while more than 480 image packets wait. Warns when the writer is not writing.
KV_EXPORT void writeMultiCameraColorFrame(BVRFileWriter* writer,
                                          const MultiCameraColorFrame& frame);

// Writes the cameras stacked from top to bottom into one width × height RGB image saved as an
// RGBA PNG. False, with no file written, when the cameras do not fit in width × height or the
// file cannot be written.
KV_EXPORT bool writeMultiCameraColorFrameAsPng(const std::string& path,
                                               const MultiCameraColorFrame& frame, int width,
                                               int height);

// The luma of a PNG file: pixels receives a new array of width × height bytes (rows packed),
// which the caller frees with delete[]. A file that cannot be read gives width and height 0 and
// an empty array.
KV_EXPORT void readPngImage(const std::string& path, uint8_t*& pixels, int& width, int& height);

} // namespace KV
