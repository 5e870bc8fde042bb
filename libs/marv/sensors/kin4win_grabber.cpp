/*
 * Delivers depth and colour frames of a Kinect for Windows sensor, with depth registered to the
 * colour camera. An event thread started on connection writes each usable image into kinectFrame
 * under the frame lock and clears that image's waiting flag. The grabber thread waits until both
 * flags are clear, swaps kinectFrame with the current image, mirrors the result, raises the flags
 * again and signals a new frame. Gain and near mode requests are only stored by their setters and
 * reach the sensor later from the grabber thread and the event thread respectively. Buffers must
 * exist before the event thread starts, and that thread must end before the events and buffers go.
 */
#include <marv/sensors/kin4win_grabber.h>

#include <marv/sensors/correspondence_calibration.h>
#include <marv/sensors/frame_assembly.h>

#include <kinectsdk/kinect_sdk.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <QString>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

namespace ntk {

namespace {

namespace sdk = kinectsdk;

// Focal length of the colour camera relative to the depth camera's fixed projection.
constexpr double kColorFocalScale = 0.9297868013381958;
// Both limits go into the calibration, and they are the same whether near mode is on or off.
constexpr float kNearestDepth = 0.4f;  // metres
constexpr float kFarthestDepth = 5.0f; // metres
constexpr int kFramesBuffered = 2;
constexpr int kEventWaitMsecs = 100;
// Must differ from -1, which is a real request for automatic exposure; a stored -2 means there is
// nothing to apply.
constexpr int kNoGainRequest = -2;
// Correspondence sampling of the automatic calibration: packed depths 3200 .. 6399 (0.4 to 0.8 m).
constexpr int kSampleGroups = 30;
// With 30 groups this makes 1500 draws per calibration; rejected draws are not repeated, so a
// group can end up smaller.
constexpr int kSamplesPerGroup = 50;
constexpr unsigned kPackedDepthSpan = 3200;
constexpr unsigned kPackedDepthNearest = 3200;
constexpr int kDepthShift = 3; // packed depth = millimetres << 3

// Serialises connection, disconnection and publication of all Kinect grabbers.
std::mutex& kinectMutex()
{
    // A function-local static is constructed on first use, and the language makes that
    // construction thread-safe, so no grabber can meet an unconstructed mutex.
    static std::mutex mutex;
    return mutex;
}

struct InitError
{
    uint32_t code;
    const char* log;
    const char* user; // null: log only
};

// Only an entry with a user text reaches the hub; the others are just logged. A code that is not
// listed gets a general message in both places.
constexpr InitError kInitErrors[] = {
    {0x83010006u, "Kinect for Windows is not genuine.\n", nullptr},
    {0x83010007u, "Insufficient bandwidth.\n", nullptr},
    {0x83010008u, "Kinect for Windows device not supported.\n", nullptr},
    {0x83010009u, "Kinect for Windows already in use.\n", "Sensor already in use."},
    {0x8301000Du, "Kinect for Windows database not found.\n", nullptr},
    {0x8301000Eu, "Kinect for Windows database version mismatch.\n", nullptr},
    {0x83010014u, "Kinect for Windows is not connected.\n", nullptr},
    {0x83010015u, "Kinect for Windows is not ready.\n", nullptr},
    {0x8301027Fu, "Kinect for Windows is not powered.\n", nullptr},
};

// Failures shown to the user travel through the hub: connection runs on a pool thread, where no
// dialog may be built.
void reportToUser(const char* text)
{
    hub::setError(QString::fromUtf8(text), true);
}

} // namespace

// State shared by the event thread and the grabber thread, plus the sensor handles. It keeps a
// reference to the grabber that creates it and uses that grabber's frame lock, so it must not
// outlive it.
class Kin4WinGrabber::Impl
{
public:
    Impl(Kin4WinGrabber& owner, int index, bool highResolution)
        : grabber(owner), index(index),
          colorResolution(highResolution ? sdk::Resolution1280x960 : sdk::Resolution640x480)
    {
        sdk::resolutionSize(depthResolution, &depthWidth, &depthHeight);
        sdk::resolutionSize(colorResolution, &colorWidth, &colorHeight);
    }

    sdk::Result initializeSensor();
    void eventLoop();
    void onDepthEvent();
    void onColorEvent();
    void buildCalibration();
    void applyGain(int percent);
    void disconnect();

    Kin4WinGrabber& grabber;
    const int index;
    // Fixed: the high resolution option changes the colour stream only, so depth buffers keep one
    // size.
    const int depthResolution = sdk::Resolution640x480;
    const int colorResolution;
    int depthWidth = 0, depthHeight = 0, colorWidth = 0, colorHeight = 0;

    std::shared_ptr<sdk::Sensor> sensor;
    std::string connectionId;
    // The frame under construction. Its pixels are written by the event thread and swapped out by
    // the grabber thread, both under the grabber's m_frameLock.
    RGBDImage kinectFrame;
    // Two values, x then y, for each depth pixel in row order; only the event thread uses it once
    // streaming runs.
    std::vector<long> colorCoordinates;
    std::vector<uint16_t> packedDepth;

    std::unique_ptr<sdk::Event> depthEvent;
    std::unique_ptr<sdk::Event> colorEvent;
    std::unique_ptr<sdk::Event> stopEvent;
    // Set as the event loop's last act. It lets disconnect wait with a time limit, which joining a
    // std::thread cannot do.
    std::unique_ptr<sdk::Event> threadEnded;
    sdk::StreamHandle depthStream = nullptr;
    sdk::StreamHandle colorStream = nullptr;
    std::thread eventThread;

    // Set by the grabber thread after a publication, cleared by the event thread.
    std::atomic<bool> depthWaiting{true};
    std::atomic<bool> colorWaiting{true};
    std::atomic<bool> nearMode{true};
    // Starts as true, so the stored mode is also sent to the sensor after the first frame event
    // the loop handles.
    std::atomic<bool> nearModeChanged{true};

    // Guards pendingGain only; calls on the sensor are made without it.
    std::mutex sensorMutex;
    int pendingGain = kNoGainRequest;
};

// Opens the sensor and both streams and starts the event thread last, when everything the thread
// uses exists. A failure returns early and leaves what was already created in place; disconnect
// releases it.
sdk::Result Kin4WinGrabber::Impl::initializeSensor()
{
    colorCoordinates.assign(size_t(depthWidth) * size_t(depthHeight) * 2, 0);
    packedDepth.assign(size_t(depthWidth) * size_t(depthHeight), 0);

    sdk::Runtime& runtime = sdk::runtime();
    runtime.setStatusCallback({});
    // A sensor object left by a failed attempt is used again, so a retry only repeats the
    // initialization.
    if (!sensor) {
        const sdk::Result result = runtime.createSensor(index, &sensor);
        if (sdk::failed(result) || !sensor) {
            sensor.reset();
            // A success code that comes with a null sensor is turned into a failure, so that
            // callers testing only the result never go on without a sensor.
            return sdk::failed(result) ? result : sdk::kFail;
        }
    }
    connectionId = sensor->connectionId();

    depthEvent.reset(new sdk::Event(true));
    colorEvent.reset(new sdk::Event(true));

    const sdk::Result initialized = sensor->initialize(sdk::kUseDepth | sdk::kUseColor);
    if (sdk::failed(initialized)) {
        const InitError* known = nullptr;
        for (const InitError& error : kInitErrors)
            if (uint32_t(initialized) == error.code)
                known = &error;
        if (known) {
            ntk_log_error("%s", known->log);
            if (known->user)
                reportToUser(known->user);
        } else {
            ntk_log_error("Kinect for Windows could not initialize.\n");
            reportToUser("Failed to initialize sensor.");
        }
        return initialized;
    }
    ntk_log_info("Kinect for Windows: initialized successfully\n");

    sdk::Result result = sensor->openImageStream(sdk::kImageColor, colorResolution, 0, kFramesBuffered,
                                                 colorEvent.get(), &colorStream);
    if (sdk::failed(result)) {
        reportToUser("Could not open color stream.");
        ntk_log_error("Kinect for Windows: could not open color stream\n");
        return result;
    }
    ntk_log_info("Kinect for Windows: color stream opened.\n");

    result = sensor->openImageStream(sdk::kImageDepth, depthResolution, 0, kFramesBuffered, depthEvent.get(),
                                     &depthStream);
    if (sdk::failed(result)) {
        reportToUser("Could not open depth stream.");
        ntk_log_error("Kinect for Windows: could not open depth stream\n");
        return result;
    }
    ntk_log_info("Kinect for Windows: depth stream opened.\n");
    // A refusal is only a warning: the connection goes on without near mode.
    if (sdk::failed(sensor->setStreamFlags(depthStream, sdk::kStreamNearMode))) {
        ntk_log_warning("Kinect for Windows: could not set near mode\n");
        ntk_log_warning("Kinect for Windows: must be an Xbox Kinect.\n");
    }
    ntk_log_info("Kinect for Windows: flags set.\n");

    stopEvent.reset(new sdk::Event(false));
    threadEnded.reset(new sdk::Event(true));
    eventThread = std::thread([this] { eventLoop(); });
    return sdk::kOk;
}

void Kin4WinGrabber::Impl::eventLoop()
{
    // The position in this array is the number the wait returns, and the branches below rely on
    // it: 0 stops, 1 is depth, 2 is colour.
    sdk::Event* events[] = {stopEvent.get(), depthEvent.get(), colorEvent.get()};
    for (;;) {
        const int which = sdk::waitForAnyEvent(events, 3, kEventWaitMsecs);
        if (which == 0)
            break;
        if (which < 0)
            continue;
        if (which == 1) {
            // Reset before the frame is fetched: a signal that arrives during the handling then
            // stays set and wakes the next wait. Resetting afterwards could wipe it out.
            depthEvent->reset();
            onDepthEvent();
        } else {
            colorEvent->reset();
            onColorEvent();
        }
        // The flag is taken before the mode is read, while setNearMode writes the mode before the
        // flag. A change that slips in between raises the flag again and is sent on the next pass,
        // so the last request wins.
        if (nearModeChanged.exchange(false))
            sensor->setStreamFlags(depthStream, nearMode ? sdk::kStreamNearMode : 0);
    }
    threadEnded->set();
}

// Fetches one depth frame, packs it row by row, asks the sensor for the colour position of every
// depth pixel and registers the depth into kinectFrame. Each path after a successful fetch must
// release the frame back to the stream.
void Kin4WinGrabber::Impl::onDepthEvent()
{
    sdk::ImageFrame frame;
    if (sdk::failed(sensor->nextFrame(depthStream, 0, &frame)))
        return;
    std::shared_ptr<sdk::FrameTexture> texture;
    if (sdk::failed(sensor->depthPixelTexture(depthStream, &frame, &texture)) || !texture) {
        sensor->releaseFrame(depthStream, &frame);
        return;
    }
    sdk::LockedRect rect;
    int width = 0, height = 0;
    bool usable = true;
    texture->levelSize(&width, &height);
    // The pitch is the byte length of a stored row and may exceed the visible width, so it is
    // checked as a minimum. The size must match exactly because packedDepth and colorCoordinates
    // were allocated for the configured resolution.
    if (sdk::failed(texture->lockRect(&rect)) || rect.pitch == 0 || !rect.bits) {
        ntk_log_verbose("Buffer length of received texture is bogus\r\n");
    } else if (width != depthWidth || height != depthHeight
               || rect.pitch < int(sizeof(sdk::DepthPixel)) * width) {
        // Nothing usable arrived: keep waiting for a depth frame.
        ntk_log_warning("Kinect for Windows: depth frame of unexpected size %dx%d\n", width, height);
        usable = false;
    } else {
        // Held through the registration, so the grabber thread cannot swap the image away while it
        // is half written.
        WriteLocker lock(grabber.m_frameLock);
        cv::Mat& depth = kinectFrame.rawDepth16bitsRef();
        for (int y = 0; y < height; ++y) {
            // Each row start is computed from the pitch, which skips padding at row ends;
            // packedDepth itself has no padding. A depth of 800 mm is stored as 800 << 3 = 6400,
            // and 8191 mm is the largest value that still fits 16 bits after the shift.
            const auto* pixels = reinterpret_cast<const sdk::DepthPixel*>(rect.bits + size_t(y) * size_t(rect.pitch));
            for (int x = 0; x < width; ++x)
                packedDepth[size_t(y) * size_t(width) + size_t(x)] = uint16_t(pixels[x].depth << kDepthShift);
        }
        const int count = width * height;
        // The length passed is count * 2 because each pixel yields an x and a y: 640 x 480 pixels
        // need 614400 values.
        sensor->colorPixelsOfDepthFrame(colorResolution, depthResolution, count, packedDepth.data(), count * 2,
                                        colorCoordinates.data());
        // Colour coordinates come at colour resolution; the registered depth keeps depth resolution.
        registerDepthToColor(packedDepth.data(), colorCoordinates.data(), double(depthWidth) / double(colorWidth),
                             depth);
    }
    texture->unlockRect();
    sensor->releaseFrame(depthStream, &frame);
    if (usable)
        depthWaiting = false;
}

void Kin4WinGrabber::Impl::onColorEvent()
{
    sdk::ImageFrame frame;
    if (sdk::failed(sensor->nextFrame(colorStream, 0, &frame)))
        return;
    if (!frame.texture) {
        sensor->releaseFrame(colorStream, &frame);
        return;
    }
    sdk::LockedRect rect;
    int width = 0, height = 0;
    bool usable = true;
    frame.texture->levelSize(&width, &height);
    if (sdk::failed(frame.texture->lockRect(&rect)) || rect.pitch == 0 || !rect.bits) {
        ntk_log_verbose("Buffer length of received texture is bogus\r\n");
    } else if (width != colorWidth || height != colorHeight || rect.pitch < 4 * width) {
        usable = false;
        ntk_log_warning("Kinect for Windows: color frame of unexpected size %dx%d\n", width, height);
    } else {
        WriteLocker lock(grabber.m_frameLock);
        // Wraps the locked memory without copying it, so it may be used only until unlockRect
        // below.
        const cv::Mat bgra(height, width, CV_8UC4, rect.bits, size_t(rect.pitch));
        cv::Mat& bgr = kinectFrame.rawRgbRef();
        // Copies channels 0 to 2 in place and drops the fourth. mixChannels does not allocate its
        // output, which is why connectToDevice creates the colour image beforehand.
        const int fromTo[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&bgra, 1, &bgr, 1, fromTo, 3);
    }
    frame.texture->unlockRect();
    sensor->releaseFrame(colorStream, &frame);
    if (usable)
        colorWaiting = false;
}

// Needs an initialized sensor, since it samples the sensor's own depth to colour mapping. It first
// sets intrinsics from the fixed projection, then tries to replace them with a fit over random
// correspondences, and finally hands the result to the grabber.
void Kin4WinGrabber::Impl::buildCalibration()
{
    Ptr<RGBDCalibration> calibration(new RGBDCalibration());
    calibration->raw_rgb_size = calibration->rgb_size = cv::Size(colorWidth, colorHeight);
    calibration->raw_depth_size = calibration->depth_size = cv::Size(depthWidth, depthHeight);

    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The point on the optical axis at 1 m lands on the image centre, and the point one metre
    // right and up lands one focal length away from it. With x0 = 320 and x1 = 891, for example,
    // the horizontal focal length is 571 pixels. Image rows grow downwards, so y1 - y0 is negative
    // and its sign is turned below.
    sdk::skeletonToDepthImage(0, 0, 1, depthWidth, depthHeight, &x0, &y0);
    sdk::skeletonToDepthImage(1, 1, 1, depthWidth, depthHeight, &x1, &y1);
    const double ratio = double(colorWidth) / double(depthWidth);
    const double colorFocal = float((x1 - x0) * kColorFocalScale);
    calibration->rgb_intrinsics = pinholeMatrix(colorFocal, colorFocal, float(ratio * x0), float(ratio * y0));
    calibration->depth_intrinsics = pinholeMatrix(x1 - x0, -(y1 - y0), x0, y0);
    resetExtrinsicsAndDistortion(*calibration);

    // The same random sequence on every connection: the same sensor yields the same samples.
    cv::RNG rng;
    const cv::Rect colorImage(0, 0, colorWidth, colorHeight);
    CorrespondenceGroups groups;
    for (int g = 0; g < kSampleGroups; ++g) {
        groups.startGroup();
        for (int i = 0; i < kSamplesPerGroup; ++i) {
            // Row, column and depth are drawn before any test, so a rejected sample uses up the
            // same three numbers and the sequence stays in step. Changing the order of the draws
            // changes the samples.
            const int row = int(rng.next() % unsigned(depthHeight));
            const int column = int(rng.next() % unsigned(depthWidth));
            const auto packed = uint16_t(rng.next() % kPackedDepthSpan + kPackedDepthNearest);
            long cx = 0, cy = 0;
            if (sdk::failed(sensor->colorPixelOfDepthPixel(colorResolution, depthResolution, column, row, packed,
                                                           &cx, &cy)))
                continue;
            // Depth pixels near the border can map outside the colour image; they have no colour
            // pixel to correspond to.
            if (!colorImage.contains(cv::Point(int(cx), int(cy))))
                continue;
            float x = 0, y = 0, z = 0;
            sdk::depthImageToSkeleton(column, row, packed, depthWidth, depthHeight, &x, &y, &z);
            // Skeleton space has y up; image rows go down.
            groups.add(cv::Point3f(x, -y, z), cv::Point2f(float(cx), float(cy)),
                       cv::Point2f(float(column), float(row)));
        }
    }
    // Without correspondences the fixed projections' intrinsics stay.
    if (fitColorIntrinsics(groups, *calibration))
        calibration->depth_intrinsics = calibration->rgb_intrinsics.clone();
    else
        ntk_log_warning("Kinect for Windows: no usable correspondences, keeping the default intrinsics.\n");
    // Comes after the fit, so the poses are built from the final intrinsics in either case.
    rebuildPoses(*calibration);
    calibration->min_depth_in_meters = kNearestDepth;
    calibration->max_depth_in_meters = kFarthestDepth;
    grabber.setCalibration(calibration);
}

// Takes -1 as automatic exposure and white balance, and other values as a manual gain. Called by
// the grabber thread; without a sensor or camera settings the request is dropped.
void Kin4WinGrabber::Impl::applyGain(int percent)
{
    sdk::ColorCameraSettings* settings = sensor ? sensor->colorCameraSettings() : nullptr;
    if (!settings)
        return;
    const bool automatic = percent == -1;
    bool current = false;
    settings->autoExposure(&current);
    // The modes are written only when they differ from the current state, so repeated manual gains
    // do not switch them again.
    if (automatic != current) {
        settings->setAutoExposure(automatic);
        settings->setAutoWhiteBalance(automatic);
    }
    if (!automatic)
        settings->setGain(double(percent * 16 / 100));
}

// Stops the event thread, shuts the sensor down and clears all connection state, so that a later
// connection starts afresh. The caller holds the Kinect mutex; the event thread never takes it, so
// waiting for that thread here cannot deadlock on it.
void Kin4WinGrabber::Impl::disconnect()
{
    bool ended = false;
    if (stopEvent && eventThread.joinable()) {
        stopEvent->set();
        for (int step = 0; step < kShutdownWaitSteps && !ended; ++step)
            ended = threadEnded->wait(kShutdownWaitStepMsecs);
    }
    if (ended)
        eventThread.join();
    else
        ntk_log_warning("Could not properly shutdown Kinect for Windows grabber.\n");
    if (sensor)
        sensor->shutdown();
    if (eventThread.joinable()) {
        // The thread is stuck inside the runtime; it may still touch our members, so it must be
        // waited for before they go.
        eventThread.join();
    }
    // Only after the join: the event loop keeps raw pointers to these events in its array.
    stopEvent.reset();
    threadEnded.reset();
    depthEvent.reset();
    colorEvent.reset();
    sensor.reset();
    depthStream = colorStream = nullptr;
    colorCoordinates.clear();
    packedDepth.clear();
}

// Tells whether the runtime can be loaded, not whether a sensor is attached: a count of zero still
// gives true.
bool Kin4WinGrabber::probe()
{
    try {
        int count = 0;
        kinectsdk::runtime().sensorCount(&count);
        return true;
    } catch (const kinectsdk::LoadError&) {
        return false;
    }
}

// A runtime that fails to load or to count yields an empty list rather than an error.
std::vector<Kin4WinGrabber::Device> Kin4WinGrabber::enumerateDevices()
{
    ntk_log_info("Initializing Kin4Win driver\n");
    std::vector<Device> devices;
    int count = 0;
    try {
        if (sdk::failed(kinectsdk::runtime().sensorCount(&count)))
            count = 0;
    } catch (const kinectsdk::LoadError&) {
        count = 0;
    }
    for (int i = 0; i < count; ++i) {
        Device device;
        device.serial = serialOf(i);
        device.index = i;
        devices.push_back(device);
    }
    return devices;
}

// Built from the index alone, so index 2 gives a text ending in -2. It names a position in the
// enumeration, not a physical unit, and a sensor that moves to another index gets another serial.
std::string Kin4WinGrabber::serialOf(int index)
{
    // The longest result, with an 11-character negative int, takes 29 bytes including the
    // terminator.
    char text[40];
    std::snprintf(text, sizeof(text), "0000000000000000-%d", index);
    return text;
}

Kin4WinGrabber::Kin4WinGrabber(int deviceIndex, bool highResolution)
    : m_impl(new Impl(*this, deviceIndex, highResolution))
{
}

Kin4WinGrabber::~Kin4WinGrabber()
{
    // The grabber thread may still apply a gain to the sensor: stop it first.
    stopAndWait();
    disconnectFromDevice();
}

bool Kin4WinGrabber::connectToDevice()
{
    std::lock_guard<std::mutex> lock(kinectMutex());
    Impl& impl = *m_impl;
    ntk_log_info("[Kinect %" PRIxPTR "] connecting\n", reinterpret_cast<uintptr_t>(this));
    // Both images get the same buffers because run swaps them: each in turn is the one the event
    // thread writes into. This has to come before initializeSensor, which starts that thread.
    for (RGBDImage* image : {&m_currentImage, &impl.kinectFrame}) {
        image->rawRgbRef().create(impl.colorHeight, impl.colorWidth, CV_8UC3);
        image->rawRgbRef() = cv::Scalar(0, 0, 0);
        image->rawDepth16bitsRef().create(impl.depthHeight, impl.depthWidth, CV_16UC1);
        image->rawDepth16bitsRef() = cv::Scalar(0);
    }
    sdk::Result result;
    try {
        result = impl.initializeSensor();
    } catch (const kinectsdk::LoadError&) {
        result = sdk::kFail;
    }
    if (sdk::failed(result))
        return false;
    // A calibration that is already set is kept, so reconnecting does not overwrite it.
    if (!m_calibration)
        impl.buildCalibration();
    Ptr<RGBDCalibration> calibration = m_calibration;
    const std::string serial = serialOf(impl.index);
    setCameraSerial(serial);
    for (RGBDImage* image : {&m_currentImage, &impl.kinectFrame}) {
        image->setCalibration(calibration);
        image->infoRef().serial = serial;
        image->infoRef().grabberType = "kin4win";
    }
    m_connected = true;
    return true;
}

// Does nothing and reports success when neither a sensor nor a thread exists, so repeated calls
// are harmless. Taking the Kinect mutex makes it wait for a publication in progress.
bool Kin4WinGrabber::disconnectFromDevice()
{
    std::lock_guard<std::mutex> lock(kinectMutex());
    if (!m_impl->sensor && !m_impl->eventThread.joinable())
        return true;
    ntk_log_info("[Kinect %" PRIxPTR "] disconnecting\n", reinterpret_cast<uintptr_t>(this));
    m_impl->disconnect();
    m_connected = false;
    return true;
}

// Overwrites any request not yet taken, so only the latest counts. The grabber thread applies it
// once the next depth and colour images have arrived.
void Kin4WinGrabber::setGain(int percent)
{
    std::lock_guard<std::mutex> lock(m_impl->sensorMutex);
    m_impl->pendingGain = percent;
}

// Can be called while streaming: the event thread passes the mode to the sensor after a later
// frame event.
void Kin4WinGrabber::setNearMode(bool nearMode)
{
    m_impl->nearMode = nearMode;
    m_impl->nearModeChanged = true;
    if (Ptr<RGBDCalibration> calibration = m_calibration) {
        calibration->min_depth_in_meters = kNearestDepth;
        calibration->max_depth_in_meters = kFarthestDepth;
    }
}

// Publishes one frame per pass, and only after both a depth and a colour image have been reported
// since the last one.
void Kin4WinGrabber::run()
{
    setThreadShouldExit(false);
    Impl& impl = *m_impl;
    while (!threadShouldExit()) {
        waitForNewEvent();
        // Polls every millisecond and also leaves on an exit request, hence the second check after
        // the loop. The event thread goes on writing meanwhile, so if depth arrives twice before
        // colour, the later depth image is published.
        while ((impl.depthWaiting || impl.colorWaiting) && !threadShouldExit())
            QThread::msleep(1);
        if (threadShouldExit())
            break;
        int gain;
        {
            std::lock_guard<std::mutex> lock(impl.sensorMutex);
            // The request is taken and cleared under the lock but applied outside it, so setGain
            // never waits for a camera call.
            gain = impl.pendingGain;
            impl.pendingGain = kNoGainRequest;
        }
        if (gain != kNoGainRequest)
            impl.applyGain(gain);
        {
            // Always taken before m_frameLock. The event thread takes only m_frameLock, so the two
            // threads cannot block each other in a cycle.
            std::lock_guard<std::mutex> lock(kinectMutex());
            // Set before the swap, so that it travels with the frame into m_currentImage.
            impl.kinectFrame.infoRef().timestamp = relativeTimestamp(double(currentTimeMsecs()));
            {
                WriteLocker locker(m_frameLock);
                impl.kinectFrame.swap(m_currentImage);
                // The runtime delivers mirrored images.
                cv::flip(m_currentImage.rawDepth16bitsRef(), m_currentImage.rawDepth16bitsRef(), 1);
                cv::flip(m_currentImage.rawRgbRef(), m_currentImage.rawRgbRef(), 1);
            }
            // Raised only after the swap: an image written before it belongs to the frame just
            // published and must not count towards the next one.
            impl.depthWaiting = true;
            impl.colorWaiting = true;
        }
        // Sent with both locks released, so that a listener can take the frame lock at once.
        signalNewFrame();
    }
}

} // namespace ntk
