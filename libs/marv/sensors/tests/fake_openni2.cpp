/*
 * Plays an OpenNI2 device from values the test sets in public fields, and records what the caller
 * does to it. A stream handle is the address of a tag member, and the stream calls tell depth from
 * colour by comparing against the depth tag. The mode stored by setVideoMode decides the size of
 * the frames from readFrame and scales both camera models, so frames and projections agree when
 * the mode is set before either is used. waitForAnyStream hands out turns once the streams are
 * started, and readFrame then builds the frame afresh from depthAt or rgbAt.
 */
#include "fake_openni2.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>

namespace fakes {

bool FakeOpenni2::initialize()
{
    // Counted before the outcome is known, so refused attempts are recorded too.
    ++initializeCalls;
    return initializes;
}

bool FakeOpenni2::registerDeviceCallbacks(DeviceCallbacks c)
{
    callbacks = std::move(c);
    return true;
}

void FakeOpenni2::unregisterDeviceCallbacks() { callbacks = DeviceCallbacks(); }

bool FakeOpenni2::openDevice(const std::string& uri, Device* device)
{
    // An empty uri stands for whichever device comes first. Otherwise the uri must be that of the
    // first entry; further entries in the list are reported by devices() but cannot be opened.
    if (attached.empty() || (!uri.empty() && uri != attached.front().uri))
        return false;
    *device = this;
    return true;
}

bool FakeOpenni2::hasSensor(Device, SensorType type)
{
    return type == DepthSensor || (type == ColorSensor && hasColor);
}

std::vector<ntk::Openni2Api::VideoMode> FakeOpenni2::sensorModes(Device, SensorType type)
{
    return type == DepthSensor ? depthModes : colorModes;
}

// The handle points at a member of this object, so nothing is allocated and destroyStream has
// nothing to free. Creating the same stream twice gives the same handle.
bool FakeOpenni2::createStream(Device, SensorType type, Stream* stream)
{
    *stream = type == DepthSensor ? static_cast<void*>(&m_depthTag) : static_cast<void*>(&m_colorTag);
    return true;
}

bool FakeOpenni2::setImageRegistration(Device, bool on)
{
    // Only recorded: neither the frames nor depthToColor change with it.
    registrationSet = on;
    return true;
}

bool FakeOpenni2::startStream(Stream stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    (stream == &m_depthTag ? m_depthStarted : m_colorStarted) = true;
    return true;
}

void FakeOpenni2::stopStream(Stream stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    (stream == &m_depthTag ? m_depthStarted : m_colorStarted) = false;
}

// The mode is stored as given, without a look at depthModes or colorModes.
bool FakeOpenni2::setVideoMode(Stream stream, const VideoMode& mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    (stream == &m_depthTag ? m_depthMode : m_colorMode) = mode;
    return true;
}

// Takes the mutex itself, and the mutex is not recursive, so a method that already holds it must
// not call this.
ntk::Openni2Api::VideoMode FakeOpenni2::videoMode(Stream stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return stream == &m_depthTag ? m_depthMode : m_colorMode;
}

bool FakeOpenni2::isPropertySupported(Stream stream, int property)
{
    return stream == &m_colorTag && (property == AutoExposure || property == AutoWhiteBalance);
}

bool FakeOpenni2::intProperty(Stream stream, int property, int* value)
{
    // The depth range is answered for the depth stream alone; on refusal the value is left
    // untouched.
    if (stream != &m_depthTag)
        return false;
    if (property == MinValue)
        *value = minValue;
    else if (property == MaxValue)
        *value = maxValue;
    else
        return false;
    return true;
}

bool FakeOpenni2::setBoolProperty(Stream, int property, bool value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keyed by property alone: the stream is ignored and a later setting replaces an earlier one.
    boolProperties[property] = value;
    return true;
}

bool FakeOpenni2::waitForAnyStream(const std::vector<Stream>& streams, int* readyIndex, int)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Answers at once whatever the timeout. With two streams both must be started; with one, only
    // depth is checked. The list needs at least one entry, as its size is the divisor below.
    if (!m_depthStarted || (streams.size() > 1 && !m_colorStarted))
        return false;
    *readyIndex = m_nextReady % int(streams.size());
    // With two streams the index goes 0, 1, 0, 1, so depth and colour are served in turn.
    ++m_nextReady;
    return true;
}

// The returned pointer's deleter frees nothing itself; it holds shared ownership of the frame and
// its pixels, which go when the last copy of the pointer does.
ntk::Openni2Api::FramePtr FakeOpenni2::readFrame(Stream stream)
{
    const VideoMode mode = videoMode(stream);
    auto frame = std::make_shared<Frame>();
    auto pixels = std::make_shared<std::vector<uint8_t>>();
    frame->pixelFormat = mode.pixelFormat;
    frame->height = mode.height;
    if (stream == &m_depthTag) {
        // An override changes the frame but not the mode, so the caller meets a frame whose width
        // differs from the one it set.
        frame->width = depthFrameWidthOverride > 0 ? depthFrameWidthOverride : mode.width;
        pixels->resize(size_t(frame->width) * size_t(frame->height) * 2);
        auto* values = reinterpret_cast<uint16_t*>(pixels->data());
        for (int y = 0; y < frame->height; ++y)
            for (int x = 0; x < frame->width; ++x)
                values[y * frame->width + x] = depthAt(x, y);
        // The frame keeps its stated width and height while its data gets shorter: 640 x 480 is
        // 614400 bytes, and a cut of 100 leaves 614300. The minimum stops a larger cut from
        // wrapping below zero.
        pixels->resize(pixels->size() - std::min(pixels->size(), size_t(depthBytesCut)));
        ++depthFramesServed;
    } else {
        frame->width = mode.width;
        // The extra bytes keep the fill value 0xee, so padding that is copied as pixels shows up
        // in a comparison.
        pixels->resize(size_t(frame->width) * size_t(frame->height) * 3 + size_t(colorExtraBytes), 0xee);
        for (int y = 0; y < frame->height; ++y)
            for (int x = 0; x < frame->width; ++x)
                std::memcpy(&(*pixels)[size_t(y * frame->width + x) * 3], rgbAt(x, y).val, 3);
    }
    // Taken after the last resize, so pointer and size describe the cut or padded buffer.
    frame->data = pixels->data();
    frame->dataSize = int(pixels->size());
    // The frame keeps its pixels alive.
    return FramePtr(frame.get(), [frame, pixels](const Frame*) {});
}

// Metres per raw depth step: a raw 1500 is 1.5 m in the 1 mm format and 0.15 m in the 100 um one.
float FakeOpenni2::unit() const { return m_depthMode.pixelFormat == Depth100um ? 0.0001f : 0.001f; }

// Scales with the width of the mode: 575 at 640 pixels becomes 287.5 at 320.
double FakeOpenni2::depthFocal() const { return depthFocal640 * m_depthMode.width / 640.0; }

// The offset is in pixels of the current mode and is not scaled: 320 x 240 gives (163, 118), 640 x
// 480 gives (323, 238).
cv::Point2d FakeOpenni2::depthCentre() const
{
    return cv::Point2d(m_depthMode.width / 2.0, m_depthMode.height / 2.0) + depthCentreOffset;
}

cv::Point2d FakeOpenni2::colorCentre() const
{
    // The colour camera shares the depth camera's principal point (scaled to its resolution).
    return depthCentre() * (double(m_colorMode.width) / m_depthMode.width);
}

// OpenNI2's world: x right, y up, z forward, in raw depth units.
bool FakeOpenni2::worldToDepth(Stream, float x, float y, float z, float* dx, float* dy, float* dz)
{
    *dx = float(depthCentre().x + depthFocal() * x / z);
    *dy = float(depthCentre().y - depthFocal() * y / z);
    *dz = z;
    return true;
}

// Inverse of worldToDepth. In the initial 320 x 240 mode, pixel (278, 3) at depth 1000 gives (400,
// 400, 1000): 115 pixels right of and above the centre, times 1000 / 287.5.
bool FakeOpenni2::depthToWorld(Stream, float dx, float dy, float dz, float* x, float* y, float* z)
{
    *z = dz;
    *x = float((dx - depthCentre().x) * dz / depthFocal());
    *y = float((depthCentre().y - dy) * dz / depthFocal());
    return true;
}

bool FakeOpenni2::depthToColor(Stream, Stream, int dx, int dy, uint16_t dz, int* cx, int* cy)
{
    if (converterFails)
        return false;
    // The depth camera's point in metres, rows going down, moved into the colour camera.
    const double z = dz * double(unit());
    // With the initial modes and transform, pixel (163, 118) at raw 1000 is the point (0, 0, 1).
    // Moved by the translation it is (0.025, 0.001, 0.998), which projects to (339.5, 236.5) and
    // rounds to (340, 237).
    const cv::Vec3d p((dx - depthCentre().x) * z / depthFocal(), (dy - depthCentre().y) * z / depthFocal(), z);
    const cv::Vec3d c = colorRotation * p + colorTranslation;
    const double f = colorFocal * m_colorMode.width / 640.0;
    *cx = int(std::lround(colorCentre().x + f * c[0] / c[2]));
    *cy = int(std::lround(colorCentre().y + f * c[1] / c[2]));
    return true;
}

} // namespace fakes
