#pragma once

// The Kinect for Windows runtime as the Kinect grabber sees it: the sensor count and sensor
// creation of the runtime library, the sensor and frame-texture interfaces, the colour camera
// settings and the SDK's fixed projections between the skeleton space (metres, y up) and the depth
// image. The runtime library is looked up on first use; on this platform there is none, so
// runtime() fails with LoadError unless one was installed with installRuntime().

#include <kinectsdk/kinect_event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kinectsdk {

// Result codes: negative = failure.
using Result = int32_t;
constexpr Result kOk = 0;
constexpr Result kFail = int32_t(0x80004005u);
constexpr Result kFrameNotReady = int32_t(0x83010001u);
inline bool failed(Result result) { return result < 0; }

// Initialisation flags and image types, resolutions and stream flags.
constexpr uint32_t kUseDepth = 0x20;
constexpr uint32_t kUseColor = 0x02;
constexpr int kImageColor = 1;
constexpr int kImageDepth = 4;
enum Resolution { Resolution80x60 = 0, Resolution320x240 = 1, Resolution640x480 = 2, Resolution1280x960 = 3 };
constexpr uint32_t kStreamNearMode = 0x20000;
// Width and height of a resolution; 0, 0 for an unknown one.
void resolutionSize(int resolution, int* width, int* height);

// One pixel of the extended depth texture.
struct DepthPixel
{
    uint16_t playerIndex;
    uint16_t depth; // millimetres
};

struct LockedRect
{
    int pitch = 0; // bytes per row; 0 = no data
    uint8_t* bits = nullptr;
};

class FrameTexture
{
public:
    virtual ~FrameTexture() = default;
    virtual Result lockRect(LockedRect* rect) = 0;
    virtual Result levelSize(int* width, int* height) = 0;
    virtual Result unlockRect() = 0;
};

// A frame taken from a stream; held until released on the same stream.
struct ImageFrame
{
    int64_t timestamp = 0;
    int frameNumber = 0;
    std::shared_ptr<FrameTexture> texture; // colour frames; depth frames give theirs on request
};

using StreamHandle = void*;

class ColorCameraSettings
{
public:
    virtual ~ColorCameraSettings() = default;
    virtual Result autoExposure(bool* enabled) = 0;
    virtual Result setAutoExposure(bool enabled) = 0;
    virtual Result setAutoWhiteBalance(bool enabled) = 0;
    virtual Result setGain(double gain) = 0; // 1 .. 16
};

class Sensor
{
public:
    virtual ~Sensor() = default;
    virtual Result initialize(uint32_t flags) = 0;
    virtual void shutdown() = 0;
    // `nextFrameEvent` is set whenever a frame is ready.
    virtual Result openImageStream(int imageType, int resolution, uint32_t flags, int frameLimit,
                                   Event* nextFrameEvent, StreamHandle* stream) = 0;
    virtual Result setStreamFlags(StreamHandle stream, uint32_t flags) = 0;
    // kFrameNotReady when no frame arrived within `timeoutMsecs`.
    virtual Result nextFrame(StreamHandle stream, int timeoutMsecs, ImageFrame* frame) = 0;
    virtual Result releaseFrame(StreamHandle stream, ImageFrame* frame) = 0;
    // The DepthPixel texture of a depth frame.
    virtual Result depthPixelTexture(StreamHandle stream, ImageFrame* frame,
                                     std::shared_ptr<FrameTexture>* texture) = 0;
    // Colour pixel of one depth pixel; `packedDepth` = millimetres << 3.
    virtual Result colorPixelOfDepthPixel(int colorResolution, int depthResolution, int x, int y,
                                          uint16_t packedDepth, long* colorX, long* colorY) = 0;
    // Colour pixels of a whole depth frame: `depthCount` packed values in, 2 · depthCount
    // coordinates (x, y pairs) out.
    virtual Result colorPixelsOfDepthFrame(int colorResolution, int depthResolution, int depthCount,
                                           const uint16_t* packedDepth, int coordinateCount, long* coordinates) = 0;
    virtual std::string connectionId() = 0;
    // Null when the sensor has no adjustable colour camera.
    virtual ColorCameraSettings* colorCameraSettings() = 0;
};

class Runtime
{
public:
    virtual ~Runtime() = default;
    virtual Result sensorCount(int* count) = 0;
    virtual Result createSensor(int index, std::shared_ptr<Sensor>* sensor) = 0;
    // Device-status notifications; an empty function ignores them.
    virtual void setStatusCallback(std::function<void(const std::string& id, Result status)> callback) = 0;
};

class LoadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The process's runtime; throws LoadError when there is none.
Runtime& runtime();
// Replaces the process's runtime (null: none). Not to be called while sensors are in use.
void installRuntime(std::shared_ptr<Runtime> runtime);

// Fixed projections of the SDK for a depth image of width x height.
// Skeleton point (metres) to depth pixel; (0, 0) for points at or behind the camera.
void skeletonToDepthImage(float x, float y, float z, int width, int height, int* column, int* row);
// Depth pixel and packed depth (millimetres << 3) to skeleton point (metres).
void depthImageToSkeleton(int column, int row, uint16_t packedDepth, int width, int height, float* x, float* y,
                          float* z);

} // namespace kinectsdk
