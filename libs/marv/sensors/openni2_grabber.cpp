/*
 * Grabs depth and, where the sensor has it, colour from one OpenNI2 device and publishes them as
 * paired RGBD images. connect() opens the device, sets the stream modes and builds a calibration
 * if none is set; run() then sizes the images from that calibration and polls the streams. Each
 * ready frame passes through onNewFrame() into its channel, and assemble() copies a pair into a
 * private image once every stream has delivered, then swaps it with the grabber's current image.
 * The streams stay open between runs until close().
 */
#include <marv/sensors/openni2_grabber.h>

#include <marv/sensors/correspondence_calibration.h>
#include <marv/sensors/frame_assembly.h>
#include <marv/sensors/openni2_driver.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace ntk {

namespace {

using Api = Openni2Api;

// Scale of the depth focal length when the device registers depth into the colour view: the
// registered depth image has the colour camera's wider field of view.
constexpr double kRegisteredDepthFocalScale = 0.9380369604095802;
constexpr int kFramesPerSecond = 30;
// Nearest depth the sensors measure reliably, metres.
constexpr float kMinimumDepth = 0.25f;
// Correspondence sampling of the automatic re-calibration.
constexpr int kSampleGroups = 30;
// 30 groups of 100 give 3000 attempts; points that fail to project or fall outside the colour
// image are skipped, so fewer may remain.
constexpr int kSamplesPerGroup = 100;
constexpr double kSampleNearest = 0.3; // metres
constexpr double kSampleFarthest = 1.5; // metres
constexpr int kMinimumCorrespondences = 10;

// The state of one stream. `latest` keeps its frame alive even after assembly, until a newer one
// replaces it or close() clears the channel; hasNewFrame tells whether that frame has been used
// yet.
struct Channel
{
    Api::Stream stream = nullptr;
    Api::FramePtr latest;
    bool hasNewFrame = false;
};

} // namespace

class Openni2Grabber::Impl
{
public:
    // The parameter `driver` hides the member and is already moved from when `api` is bound, hence
    // this->driver. It also relies on `driver` being declared before `api`: members initialise in
    // declaration order, and swapping them would dereference an empty pointer.
    Impl(Openni2Grabber& owner, std::shared_ptr<Openni2Driver> driver, std::string uri)
        : grabber(owner), driver(std::move(driver)), api(this->driver->api()), uri(std::move(uri))
    {
    }

    // Runs before the members go, so streams and device are closed while the shared driver still
    // keeps OpenNI2 initialised.
    ~Impl() { close(); }

    // Streams go before the device they belong to. Null handles are skipped, so this also releases
    // a connection that stopped halfway and can be called twice. The grabbing thread must have
    // ended, since run() uses these handles without a lock.
    void close()
    {
        if (color.stream)
            api.destroyStream(color.stream);
        if (depth.stream)
            api.destroyStream(depth.stream);
        color = Channel();
        depth = Channel();
        if (device)
            api.closeDevice(device);
        device = nullptr;
    }

    bool connect();
    bool setDepthMode();
    bool setColorMode();
    void buildCalibration();
    void recalibrate(RGBDCalibration& calibration, double s);
    void prepareFrames();
    void onNewFrame(Channel& channel);
    void assemble();

    Openni2Grabber& grabber;
    std::shared_ptr<Openni2Driver> driver;
    Api& api;
    std::string uri;
    // The image being filled, touched only by the grabbing thread until assemble() swaps it with
    // the published one.
    RGBDImage frame;
    // Read by connect() only; a change made while connected does not reach the device.
    bool forceQvga = false;
    // A request before connecting and the outcome afterwards: connect() clears it if the device
    // has no colour sensor or cannot register.
    bool hardwareRegistration = false;
    bool hasColor = false;
    Channel depth;
    Channel color;
    Api::Device device = nullptr;
    // Guards the `latest` and hasNewFrame fields of both channels during grabbing.
    std::mutex mutex;
};

// A refused video mode only logs a warning, because buildCalibration() reads back the mode really
// in use. Only refused mirroring makes the connection fail.
bool Openni2Grabber::Impl::setDepthMode()
{
    const std::vector<Api::VideoMode> modes = api.sensorModes(device, Api::DepthSensor);
    Api::VideoMode mode = modes.empty() ? Api::VideoMode() : modes.front();
    // Prefers the finer 100 um unit if a mode offers it; otherwise the first mode's format stays.
    // The loop can start at 1 because the first mode is already the default. With formats 1 mm and
    // 100 um listed, the result is 100 um.
    for (size_t i = 1; i < modes.size(); ++i)
        if (modes[i].pixelFormat == Api::Depth100um)
            mode.pixelFormat = Api::Depth100um;
    mode.width = forceQvga ? 320 : 640;
    mode.height = forceQvga ? 240 : 480;
    mode.fps = kFramesPerSecond;
    if (!api.setVideoMode(depth.stream, mode))
        ntk_log_warning("Could not switch to VGA depth mode.");
    return api.setMirroring(depth.stream, false);
}

// Colour stays at 640 x 480 even with forceQvga, so the two streams may differ in size;
// buildCalibration() scales for that. As with depth, only the mirroring call decides the result.
bool Openni2Grabber::Impl::setColorMode()
{
    const std::vector<Api::VideoMode> modes = api.sensorModes(device, Api::ColorSensor);
    Api::VideoMode mode;
    mode.pixelFormat = modes.empty() ? Api::Rgb888 : modes.front().pixelFormat;
    mode.width = 640;
    mode.height = 480;
    mode.fps = kFramesPerSecond;
    if (!api.setVideoMode(color.stream, mode))
        ntk_log_warning("Could not switch to VGA color mode.");
    return api.setMirroring(color.stream, false);
}

// Each failure returns with whatever was opened so far still held; close() releases it. The steps
// depend on each other: streams need the open device, and the calibration needs the final modes
// and the settled hardwareRegistration.
bool Openni2Grabber::Impl::connect()
{
    std::lock_guard<std::mutex> lock(mutex);
    ntk_log_info("OpenNI2: Opening: %s", uri.c_str());
    ntk_log_info("OpenNI2: Number of devices: %d", int(driver->devices().size()));
    // The handle is set back to null on failure, so close() will not try to close a device that
    // never opened. The stream handles below follow the same rule.
    if (!api.openDevice(uri, &device)) {
        device = nullptr;
        ntk_log_error("OpenNI2: %s", api.lastError().c_str());
        return false;
    }
    if (!api.hasSensor(device, Api::DepthSensor)) {
        ntk_log_error("OpenNI2: No depth sensor.");
        return false;
    }
    if (!api.createStream(device, Api::DepthSensor, &depth.stream)) {
        depth.stream = nullptr;
        ntk_log_error("OpenNI2: Couldn't create depth stream: %s", api.lastError().c_str());
        return false;
    }
    if (!setDepthMode()) {
        ntk_log_error("OpenNI2: Couldn't prepare depth stream: %s", api.lastError().c_str());
        return false;
    }
    if (!api.hasSensor(device, Api::ColorSensor)) {
        ntk_log_warning("No color sensor.");
        hasColor = false;
        hardwareRegistration = false;
    } else {
        hasColor = true;
        if (!api.createStream(device, Api::ColorSensor, &color.stream)) {
            color.stream = nullptr;
            ntk_log_error("OpenNI2: Couldn't create color stream: %s", api.lastError().c_str());
            return false;
        }
        if (!setColorMode()) {
            ntk_log_error("OpenNI2: Couldn't prepare color stream: %s", api.lastError().c_str());
            return false;
        }
        if (hardwareRegistration) {
            if (api.imageRegistrationSupported(device)) {
                api.setImageRegistration(device, true);
            } else {
                ntk_log_warning("Depth - Color registration not supported by this device.");
                hardwareRegistration = false;
            }
        }
    }
    if (!api.enableDepthColorSync(device))
        ntk_log_warning("Cannot synchronize depth and color images.");

    // The streams run here only while the calibration queries their projections; run() starts them
    // again for grabbing.
    api.startStream(depth.stream);
    if (hasColor)
        api.startStream(color.stream);
    // A calibration set beforehand is kept. Its raw sizes must match the stream modes, because
    // assemble() drops frames of another size.
    if (!grabber.calibration())
        buildCalibration();
    if (hasColor)
        api.stopStream(color.stream);
    api.stopStream(depth.stream);

    ntk_log_warning("Could not read device serial number.");
    // No serial is queried, so two devices of this grabber share the same one; prepareFrames()
    // copies it into the images.
    grabber.setCameraSerial("unknown");
    ntk_log_info("OpenNI2 Status: %s", api.lastError().c_str());
    return true;
}

// Derives a pinhole model from the runtime's own projection, then lets recalibrate() refine it
// where there is colour.
void Openni2Grabber::Impl::buildCalibration()
{
    Ptr<RGBDCalibration> calibration(new RGBDCalibration());
    float x0 = 0, y0 = 0, z0 = 0, x1 = 0, y1 = 0, z1 = 0;
    // Projecting the world origin and the point (1, 1) at z = -1 yields centre and focal lengths.
    // The negative z flips the signs: with centre 320 and focal length 570, x1 is 320 - 570 = -250
    // and x0 - x1 gives 570. World y points up while rows go down, hence y1 - y0 for fy.
    api.worldToDepth(depth.stream, 0, 0, -1, &x0, &y0, &z0);
    api.worldToDepth(depth.stream, 1, 1, -1, &x1, &y1, &z1);
    const double f = hardwareRegistration ? kRegisteredDepthFocalScale : 1.0;
    const double fx = f * (double(x0) - x1);
    const double fy = f * (double(y1) - y0);

    // Read back rather than assumed, since the requested mode may have been refused. Without
    // colour, the depth mode stands in, so the placeholder colour image gets the depth size.
    const Api::VideoMode depthMode = api.videoMode(depth.stream);
    const Api::VideoMode colorMode = hasColor ? api.videoMode(color.stream) : depthMode;
    calibration->raw_depth_size = calibration->depth_size = cv::Size(depthMode.width, depthMode.height);
    calibration->raw_rgb_size = calibration->rgb_size = cv::Size(colorMode.width, colorMode.height);
    // Colour pixels per depth pixel: 640 / 320 = 2 with forceQvga, otherwise 1 at the requested
    // modes. An unreadable depth mode has width 0 and falls back to 1 instead of dividing by zero.
    const double s = depthMode.width > 0 ? double(colorMode.width) / depthMode.width : 1.0;

    calibration->rgb_intrinsics
        = pinholeMatrix(float(s * fx), float(s * fx), float(s * x0), float(s * y0));
    calibration->depth_intrinsics = pinholeMatrix(fx, fy, x0, y0);
    resetExtrinsicsAndDistortion(*calibration);

    float unit = 1.0f;
    if (depthMode.pixelFormat == Api::Depth1mm)
        unit = 0.001f;
    else if (depthMode.pixelFormat == Api::Depth100um)
        unit = 0.0001f;
    else
        ntk_log_error("OpenNI2: Unhandled pixel format: %s", Api::pixelFormatName(depthMode.pixelFormat));
    calibration->raw_depth_unit_in_meters = unit;
    // Limits are in raw units. A minimum of 500 at 1 mm gives 0.5 m, while an unreadable one
    // counts as 0 and is raised to kMinimumDepth.
    int minValue = 0, maxValue = 0;
    if (!api.intProperty(depth.stream, Api::MinValue, &minValue))
        minValue = 0;
    if (!api.intProperty(depth.stream, Api::MaxValue, &maxValue))
        maxValue = 0;
    calibration->min_depth_in_meters = std::max(kMinimumDepth, float(minValue) * unit);
    calibration->max_depth_in_meters = float(maxValue) * unit;

    if (hasColor)
        recalibrate(*calibration, s);

    rebuildPoses(*calibration);
    // Logged after recalibrate(), so the log shows the matrices that will be used.
    const cv::Mat& d = calibration->depth_intrinsics;
    const cv::Mat& c = calibration->rgb_intrinsics;
    ntk_log_info("Depth Intrinsics: fx/fy/cx/cy [%.3f | %.3f | %.3f | %.3f]", d.at<double>(0, 0), d.at<double>(1, 1),
                 d.at<double>(0, 2), d.at<double>(1, 2));
    ntk_log_info("Color Intrinsics: fx/fy/cx/cy [%.3f | %.3f | %.3f | %.3f]", c.at<double>(0, 0), c.at<double>(1, 1),
                 c.at<double>(0, 2), c.at<double>(1, 2));
    // Needs the final depth intrinsics, which recalibrate() may have replaced.
    calibration->computeInfraredIntrinsicsFromDepth();
    grabber.setCalibration(calibration);
}

// Samples random depth pixels at random depths, asks the runtime for the world point and colour
// pixel of each, and fits the calibration to these correspondences. No captured image is needed.
// `s` is the colour to depth width ratio.
void Openni2Grabber::Impl::recalibrate(RGBDCalibration& calibration, double s)
{
    const float unit = calibration.raw_depth_unit_in_meters;
    const int width = calibration.raw_depth_size.width;
    const int height = calibration.raw_depth_size.height;
    const cv::Rect colorImage(cv::Point(0, 0), calibration.raw_rgb_size);
    if (width <= 0 || height <= 0)
        return;
    // Metres to raw values, truncated. At 100 um the bounds are 3000 and 15000, so `raw` runs from
    // 3000 to 14999 and fits 16 bits. With the fallback unit of 1 they are 0 and 1, which still
    // keeps the modulo below from dividing by zero.
    const int dMin = int(kSampleNearest / unit);
    const int dMax = int(kSampleFarthest / unit);

    // The same random sequence on every connection: the same device yields the same samples.
    cv::RNG rng;
    CorrespondenceGroups groups;
    for (int g = 0; g < kSampleGroups; ++g) {
        groups.startGroup();
        for (int i = 0; i < kSamplesPerGroup; ++i) {
            const int row = int(rng.next() % unsigned(height));
            const int column = int(rng.next() % unsigned(width));
            const int raw = dMin + int(rng.next() % unsigned(dMax - dMin));
            int cx = 0, cy = 0;
            float wx = 0, wy = 0, wz = 0;
            if (!api.depthToColor(depth.stream, color.stream, column, row, uint16_t(raw), &cx, &cy))
                continue;
            if (!api.depthToWorld(depth.stream, float(column), float(row), float(raw), &wx, &wy, &wz))
                continue;
            // Near the edges a depth pixel can map outside the colour picture; such a point is not
            // used.
            if (!colorImage.contains(cv::Point(cx, cy)))
                continue;
            // OpenNI2's world has y up; the cameras' images have rows going down.
            groups.add(cv::Point3f(wx * unit, -wy * unit, wz * unit), cv::Point2f(float(cx), float(cy)),
                       cv::Point2f(float(column), float(row)));
        }
    }
    // The count is checked first, so the fit never runs on fewer than 10 points.
    if (groups.count() < kMinimumCorrespondences || !fitColorIntrinsics(groups, calibration)) {
        ntk_log_warning("Cannot automatically re-calibrate color and depth with this OpenNI2 device. Normal if it "
                        "is an Asus Xtion.");
        return;
    }
    // Registered depth already lies in the colour view, so depth takes the colour intrinsics
    // scaled to its own size and no stereo fit is made.
    if (hardwareRegistration) {
        // The division makes a new matrix, leaving rgb_intrinsics alone, but it also scales the
        // bottom right element: with s = 2 it becomes 0.5 and must be put back to 1.
        cv::Mat k = calibration.rgb_intrinsics / s;
        k.at<double>(2, 2) = 1.0;
        calibration.depth_intrinsics = k;
    } else if (!fitStereoExtrinsics(groups, calibration)) {
        ntk_log_warning("Cannot automatically re-calibrate color and depth with this OpenNI2 device. Normal if it "
                        "is an Asus Xtion.");
    }
}

// Both images are prepared alike because assemble() swaps them, so each takes its turn as the one
// being filled. Needs a calibration, which a successful connect() guarantees.
void Openni2Grabber::Impl::prepareFrames()
{
    Ptr<RGBDCalibration> calibration = grabber.calibration();
    for (RGBDImage* image : {&frame, &grabber.m_currentImage}) {
        // Allocated before the fill, since assigning a scalar to an empty matrix sets nothing.
        image->rawDepth16bitsRef().create(calibration->raw_depth_size, CV_16UC1);
        image->rawDepth16bitsRef() = cv::Scalar(0);
        image->rawRgbRef().create(calibration->raw_rgb_size, CV_8UC3);
        // Without a colour sensor nothing overwrites this grey, so it is what consumers see as
        // colour.
        image->rawRgbRef() = cv::Scalar(127, 127, 127);
        image->setCalibration(calibration);
        RGBDImageInfo& info = image->infoRef();
        info.serial = grabber.cameraSerial();
        info.grabberType = "openni2";
        if (!hasColor) {
            info.colorImageFromSensor = false;
            info.sensorProvidesIntermittentColor = false;
            info.sensorNeverProvidesColor = true;
        }
    }
}

// Stores the newest frame of one stream and tries to complete a pair. If depth arrives twice
// before colour, the second replaces the first, so the older frame is dropped rather than queued.
// A failed read leaves the channel as it was.
void Openni2Grabber::Impl::onNewFrame(Channel& channel)
{
    Api::FramePtr read = api.readFrame(channel.stream);
    if (!read)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        channel.latest = std::move(read);
        channel.hasNewFrame = true;
    }
    assemble();
}

// Publishes once every stream in use has a frame not yet used. The flags are cleared before the
// checks, so a frame that fails one is given up together with its partner, and the next image
// waits for new ones.
void Openni2Grabber::Impl::assemble()
{
    Api::FramePtr depthFrame, colorFrame;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!depth.hasNewFrame || (hasColor && !color.hasNewFrame))
            return;
    }
    frame.infoRef().timestamp = grabber.relativeTimestamp(double(currentTimeMsecs()));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking shared pointers keeps the pixels valid after the mutex is released, so the
        // copying below runs without it.
        depthFrame = depth.latest;
        colorFrame = color.latest;
        depth.hasNewFrame = false;
        color.hasNewFrame = false;
    }

    cv::Mat& rawDepth = frame.rawDepth16bitsRef();
    if (depthFrame->pixelFormat != Api::Depth1mm && depthFrame->pixelFormat != Api::Depth100um) {
        ntk_log_error("OpenNI2: Unhandled depth frame format: %s.", Api::pixelFormatName(depthFrame->pixelFormat));
        return;
    }
    const size_t depthBytes = rawDepth.total() * rawDepth.elemSize();
    // The copy below takes the full plane in one go, so size and byte count must cover it: 640 x
    // 480 at 2 bytes needs 614400 bytes. The image came from create(), which makes its rows
    // contiguous.
    if (depthFrame->width != rawDepth.cols || depthFrame->height != rawDepth.rows || !depthFrame->data
        || depthFrame->dataSize < 0 || size_t(depthFrame->dataSize) < depthBytes) {
        ntk_log_error("OpenNI2: Bad depth frame size.");
        return;
    }
    std::memcpy(rawDepth.data, depthFrame->data, depthBytes);

    if (hasColor) {
        cv::Mat& rawRgb = frame.rawRgbRef();
        if (colorFrame->pixelFormat != Api::Rgb888) {
            ntk_log_error("OpenNI2: Unhandled color frame format: %s.", Api::pixelFormatName(colorFrame->pixelFormat));
            return;
        }
        if (colorFrame->width != rawRgb.cols || colorFrame->height != rawRgb.rows || !colorFrame->data
            || colorFrame->dataSize < 0) {
            ntk_log_error("OpenNI2: Bad color frame size.");
            return;
        }
        // A frame may carry more bytes than its pixels; never write past the plane.
        copyRgbAsBgr(colorFrame->data, size_t(colorFrame->dataSize), rawRgb);
    }

    {
        // Lock order is `mutex`, then m_frameLock; code that needs both must keep it. The swap
        // exchanges the images instead of copying pixels, and `frame` takes over the previously
        // published one for refilling.
        std::lock_guard<std::mutex> lock(mutex);
        WriteLocker locker(grabber.m_frameLock);
        frame.swap(grabber.m_currentImage);
    }
    // Signalled after both locks are released, so a woken reader is not held up by them.
    grabber.signalNewFrame();
}

Openni2Grabber::Openni2Grabber(std::shared_ptr<Openni2Driver> driver, const std::string& uri)
    : m_impl(new Impl(*this, std::move(driver), uri))
{
    setKillTimeout(kKillTimeoutMsecs);
    setTerminationEnabled(true);
}

Openni2Grabber::~Openni2Grabber()
{
    // The thread must end first: run() works on m_impl, which is destroyed right after this body.
    stopAndWait();
}

// Takes effect at the next connection, like setHardwareRegistration().
void Openni2Grabber::setForceQvga(bool force) { m_impl->forceQvga = force; }
void Openni2Grabber::setHardwareRegistration(bool enabled) { m_impl->hardwareRegistration = enabled; }
bool Openni2Grabber::hardwareRegistration() const { return m_impl->hardwareRegistration; }
bool Openni2Grabber::hasColor() const { return m_impl->hasColor; }

// Does nothing when already connected, so changed settings need a disconnect first.
bool Openni2Grabber::connectToDevice()
{
    if (m_connected)
        return true;
    if (!m_impl->connect())
        return false;
    m_connected = true;
    return true;
}

// Does not stop the grabbing thread; the caller must have done so, because close() destroys the
// streams it polls.
bool Openni2Grabber::disconnectFromDevice()
{
    if (!m_connected)
        return true;
    m_connected = false;
    m_impl->close();
    return true;
}

// -1 switches both automatics on; another value, such as 50, switches both off. Nothing happens
// before connecting, without colour, or if either property is unsupported.
void Openni2Grabber::setGain(int percent)
{
    Openni2Api& api = m_impl->api;
    Api::Stream stream = m_impl->color.stream;
    if (!stream || !api.isPropertySupported(stream, Api::AutoExposure)
        || !api.isPropertySupported(stream, Api::AutoWhiteBalance))
        return;
    const bool automatic = percent == -1;
    api.setBoolProperty(stream, Api::AutoExposure, automatic);
    api.setBoolProperty(stream, Api::AutoWhiteBalance, automatic);
}

void Openni2Grabber::run()
{
    setThreadShouldExit(false);
    if (!m_connected) {
        // Nothing was opened: there is no stream to poll.
        ntk_log_error("OpenNI2: Cannot start grabbing: Device not connected.");
        return;
    }
    Impl& impl = *m_impl;
    // Must come before the first frame: assemble() checks incoming frames against the sizes set
    // here.
    impl.prepareFrames();
    impl.api.startStream(impl.depth.stream);
    if (impl.hasColor)
        impl.api.startStream(impl.color.stream);
    // The order fixes the meaning of `ready` below: 0 is depth, 1 is colour.
    std::vector<Api::Stream> streams{impl.depth.stream};
    if (impl.hasColor)
        streams.push_back(impl.color.stream);

    while (!threadShouldExit()) {
        int ready = -1;
        // A timeout of 0 returns at once, so a stop request is noticed on the next pass instead of
        // waiting for a frame. No frame and a failed wait are treated alike: yield and try again.
        if (!impl.api.waitForAnyStream(streams, &ready, 0)) {
            std::this_thread::yield();
            continue;
        }
        if (ready == 0)
            impl.onNewFrame(impl.depth);
        else if (ready == 1 && impl.hasColor)
            impl.onNewFrame(impl.color);
        else
            ntk_log_error("Error in wait, unexpected stream\n");
    }

    // Only stopped, not destroyed: the connection stays open, so run() can be entered again
    // without reconnecting.
    if (impl.hasColor)
        impl.api.stopStream(impl.color.stream);
    impl.api.stopStream(impl.depth.stream);
}

} // namespace ntk
