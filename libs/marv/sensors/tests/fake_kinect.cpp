/*
 * Plays a Kinect sensor for tests: the test pushes images in, and the code under test fetches them
 * through the SDK calls. Each delivery fills a one-image slot per stream under m_mutex and sets
 * the event stored by openImageStream, which therefore has to come first; nextFrame empties the
 * slot. The remaining calls record what they were given or answer from fields a test can set.
 * InstalledKinect keeps a runtime with such sensors installed for its own lifetime.
 */
#include "fake_kinect.h"

#include <cmath>

namespace fakes {

namespace sdk = kinectsdk;

namespace {

// Shares ownership of the pixels through cv::Mat, so the pointer from lockRect stays valid while
// the texture lives. Locking is a formality here and excludes nobody.
class MatTexture : public sdk::FrameTexture
{
public:
    explicit MatTexture(cv::Mat pixels) : m_pixels(std::move(pixels)) {}
    sdk::Result lockRect(sdk::LockedRect* rect) override
    {
        // Bytes from one row to the next, which can exceed the width times the pixel size when the
        // Mat has padded rows.
        rect->pitch = int(m_pixels.step[0]);
        rect->bits = m_pixels.data;
        return sdk::kOk;
    }
    sdk::Result levelSize(int* width, int* height) override
    {
        *width = m_pixels.cols;
        *height = m_pixels.rows;
        return sdk::kOk;
    }
    sdk::Result unlockRect() override { return sdk::kOk; }

private:
    cv::Mat m_pixels;
};

} // namespace

// Expects single-channel 16-bit input. A second delivery before nextFrame replaces the first
// image, so there is no queue.
void FakeKinectSensor::deliverDepth(const cv::Mat& millimetres)
{
    // Extended depth pixels: player index 0, depth in millimetres.
    cv::Mat pixels(millimetres.size(), CV_16UC2);
    for (int y = 0; y < pixels.rows; ++y)
        for (int x = 0; x < pixels.cols; ++x)
            pixels.at<cv::Vec<uint16_t, 2>>(y, x) = cv::Vec<uint16_t, 2>(0, millimetres.at<uint16_t>(y, x));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pendingDepth = std::make_shared<MatTexture>(pixels);
    }
    // Set after the frame is in its slot and the mutex is free, so a woken reader finds the frame
    // and does not block on the lock.
    m_depthEvent->set();
}

void FakeKinectSensor::deliverColor(const cv::Mat& bgra)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cloned because a cv::Mat copy shares its pixels, and the test may go on drawing into its
        // own image.
        m_pendingColor = std::make_shared<MatTexture>(bgra.clone());
    }
    m_colorEvent->set();
}

void FakeKinectSensor::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag stays set after the notification, so a release that comes before nextFrame begins
    // to wait is not lost.
    m_releasedFlag = true;
    m_released.notify_all();
}

sdk::Result FakeKinectSensor::initialize(uint32_t flags)
{
    initializeFlags = int(flags);
    return initializeResult;
}

sdk::Result FakeKinectSensor::openImageStream(int imageType, int resolution, uint32_t, int, sdk::Event* event,
                                              sdk::StreamHandle* stream)
{
    // Every type other than depth is treated as colour. The addresses of the two tags serve as
    // stream handles, which nextFrame compares.
    if (imageType == sdk::kImageDepth) {
        m_depthEvent = event;
        *stream = &m_depthTag;
    } else {
        m_colorEvent = event;
        colorResolution = resolution;
        *stream = &m_colorTag;
    }
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::setStreamFlags(sdk::StreamHandle, uint32_t flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    streamFlags.push_back(flags);
    // Only the near-mode flag on its own is refused; the refused call has already been recorded
    // above.
    return nearModeRefused && flags == sdk::kStreamNearMode ? sdk::kFail : sdk::kOk;
}

sdk::Result FakeKinectSensor::nextFrame(sdk::StreamHandle stream, int, sdk::ImageFrame* frame)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The exchange uses up the request, so one depth call blocks and the following ones run
    // normally. Waiting gives up m_mutex, which lets release and further deliveries in meanwhile.
    if (stream == &m_depthTag && blockNextDepthFrame.exchange(false)) {
        depthFrameBlocked = true;
        m_released.wait(lock, [this] { return m_releasedFlag; });
    }
    // Chosen after the wait, so a frame delivered during the block is the one returned. Moving it
    // out leaves the slot null, and a second call reports kFrameNotReady at once, whatever the
    // timeout.
    std::shared_ptr<sdk::FrameTexture>& pending = stream == &m_depthTag ? m_pendingDepth : m_pendingColor;
    if (!pending)
        return sdk::kFrameNotReady;
    frame->texture = std::move(pending);
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::releaseFrame(sdk::StreamHandle, sdk::ImageFrame* frame)
{
    // Drops only the frame's own reference; a pointer obtained from depthPixelTexture keeps the
    // texture alive.
    frame->texture.reset();
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::depthPixelTexture(sdk::StreamHandle, sdk::ImageFrame* frame,
                                                std::shared_ptr<sdk::FrameTexture>* texture)
{
    *texture = frame->texture;
    return *texture ? sdk::kOk : sdk::kFail;
}

// Turns the depth pixel into a point in space, moves it sideways and projects it with the colour
// focal length. With a colorFocal640 of 520 and 640 colour columns, the 2.5 cm shift is 13 pixels
// at 1 m and 6.5 at 2 m, before rounding.
sdk::Result FakeKinectSensor::colorPixelOfDepthPixel(int colorRes, int depthRes, int x, int y, uint16_t packed,
                                                     long* colorX, long* colorY)
{
    if (!correspondences)
        return sdk::kFail;
    int cw, ch, dw, dh;
    sdk::resolutionSize(colorRes, &cw, &ch);
    sdk::resolutionSize(depthRes, &dw, &dh);
    float px, py, pz;
    sdk::depthImageToSkeleton(x, y, packed, dw, dh, &px, &py, &pz);
    // A colour camera beside the depth camera: 2.5 cm to the side, same principal point.
    int x0, y0;
    // Projecting a point straight ahead gives the principal point in depth pixels, which scale
    // then carries over to the colour image.
    sdk::skeletonToDepthImage(0, 0, 1, dw, dh, &x0, &y0);
    const double scale = double(cw) / dw;
    const double f = colorFocal640 * cw / 640.0;
    *colorX = std::lround(scale * x0 + f * (px + 0.025) / pz);
    *colorY = std::lround(scale * y0 - f * py / pz);
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::colorPixelsOfDepthFrame(int colorRes, int, int depthCount, const uint16_t*,
                                                      int coordinateCount, long* coordinates)
{
    int cw, ch;
    sdk::resolutionSize(colorRes, &cw, &ch);
    const double scale = cw / 640.0;
    // Takes the depth image as 640 wide and ignores the depths. With 1280 colour columns and a
    // mappingShift of 3, index 1285 is column 5 of row 2 and maps to (16, 4). The loop ends early
    // when the next pair would not fit.
    for (int i = 0; i < depthCount && 2 * i + 1 < coordinateCount; ++i) {
        coordinates[2 * i] = long((i % 640 + mappingShift) * scale);
        coordinates[2 * i + 1] = long((i / 640) * scale);
    }
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::autoExposure(bool* enabled)
{
    *enabled = autoExposureOn;
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::setAutoExposure(bool enabled)
{
    // Keeps the current state for autoExposure to read back and, separately, the sequence of calls
    // for a test to check.
    autoExposureOn = enabled;
    autoExposureSets.push_back(enabled);
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::setAutoWhiteBalance(bool enabled)
{
    autoWhiteBalanceSets.push_back(enabled);
    return sdk::kOk;
}

sdk::Result FakeKinectSensor::setGain(double gain)
{
    gainSets.push_back(gain);
    return sdk::kOk;
}

InstalledKinect::InstalledKinect(int count) : runtime(std::make_shared<FakeKinectRuntime>())
{
    // The sensors are added before the runtime is installed, so whoever looks it up finds the full
    // count.
    for (int i = 0; i < count; ++i)
        runtime->sensors.push_back(std::make_shared<FakeKinectSensor>());
    sdk::installRuntime(runtime);
}

InstalledKinect::~InstalledKinect() { sdk::installRuntime(nullptr); }

} // namespace fakes
