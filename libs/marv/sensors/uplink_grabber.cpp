/*
 * Turns the camera frames, motion events and capture failures of a connected device into
 * calibrated RGB-D images and publishes them. Frames are dropped until a depth calibration and,
 * outside colour mode 0, a colour calibration have arrived; a later change of either starts that
 * search again. Images are filled in private buffers under m_stateMutex, then swapped with the
 * published ones under m_frameLock, which is taken second where both are held. On-demand colour is
 * a loop: a request leaves through the current session and comes back as a colour image or as a
 * failure that allows another request.
 */
#include "uplink_grabber.h"

#include "uplink_controller.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <pad/confirmation_dialog.h>

#include <uplink/depth_shift.h>
#include <uplink/image.h>

#include <QString>

#include <cmath>
#include <cstring>

namespace ntk {

namespace {

// Colour extrinsics closer than this count as unchanged (one float epsilon).
constexpr float kExtrinsicsTolerance = 1.1920929e-7f;
// Extrinsic translations beyond this (metres) are not a camera offset but an unset value.
constexpr float kMaxExtrinsicTranslation = 10.f;
// A colour request is repeated at most this often while the colour calibration is unknown.
constexpr double kColorRequestInterval = 0.1; // seconds
// Motion older than this at a depth frame is reported.
constexpr double kOldMotionMsecs = 300.0;
// Failures before the slow-network notice, without and with a colour calibration.
constexpr int kFailuresWithoutCalibration = 10;
constexpr int kFailuresWithCalibration = 5;
// Emitter distances below this belong to the short-range sensor (metres of depth range below).
constexpr float kShortRangeEmitterDistance = 3.f;

const char* const kSlowNetworkNotice =
    "The network seems too slow for high-resolution color. If this error persists and you are unable to capture "
    "keyframes during scanning, please try using depth-only or low-res color.";

// NaN matches NaN because unset calibration fields can be NaN; with a plain == such a calibration
// would look changed on every frame and restart the calibration each time.
bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool sameCalibration(const uplink::CameraCalibration& a, const uplink::CameraCalibration& b)
{
    // Both lists must name the fields in the same order, and the loop bound must match their
    // length: 4 intrinsics, 3 translation, 4 rotation and 5 distortion values make 16.
    const float* x[] = {&a.fx, &a.fy, &a.cx, &a.cy, &a.tx, &a.ty, &a.tz, &a.qx, &a.qy, &a.qz, &a.qw,
                        &a.k1, &a.k2, &a.k3, &a.p1, &a.p2};
    const float* y[] = {&b.fx, &b.fy, &b.cx, &b.cy, &b.tx, &b.ty, &b.tz, &b.qx, &b.qy, &b.qz, &b.qw,
                        &b.k1, &b.k2, &b.k3, &b.p1, &b.p2};
    for (size_t i = 0; i < 16; ++i)
        if (!sameFloat(*x[i], *y[i]))
            return false;
    return true;
}

// Compares tx to p2 within the tolerance; the intrinsics may change per frame.
bool sameColorExtrinsics(const uplink::CameraCalibration& a, const uplink::CameraCalibration& b)
{
    const float* x[] = {&a.tx, &a.ty, &a.tz, &a.qx, &a.qy, &a.qz, &a.qw, &a.k1, &a.k2, &a.k3, &a.p1, &a.p2};
    const float* y[] = {&b.tx, &b.ty, &b.tz, &b.qx, &b.qy, &b.qz, &b.qw, &b.k1, &b.k2, &b.k3, &b.p1, &b.p2};
    for (size_t i = 0; i < 12; ++i) {
        if (std::isnan(*x[i]) && std::isnan(*y[i]))
            continue;
        // Written as a negated <= so that a NaN on one side only counts as a change. For values
        // near 1, such as qw, the next float above 1 differs by exactly the tolerance and still
        // counts as unchanged.
        if (!(std::fabs(*x[i] - *y[i]) <= kExtrinsicsTolerance))
            return false;
    }
    return true;
}

// Looks at the size only; whether the data pointer and byte count fit that size is checked where
// the pixels are read.
bool hasImage(const uplink::Image& image) { return image.width * image.height != 0; }

cv::Mat intrinsicsOf(const uplink::CameraCalibration& c)
{
    // The identity supplies the 1 at (2, 2) and the zero skew. The element type must stay CV_64F,
    // since readers use at<double>.
    cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
    k.at<double>(0, 0) = c.fx;
    k.at<double>(1, 1) = c.fy;
    k.at<double>(0, 2) = c.cx;
    k.at<double>(1, 2) = c.cy;
    return k;
}

// Last step shared by the placeholder and the received calibration; both callers fill in sizes,
// intrinsics, R, T and depth range first. Distortion is set to zero for both cameras, so the
// device's k and p values serve only to detect changes. The depth unit matches the millimetres
// written by onCameraFrame: a raw 1500 is 1.5 m.
void finishCalibration(RGBDCalibration& c)
{
    c.rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    c.depth_distortion = cv::Mat::zeros(1, 5, CV_64F);
    c.zero_rgb_distortion = c.zero_depth_distortion = true;
    c.raw_depth_unit_in_meters = 0.001f;
    c.depth_pose = std::make_unique<Pose3D>();
    c.rgb_pose = std::make_unique<Pose3D>();
    c.updatePoses();
}

void logIntrinsics(const char* name, const cv::Mat& k)
{
    ntk_log_info("%s Intrinsics: fx/fy/cx/cy [%.3f | %.3f | %.3f | %.3f]", name, k.at<double>(0, 0), k.at<double>(1, 1),
                 k.at<double>(0, 2), k.at<double>(1, 2));
}

} // namespace

// Stands in for a missing controller, so that the server always has someone to tell.
class UplinkGrabber::NullListener : public UplinkSessionListener
{
public:
    void onSessionStarted() override {}
    void onSessionStopped() override {}
    void onDeviceCommand(const std::string&) override {}
    void onRemoteSessionSetupSucceeded() override {}
    void onRemoteSessionSetupFailed() override {}
};

const char* UplinkGrabber::slowNetworkNotice() { return kSlowNetworkNotice; }

UplinkServer::Confirm UplinkGrabber::confirmWithUser()
{
    return [](const std::string& question) { return vortk::ConfirmationDialog::confirm(QString::fromStdString(question)); };
}

UplinkGrabber::UplinkGrabber(UplinkSessionListener* listener, const UplinkGrabberSettings& settings,
                             UplinkServer::Confirm confirm, std::string listenAddress, int broadcastPort)
    : m_nullListener(std::make_unique<NullListener>()), m_listenAddress(std::move(listenAddress))
{
    // The server is handed a plain pointer to the listener, so the null listener is created before
    // it and has to outlive it.
    m_server = std::make_unique<UplinkServer>(this, listener ? listener : m_nullListener.get(), settings,
                                              std::move(confirm), uplink::PeerAdmission::kDefaultAnswerTimeoutMs,
                                              broadcastPort);
    m_cameraSerial = "uplink";
    labelFrames();
    // The cast gives null for a null listener as well as for one of another type; neither is
    // registered.
    if (auto* controller = dynamic_cast<marv::UplinkController*>(listener)) {
        m_controller = controller;
        controller->setGrabber(this);
    }
}

void UplinkGrabber::forgetController(marv::UplinkController* controller)
{
    // Clears the pointer only if it still names this controller, so a late call cannot drop a
    // different registration or disturb a destructor that has already taken the pointer.
    m_controller.compare_exchange_strong(controller, nullptr);
}

void UplinkGrabber::labelFrames()
{
    WriteLocker lock(m_frameLock);
    // The swaps in onCameraFrame rotate these images between private and published roles, so the
    // labels must be on all four.
    for (RGBDImage* image : {&m_depthBuffer, &m_colorBuffer, &m_currentImage, &m_highResolutionImage}) {
        image->infoRef().serial = m_cameraSerial;
        image->infoRef().grabberType = grabberType();
    }
}

UplinkGrabber::~UplinkGrabber()
{
    // The controller must not reach this grabber once it is gone.
    if (marv::UplinkController* controller = m_controller.exchange(nullptr))
        controller->forgetGrabber(this);
    stopAndWait();
    // Sessions call back into this object: the server goes first.
    m_server.reset();
}

bool UplinkGrabber::stopAndWait()
{
    // run() sits in exec(), so the event loop has to be told to end before the base class waits
    // for the thread.
    quit();
    return RGBDGrabber::stopAndWait();
}

bool UplinkGrabber::connectToDevice()
{
    if (!m_calibration) {
        // Made only when no calibration was supplied. Its focal lengths and centres are zero, and
        // buildCalibration() later overwrites this same object in place with the device's values.
        Ptr<RGBDCalibration> placeholder(new RGBDCalibration());
        RGBDCalibration& c = *placeholder;
        c.rgb_size = c.raw_rgb_size = cv::Size(640, 480);
        c.depth_size = c.raw_depth_size = cv::Size(320, 240);
        c.rgb_intrinsics = cv::Mat::eye(3, 3, CV_64F);
        c.depth_intrinsics = cv::Mat::eye(3, 3, CV_64F);
        for (cv::Mat* k : {&c.rgb_intrinsics, &c.depth_intrinsics})
            k->at<double>(0, 0) = k->at<double>(1, 1) = k->at<double>(0, 2) = k->at<double>(1, 2) = 0.0;
        c.R = cv::Mat::eye(3, 3, CV_64F);
        c.T = cv::Mat::zeros(3, 1, CV_64F);
        c.min_depth_in_meters = 0.1f;
        c.max_depth_in_meters = 10.0f;
        finishCalibration(c);
        logIntrinsics("Depth", c.depth_intrinsics);
        logIntrinsics("Color", c.rgb_intrinsics);
        c.computeInfraredIntrinsicsFromDepth();
        setCalibration(placeholder);
    }
    m_connected = m_server->startListening(m_listenAddress);
    return m_connected;
}

bool UplinkGrabber::disconnectFromDevice()
{
    m_server->stop();
    m_connected = false;
    return true;
}

void UplinkGrabber::run()
{
    labelFrames();
    resetReceivedCalibrations();
    m_server->startListening(m_listenAddress);
    const int status = exec();
    if (status != 0)
        ntk_log_error("Network grabber event loop returned non-zero status: %i", status);
}

void UplinkGrabber::onClientConnected()
{
    resetReceivedCalibrations();
    // Each device has its own clock: frame times count again from this client's first frame.
    resetTimestampBase();
}

// Returns to the state before the first frame, so that calibrations are learned afresh. It locks
// m_stateMutex itself, and that mutex is not recursive: a caller must not hold it. A first colour
// request is armed only in on-demand mode.
void UplinkGrabber::resetReceivedCalibrations()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_depthCalibration = uplink::CameraCalibration();
    m_colorCalibration = uplink::CameraCalibration();
    m_uplinkCalibration.reset();
    m_lastColorRequest = 0;
    m_colorRequestWanted = isColorOnDemand();
}

// The timestamp is in seconds on the device's clock. The result stays false unless the callback
// runs for a session and the send succeeds.
bool UplinkGrabber::sendColorRequest(double timestampSeconds)
{
    uplink::ColorCaptureRequest request;
    request.timestamp = timestampSeconds;
    bool sent = false;
    m_server->withCurrentSession(
        [&](uplink::ServerSession& session) { sent = session.sendMessage(request, uplink::ChannelId_Control, 0); });
    return sent;
}

bool UplinkGrabber::requestColorCapture(int msecs)
{
    // Cleared before sending, so that a failure reported right after the request is not wiped out.
    m_colorCaptureFailed = false;
    m_requestedTime = msecs;
    // From milliseconds after the time base to device seconds: with a base of 50000 ms, 1200
    // becomes 51200 ms and is sent as 51.2.
    return sendColorRequest(absoluteTimestamp(msecs) / 1000.0);
}

void UplinkGrabber::requestHighResolutionImage(int frameTimestamp) { requestColorCapture(frameTimestamp); }

// Hands out each high-resolution image at most once; `image` is left untouched when there is none.
// The pixels are copied because the buffer later goes back to onCameraFrame through a swap and is
// written again.
void UplinkGrabber::takeHighResolutionImage(bool& taken, RGBDImage& image)
{
    WriteLocker lock(m_frameLock);
    taken = m_highResolutionImageAvailable;
    if (taken)
        m_highResolutionImage.copyTo(image);
    m_highResolutionImageAvailable = false;
}

void UplinkGrabber::copyColor(const uplink::Image& color, RGBDImage& target)
{
    cv::Mat& rgb = target.rawRgbRef();
    // Three bytes per pixel with no row padding: 640x480 needs 921600 bytes. The product is formed
    // in size_t so that large sizes do not overflow an int.
    const size_t bytes = size_t(color.width) * size_t(color.height) * 3;
    // Only a buffer that holds the whole picture is taken.
    if (color.format != uplink::ImageFormat_RGB || !color.data || color.dataSize < bytes) {
        ntk_log_warning("Colour image of %lldx%lld with %zu bytes ignored.", (long long)color.width,
                        (long long)color.height, color.dataSize);
        // The buffer may still hold the picture of an earlier frame, which must not be published
        // as this one's.
        rgb.release();
        target.infoRef().colorImageFromSensor = false;
        return;
    }
    rgb.create(int(color.height), int(color.width), CV_8UC3);
    // The input runs on from row to row, while the output pointer is fetched per row to respect
    // the matrix's own stride. Bytes 0 and 2 change places, from R, G, B to B, G, R.
    const uint8_t* in = color.data;
    for (int r = 0; r < rgb.rows; ++r) {
        uint8_t* out = rgb.ptr<uint8_t>(r);
        for (int c = 0; c < rgb.cols; ++c, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    target.infoRef().colorImageFromSensor = true;
}

// Builds the calibration from the stored device values and gives it to the four images. The caller
// holds m_stateMutex; m_frameLock is taken inside.
void UplinkGrabber::buildCalibration(float emitterDistance)
{
    const int colorMode = m_server->settings().colorMode;
    uplink::CameraCalibration color = m_colorCalibration;
    int colorWidth = m_colorWidth, colorHeight = m_colorHeight;
    // Without colour, a virtual colour camera is derived from the depth camera at twice its
    // resolution: 320x240 with fx 285 becomes 640x480 with fx 570.
    if (colorMode == 0) {
        color = m_depthCalibration;
        color.fx *= 2;
        color.fy *= 2;
        color.cx *= 2;
        color.cy *= 2;
        colorWidth = m_depthWidth * 2;
        colorHeight = m_depthHeight * 2;
    }
    Ptr<RGBDCalibration> calibration(new RGBDCalibration());
    RGBDCalibration& c = *calibration;
    c.rgb_size = c.raw_rgb_size = cv::Size(colorWidth, colorHeight);
    c.depth_size = c.raw_depth_size = cv::Size(m_depthWidth, m_depthHeight);
    c.rgb_intrinsics = intrinsicsOf(color);
    c.depth_intrinsics = intrinsicsOf(m_depthCalibration);

    // Rotation of the unit quaternion, then the translation. A device that sends no extrinsics
    // (a depth-only stream leaves them unset) is taken as registered: identity and no offset.
    double x = color.qx, y = color.qy, z = color.qz, w = color.qw;
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    // Small scale errors are normalised away, so (0, 0, 0, 1.1) becomes (0, 0, 0, 1). An all-zero
    // or NaN quaternion fails the test and becomes the identity instead of causing a division by
    // zero or spreading NaN.
    const bool usableRotation = std::isfinite(norm) && norm > 0.5 && norm < 2.0;
    if (usableRotation) {
        x /= norm, y /= norm, z /= norm, w /= norm;
    } else {
        x = y = z = 0;
        w = 1;
    }
    // NaN fails these comparisons too, and a single unusable component discards the whole
    // translation.
    const bool usableTranslation = std::fabs(color.tx) < kMaxExtrinsicTranslation
        && std::fabs(color.ty) < kMaxExtrinsicTranslation && std::fabs(color.tz) < kMaxExtrinsicTranslation;
    if (!usableTranslation)
        color.tx = color.ty = color.tz = 0.f;
    // Standard quaternion-to-matrix form. A quarter turn about z, (0, 0, 0.7071, 0.7071), gives
    // the rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
    const cv::Mat rotation = (cv::Mat_<double>(3, 3) << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                              2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                              2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y));
    Pose3D extrinsics;
    extrinsics.applyTransformAfter(cv::Vec3f(color.tx, color.ty, color.tz), rotation);
    const cv::Mat transform = extrinsics.cameraTransformMatFloat();
    // Rect takes x, y, width, height: the first cut is the upper-left 3x3 rotation, the second the
    // top three rows of the fourth column, the translation.
    transform(cv::Rect(0, 0, 3, 3)).convertTo(c.R, CV_64F);
    transform(cv::Rect(3, 0, 1, 3)).convertTo(c.T, CV_64F);

    const bool shortRange = emitterDistance < kShortRangeEmitterDistance;
    c.min_depth_in_meters = shortRange ? 0.1f : 0.3f;
    c.max_depth_in_meters = shortRange ? 1.5f : 10.0f;
    finishCalibration(c);
    logIntrinsics("Depth", c.depth_intrinsics);
    logIntrinsics("Color", c.rgb_intrinsics);
    ntk_log_info("Extrinsics: tx/ty/tz [%.3f | %.3f | %.3f ] qx/qy/qz/qw [%.3f | %.3f | %.3f | %.3f]", double(color.tx),
                 double(color.ty), double(color.tz), x, y, z, w);
    c.computeInfraredIntrinsicsFromDepth();

    // Whoever shares the grabber's calibration sees the new values.
    if (m_calibration)
        c.copyTo(*m_calibration);
    // A non-null value here is what tells onCameraFrame that calibration is complete.
    m_uplinkCalibration = calibration;
    WriteLocker lock(m_frameLock);
    for (RGBDImage* image : {&m_depthBuffer, &m_colorBuffer, &m_currentImage, &m_highResolutionImage})
        image->setCalibration(calibration);
}

// Works in three stages: reject unusable frames, learn or verify the calibration, then fill a
// buffer and publish it. m_stateMutex is held from the second stage until the swap is done.
void UplinkGrabber::onCameraFrame(const uplink::CameraFrame& frame)
{
    const uplink::Image& depth = frame.depth;
    const uplink::Image& color = frame.color;
    const bool hasDepth = hasImage(depth);
    const bool hasColor = hasImage(color);
    // The modes are those set in uplink_session_config.cpp: 0 no colour, 1 continuous, 2 sporadic,
    // 3 on demand.
    const int colorMode = m_server->settings().colorMode;
    if (!hasDepth && !hasColor) {
        ntk_log_warning("Empty camera frame received.");
        return;
    }
    if (colorMode == 0 && hasColor) {
        ntk_log_warning("We had color without expecting it!");
        return;
    }
    // Any arriving colour image ends a run of failures, so the slow-network notice needs
    // consecutive ones.
    if (colorMode == 3 && hasColor)
        m_colorFailures = 0;

    std::unique_lock<std::mutex> state(m_stateMutex);
    if (!m_uplinkCalibration) {
        // Depth and colour calibrations may come from different frames. The image size is stored
        // with each because intrinsics only hold for the resolution they were sent with.
        if (!m_depthCalibration.isValid() && hasDepth && depth.cameraInfo.calibration.isValid()) {
            m_depthWidth = int(depth.width);
            m_depthHeight = int(depth.height);
            m_depthCalibration = depth.cameraInfo.calibration;
        }
        if (!m_colorCalibration.isValid()) {
            if (hasColor && color.cameraInfo.calibration.isValid()) {
                m_colorWidth = int(color.width);
                m_colorHeight = int(color.height);
                m_colorCalibration = color.cameraInfo.calibration;
            } else if (colorMode == 3 && m_colorRequestWanted && hasDepth
                       && depth.cameraInfo.timestamp > m_lastColorRequest + kColorRequestInterval) {
                // Disarmed after one request; a reported failure arms it again. After a request at
                // 5.00 s and a failure, a depth frame at 5.08 s sends nothing, while one at 5.12 s
                // asks again.
                m_lastColorRequest = depth.cameraInfo.timestamp;
                sendColorRequest(depth.cameraInfo.timestamp);
                m_colorRequestWanted = false;
            }
        }
        if (m_depthCalibration.isValid() && (colorMode == 0 || m_colorCalibration.isValid()))
            buildCalibration(hasDepth ? depth.cameraInfo.cmosAndEmitterDistance : 0.f);
    }
    // Frames that leave the calibration incomplete end here; the one that completes it goes on and
    // is published.
    if (!m_uplinkCalibration)
        return;

    // Depth must match exactly, whereas colour is compared without its intrinsics, which are
    // handled per frame below.
    const bool depthChanged = hasDepth && !sameCalibration(depth.cameraInfo.calibration, m_depthCalibration);
    const bool colorChanged = colorMode != 0 && hasColor
        && !sameColorExtrinsics(color.cameraInfo.calibration, m_colorCalibration);
    if (depthChanged || colorChanged) {
        // Unlock first, because the reset locks the same mutex. The changed frame is dropped and
        // its successors supply the new calibration.
        state.unlock();
        resetReceivedCalibrations();
        return;
    }

    const bool intermittent = colorMode == 2 || colorMode == 3;
    if (hasDepth) {
        RGBDImage& a = m_depthBuffer;
        DepthShiftParameters shift;
        setDepthShiftParameters(shift, depth.cameraInfo.cmosAndEmitterDistance, depth.cameraInfo.referencePlaneDistance,
                                depth.cameraInfo.planePixelSize, 1, 0.0);
        cv::Mat& raw = a.rawDepth16bitsRef();
        // The buffer returns from an earlier swap with old contents, so float depth from before
        // must not accompany the new 16-bit depth.
        a.rawDepthRef().release();
        raw.create(int(depth.height), int(depth.width), CV_16UC1);
        const size_t count = raw.total();
        // Two bytes per pixel: 320x240 needs 153600. A wrong format or a short buffer yields zero
        // depth, but the frame is still published. The copy into a vector also spares the
        // conversion any alignment demands on the received bytes.
        if (depth.format == uplink::ImageFormat_Shifts && depth.data && depth.dataSize >= count * 2) {
            std::vector<uint16_t> shifts(count);
            std::memcpy(shifts.data(), depth.data, count * 2);
            depthShiftsToMillimeters(shift, shifts.data(), raw.ptr<uint16_t>(), count);
        } else {
            raw.setTo(0);
        }
        a.infoRef().depthImageFromSensor = true;
        m_lastDepthTime = depth.cameraInfo.timestamp;
        if (colorMode != 0 && hasColor) {
            copyColor(color, a);
            // The extrinsics have already passed the tolerance test, so this mainly catches
            // intrinsics that moved since calibration; they travel with the frame instead of
            // forcing a new calibration.
            if (!sameCalibration(color.cameraInfo.calibration, m_colorCalibration))
                a.infoRef().frameSpecificUndistortedRgbIntrinsics = intrinsicsOf(color.cameraInfo.calibration);
        } else {
            // White filler of the calibrated colour size keeps the image dimensions consistent,
            // and the flag below marks it as not coming from the sensor.
            a.rawRgbRef().create(m_uplinkCalibration->rgb_size, CV_8UC3);
            a.rawRgbRef().setTo(cv::Scalar(255, 255, 255));
            a.infoRef().colorImageFromSensor = false;
        }
        a.infoRef().sensorNeverProvidesColor = colorMode == 0;
        a.infoRef().sensorProvidesIntermittentColor = intermittent;
        // A NaN timestamp means there is no motion to attach. Times are in seconds, so depth at
        // 12.5 with motion at 12.1 is 400 ms old: a warning is logged and the motion is attached
        // all the same.
        if (!std::isnan(m_motion.timestamp)) {
            if ((m_lastDepthTime - m_motion.timestamp) * 1000.0 > kOldMotionMsecs)
                ntk_log_warning("Sensor motion is getting old!");
            a.infoRef().sensorMotion = m_motion;
        }
        a.infoRef().timestamp = relativeTimestamp(depth.cameraInfo.timestamp * 1000.0);
        {
            WriteLocker lock(m_frameLock);
            // Swapping keeps the lock short, as no pixels are copied; the previously published
            // image becomes the next working buffer.
            m_currentImage.swap(a);
        }
        // Released before signalling, so that a listener calling back into the grabber does not
        // meet a held mutex.
        state.unlock();
        signalNewFrame();
        return;
    }

    // A colour-only frame; before any depth frame it has no depth plane.
    RGBDImage& b = m_colorBuffer;
    if (m_depthWidth > 0 && m_depthHeight > 0)
        b.rawDepth16bitsRef() = cv::Mat::zeros(m_depthHeight, m_depthWidth, CV_16UC1);
    else
        b.rawDepth16bitsRef().release();
    b.rawDepthRef().release();
    b.infoRef().depthImageFromSensor = false;
    copyColor(color, b);
    b.infoRef().sensorNeverProvidesColor = colorMode == 0;
    b.infoRef().sensorProvidesIntermittentColor = intermittent;
    b.infoRef().timestamp = relativeTimestamp(color.cameraInfo.timestamp * 1000.0);
    {
        WriteLocker lock(m_frameLock);
        // Set under the same lock as the swap, so a reader never sees the flag without its image.
        // An image not yet fetched is replaced by the newer one.
        m_highResolutionImageAvailable = true;
        m_highResolutionImage.swap(b);
    }
    state.unlock();
    // The current image has not changed, so listeners are woken without announcing a new frame.
    wakeListeners();
}

void UplinkGrabber::onDeviceMotion(const uplink::DeviceMotionEvent& event)
{
    // A quarter turn about z carries gravity from the device's axes to the camera's: z and the
    // length are kept, while x and y trade places with one sign reversed.
    Pose3D turn;
    turn.applyTransformAfter(cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, float(M_PI / 2)));
    const cv::Point3f g = turn.transformToCamera(
        cv::Point3f(float(event.value.gravity.x), float(event.value.gravity.y), float(event.value.gravity.z)));
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_motion.gravity[0] = g.x;
    m_motion.gravity[1] = g.y;
    m_motion.gravity[2] = g.z;
    m_motion.timestamp = event.timestamp;
}

void UplinkGrabber::onColorCaptureFailure(const uplink::ColorCaptureFailure&)
{
    // Counted atomically because onCameraFrame resets the counter without holding the mutex.
    const int failures = ++m_colorFailures;
    m_colorCaptureFailed = true;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    const bool calibrated = m_colorCalibration.isValid();
    if (!calibrated)
        m_colorRequestWanted = true;
    // Equality, not >=, logs once per run of failures: with a calibration the fifth is logged and
    // the sixth is not. A new run can log again, but the user's notice appears only once.
    if ((!calibrated && failures == kFailuresWithoutCalibration) || (calibrated && failures == kFailuresWithCalibration)) {
        if (!m_slowNetworkShown) {
            hub::setError(QString::fromUtf8(kSlowNetworkNotice), true);
            m_slowNetworkShown = true;
        }
        ntk_log_error("[Uplink] failed several times to send a high-res color frame. Network too slow?");
    }
}

} // namespace ntk
