// The Kelvora Core grabber: its conversions, gain and near mode, the connection against a scripted
// capture session, and the frames it publishes when the session's callbacks are driven with
// frames made through the SDK's public API.

#include "kelvora_test_frames.h"

#include <marv/sensors/kelvora_core_conversion.h>
#include <marv/sensors/kelvora_core_grabber.h>

#include <ntk/camera/rgbd_calibration.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>

#include <KV/CaptureSession.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace {

using ntk::KelvoraCoreGrabber;
using namespace std::chrono_literals;

// A capture session run by the test: it answers startMonitoring as told, may deliver events
// from inside startMonitoring (before the grabber waits) or from its own thread, and records
// what the grabber asked of it.
class ScriptedSession : public KelvoraCoreGrabber::Session
{
public:
    // Holds both the plan for a session and the record of what was asked of it. It lives outside
    // the session, which the grabber gets as a unique_ptr, so a test can read the counts even
    // after the session is gone. It has to outlive the grabber.
    struct Script
    {
        bool monitoringAnswer = true;
        // Delivered from inside startMonitoring.
        std::vector<KV::CaptureSessionEventId> immediateEvents;
        // Delivered from a thread after `delay`.
        std::vector<KV::CaptureSessionEventId> laterEvents;
        // Well below the 300 ms connect timeout set in scripted(), so later events still reach a
        // waiting grabber.
        std::chrono::milliseconds delay{50};
        KV::CaptureSessionSensorInfo info;
        // The counters are atomic because the grabber may react to events on the session's thread
        // while the test reads them.
        std::atomic<int> monitoringStarts{0};
        std::atomic<int> streamingStarts{0};
        std::atomic<int> streamingStops{0};
        // In call order, so a test can match entry i with its i-th setGain call.
        std::vector<std::pair<float, float>> exposuresAndGains;
        // One entry per startMonitoring call, refused ones included; back() is the range asked for
        // last.
        std::vector<int> depthRangeModes;
    };

    explicit ScriptedSession(Script& script) : m_script(script) {}
    ~ScriptedSession() override
    {
        // The thread uses m_script and the delegate, so it has to end before the session does.
        // Destroying a std::thread that is still joinable would also terminate the program.
        if (m_thread.joinable())
            m_thread.join();
    }

    // A bare pointer without ownership. It has to be set before startMonitoring is called with
    // events to deliver, since they go straight through it.
    void setDelegate(KV::CaptureSessionDelegate* delegate) override { m_delegate = delegate; }
    bool startMonitoring(const KV::CaptureSessionSettings& settings) override
    {
        // Counted and recorded before the answer is looked at, so a refused start leaves its trace
        // too.
        ++m_script.monitoringStarts;
        m_script.depthRangeModes.push_back(settings.kelvoraCore.depthRangeMode);
        if (!m_script.monitoringAnswer)
            return false;
        // These calls run on the caller's stack: the grabber receives the events before it knows
        // that startMonitoring succeeded, and must not hold a lock here that its event handler
        // also takes.
        for (KV::CaptureSessionEventId event : m_script.immediateEvents)
            m_delegate->captureSessionEventDidOccur(nullptr, event);
        // m_thread stays joinable until the destructor, so a session delivers its later events
        // once. A restart of the same session, as near mode causes, repeats the immediate events
        // but not these.
        if (!m_script.laterEvents.empty() && !m_thread.joinable()) {
            // The thread gets its own copy, so it does not read m_delegate while setDelegate might
            // be changing it.
            KV::CaptureSessionDelegate* delegate = m_delegate;
            m_thread = std::thread([this, delegate] {
                std::this_thread::sleep_for(m_script.delay);
                for (KV::CaptureSessionEventId event : m_script.laterEvents)
                    delegate->captureSessionEventDidOccur(nullptr, event);
            });
        }
        return true;
    }
    bool startStreaming() override
    {
        ++m_script.streamingStarts;
        return true;
    }
    void stopStreaming() override { ++m_script.streamingStops; }
    // Refers into the script, so a serial or version that a test writes there before connecting is
    // what the grabber finds.
    const KV::CaptureSessionSensorInfo& sensorInfo() const override { return m_script.info; }
    void setVisibleCameraExposureAndGain(float exposure, float gain) override
    {
        m_script.exposuresAndGains.emplace_back(exposure, gain);
    }

private:
    Script& m_script;
    KV::CaptureSessionDelegate* m_delegate = nullptr;
    std::thread m_thread;
};

// The factory captures the script by reference, so a test must declare the script before the
// grabber that uses these options.
KelvoraCoreGrabber::Options scripted(ScriptedSession::Script& script)
{
    KelvoraCoreGrabber::Options options;
    options.downloadsSite = "https://downloads.example";
    // Leaves room for the 50 ms delay of later events and still keeps the test that runs into the
    // timeout short.
    options.connectTimeout = 300ms;
    // All sessions made here write to the same script, so its counts add up over reconnections
    // instead of starting again at zero.
    options.sessionFactory = [&script] { return std::make_unique<ScriptedSession>(script); };
    return options;
}

// Minor and revision differ between the two versions, so a message shows which one it printed:
// setVersions(info, 1, 2) gives sensor 1.5.6 and driver 2.2.3.
void setVersions(KV::CaptureSessionSensorInfo& info, uint32_t sensorMajor, uint32_t driverMajor)
{
    info.driverVersionValid = true;
    info.firmwareVersionValid = true;
    const uint32_t driver[3] = {driverMajor, 2, 3};
    const uint32_t sensor[3] = {sensorMajor, 5, 6};
    std::copy(driver, driver + 3, info.driverVersion);
    std::copy(sensor, sensor + 3, info.firmwareVersion);
}

// --- Conversions --------------------------------------------------------------------------------

TEST(KelvoraCoreConversion, DepthBecomesMetresInOnePassWithoutReallocation)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Besides plain values the input has the two that must survive scaling as they are: 0 stays 0
    // and NaN stays NaN.
    const float millimetres[6] = {1500.0f, 0.0f, nan, 1.0f, 10000.0f, 333.0f};
    cv::Mat metres;
    ntk::kelvoraDepthToMetres(millimetres, 3, 2, metres);
    ASSERT_EQ(metres.type(), CV_32FC1);
    ASSERT_EQ(metres.size(), cv::Size(3, 2));
    EXPECT_FLOAT_EQ(metres.at<float>(0, 0), 1.5f);
    EXPECT_EQ(metres.at<float>(0, 1), 0.0f);
    EXPECT_TRUE(std::isnan(metres.at<float>(0, 2)));
    EXPECT_FLOAT_EQ(metres.at<float>(1, 0), 0.001f);
    EXPECT_FLOAT_EQ(metres.at<float>(1, 1), 10.0f);
    EXPECT_FLOAT_EQ(metres.at<float>(1, 2), 0.333f);

    // A second call with the same size must write into the existing buffer, which the unchanged
    // data pointer shows.
    const uchar* before = metres.data;
    ntk::kelvoraDepthToMetres(millimetres, 3, 2, metres);
    EXPECT_EQ(metres.data, before);
    // Six pixels again but in another shape: an equal pixel count is not enough to keep the old
    // layout.
    ntk::kelvoraDepthToMetres(millimetres, 2, 3, metres);
    EXPECT_EQ(metres.size(), cv::Size(2, 3));
}

TEST(KelvoraCoreConversion, ColourIsSwappedToBgrOnlyWhenItFitsThePlane)
{
    // 2 × 2 RGB pixels with distinct channels.
    const uint8_t rgb[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    cv::Mat bgr;
    // After the pixels and their byte count come the frame's size and then the plane's size; here
    // both are 2 × 2 and the 12 bytes are exactly enough.
    ASSERT_TRUE(ntk::kelvoraRgbToBgr(rgb, sizeof(rgb), 2, 2, 2, 2, bgr));
    ASSERT_EQ(bgr.type(), CV_8UC3);
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 1), cv::Vec3b(12, 11, 10));

    // A frame of another size than the plane, or too few bytes: the plane keeps its pixels.
    const struct
    {
        int width, height;
        uint64_t bytes;
    } refused[] = {{3, 2, 18}, {2, 1, 6}, {2, 2, 11}};
    // The 3 × 2 and 2 × 1 frames have all the bytes their own size needs (18 and 6), so they are
    // refused for their size alone. The 2 × 2 frame fits but is one byte short of 12.
    for (const auto& c : refused) {
        cv::Mat plane(2, 2, CV_8UC3, cv::Scalar(77, 77, 77));
        const uchar* data = plane.data;
        std::vector<uint8_t> pixels(size_t(c.bytes), 200);
        EXPECT_FALSE(ntk::kelvoraRgbToBgr(pixels.data(), c.bytes, c.width, c.height, 2, 2, plane));
        // The same pointer shows that a refusal does not reallocate the plane either.
        EXPECT_EQ(plane.data, data);
        EXPECT_EQ(plane.at<cv::Vec3b>(1, 1), cv::Vec3b(77, 77, 77));
    }
}

TEST(KelvoraCoreConversion, GravityIsTheSmoothedUnitAccelerationInCameraAxes)
{
    ntk::AccelerometerRing ring;
    double gravity[3] = {9, 9, 9};
    // push returns the number of samples held. One sample is not enough for a direction, and the
    // refused call must leave the caller's array alone, hence the 9s it was filled with.
    EXPECT_EQ(ring.push(0, -2, 0), 1);
    EXPECT_FALSE(ring.gravityDirection(gravity));
    EXPECT_EQ(gravity[0], 9.0);

    // (−y, x, z): the second sample (1, 0, 0) becomes (0, 1, 0); v = 0.9·(2, 0, 0) + 0.1·(0, 1, 0).
    EXPECT_EQ(ring.push(1, 0, 0), 2);
    ASSERT_TRUE(ring.gravityDirection(gravity));
    // The first sample (0, −2, 0) becomes (2, 0, 0), so v = (1.8, 0.1, 0) with length about 1.803,
    // and the unit vector is about (0.998, 0.055, 0).
    const double length = std::sqrt(1.8 * 1.8 + 0.1 * 0.1);
    EXPECT_NEAR(gravity[0], 1.8 / length, 1e-6);
    EXPECT_NEAR(gravity[1], 0.1 / length, 1e-6);
    EXPECT_NEAR(gravity[2], 0.0, 1e-6);

    // A zero vector has no direction. The result is (0, 0, 0) with a true return, not the NaN that
    // dividing by its length would give.
    ntk::AccelerometerRing zero;
    zero.push(0, 0, 0);
    zero.push(0, 0, 0);
    ASSERT_TRUE(zero.gravityDirection(gravity));
    EXPECT_EQ(gravity[0], 0.0);
    EXPECT_EQ(gravity[1], 0.0);
    EXPECT_EQ(gravity[2], 0.0);
}

TEST(KelvoraCoreConversion, RingKeepsTheNewestFifteenSamples)
{
    ntk::AccelerometerRing ring;
    // The first sample points elsewhere; once 16 were pushed it is gone and the rest agree.
    ring.push(5, 0, 0);
    // The returned count runs from 2 up to 15 at i = 13. At i = 14 it would be 16 but stays 15,
    // and that push drops the first sample.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(ring.push(0, 0, 1), std::min(i + 2, 15));
    // In camera axes (5, 0, 0) is (0, 5, 0) and (0, 0, 1) stays as it is, so a leftover of the
    // first sample would show up in gravity[1].
    double gravity[3];
    ASSERT_TRUE(ring.gravityDirection(gravity));
    EXPECT_NEAR(gravity[0], 0.0, 1e-6);
    EXPECT_NEAR(gravity[1], 0.0, 1e-6);
    EXPECT_NEAR(gravity[2], 1.0, 1e-6);
}

TEST(KelvoraCoreConversion, LinksAndMessagesNameTheSiteVersionsAndReason)
{
    // The version passed in lands in maravelfw, while sensorfw and serial read "unknown" in the
    // link.
    const std::string link = ntk::kelvoraDownloadsLink("https://site.example", "1.2.3", "usbdriver");
    EXPECT_EQ(link, "https://site.example/r/maravel-latest?source=maravel&sensorfw=unknown&maravelfw=1.2.3"
                    "&maravelver=1.11.0&model=core&serial=unknown&reason=usbdriver");
    // Three different numbers in each version make a swapped component, or a swap of sensor and
    // driver, visible in the text.
    const uint32_t sensor[3] = {1, 5, 6};
    const uint32_t driver[3] = {2, 0, 1};
    EXPECT_EQ(ntk::kelvoraFirmwareTooOldMessage("L", sensor, driver),
              "<style>a:link { text-decoration: none; color: \"dodgerblue\"; }</style><center>We've "
              "detected your Kelvora Core firmware (1.5.6) is too old to use with this version of "
              "Maravel.<br><br>Please visit our <a href=\"L\">downloads page</a> and update your "
              "Kelvora Core firmware, and possibly Maravel, to the latest versions available.<br><br>"
              "Kelvora Core firmware: 1.5.6<br>sensorFwVersion.major: 1 driverFwVersion.major: 2<br>"
              "sensorFwVersion.minor: 5 driverFwVersion.minor: 0<br>sensorFwVersion.revision: 6 "
              "driverFwVersion.revision: 1<br>Maravel: 1.11.0 (2.0.1)</center>");
    // The parameter order is the same as above, sensor first and driver second. The arrays change
    // places so that the sensor, now 2.0.1, is newer than the driver's 1.5.6.
    EXPECT_EQ(ntk::kelvoraApplicationTooOldMessage("L", driver, sensor),
              "<style>a:link { text-decoration: none; color: \"dodgerblue\"; }</style><center>We've "
              "detected your version of Maravel (1.11.0) is too old to use with your Kelvora Core's "
              "firmware.<br><br>Please visit our <a href=\"L\">downloads page</a> and update Maravel, "
              "and possibly your Kelvora Core's firmware, to the latest versions available.<br><br>"
              "Kelvora Core firmware: 2.0.1<br>Maravel: 1.11.0 (1.5.6)</center>");
    EXPECT_NE(ntk::kelvoraUsbAccessMessage("L").find("ATTRS{idVendor}==\"277a\""), std::string::npos);
    EXPECT_NE(ntk::kelvoraUsbAccessMessage("L").find("<a href=\"L\">downloads page</a>"), std::string::npos);
}

// --- Settings, gain, near mode ------------------------------------------------------------------

TEST(KelvoraCoreGrabber, AsksForTheLiveSensorWithDepthColourAndAccelerometer)
{
    // Built without options and not connected: settings() must be answerable before there is a
    // session.
    KelvoraCoreGrabber grabber;
    EXPECT_EQ(grabber.grabberType(), "kelvoracore");
    const KV::CaptureSessionSettings s = grabber.settings();
    EXPECT_EQ(s.source, 1);
    EXPECT_TRUE(s.frameSync);
    EXPECT_TRUE(s.expensiveCorrection);
    EXPECT_TRUE(s.kelvoraCore.depthEnabled);
    EXPECT_TRUE(s.kelvoraCore.visibleEnabled);
    EXPECT_TRUE(s.kelvoraCore.accelerometerEnabled);
    EXPECT_FALSE(s.kelvoraCore.infraredEnabled);
    EXPECT_FALSE(s.kelvoraCore.gyroscopeEnabled);
    EXPECT_EQ(s.kelvoraCore.depthResolution, 1);
    // The range with near mode off; the near mode test below sees it change to 1 and back.
    EXPECT_EQ(s.kelvoraCore.depthRangeMode, 7);
    EXPECT_EQ(s.kelvoraCore.visibleResolution, 0);
    EXPECT_EQ(s.kelvoraCore.visibleFormat, 1);
    EXPECT_TRUE(s.kelvoraCore.visibleGammaCorrection);
    EXPECT_EQ(s.kelvoraCore.imuRate, 1);
}

TEST(KelvoraCoreGrabber, GainPercentSetsExposureAndGain)
{
    ScriptedSession::Script script;
    script.immediateEvents = {KV::CaptureSessionEventConnected};
    KelvoraCoreGrabber grabber(scripted(script));
    ASSERT_TRUE(grabber.connectToDevice());
    // The expected pairs fit gain = 4 + 0.04 · percent and exposure = 0.001 + 0.00032 · percent,
    // with the exposure capped at 0.03. At 95 percent the exposure would be 0.0314 and is cut to
    // 0.03, while the gain goes on to 7.8. A negative percentage gives the same pair as 50.
    const struct
    {
        int percent;
        float exposure, gain;
    } cases[] = {{-1, 0.017f, 6.0f}, {0, 0.001f, 4.0f}, {50, 0.017f, 6.0f},
                 {95, 0.03f, 7.8f},  {100, 0.03f, 8.0f}};
    for (const auto& c : cases)
        grabber.setGain(c.percent);
    // Exactly one session call per setGain and none from connecting; otherwise the index below
    // would pair results with the wrong case.
    ASSERT_EQ(script.exposuresAndGains.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].percent);
        EXPECT_NEAR(script.exposuresAndGains[i].first, cases[i].exposure, 1e-6);
        EXPECT_NEAR(script.exposuresAndGains[i].second, cases[i].gain, 1e-5);
        // Never above what the sensor accepts.
        EXPECT_LE(script.exposuresAndGains[i].first, ntk::kKelvoraMaxVisibleExposure);
    }
}

TEST(KelvoraCoreGrabber, NearModeRestartsTheStreamOnlyWhenTheRangeChanges)
{
    ScriptedSession::Script script;
    script.immediateEvents = {KV::CaptureSessionEventConnected};
    KelvoraCoreGrabber grabber(scripted(script));
    ASSERT_TRUE(grabber.connectToDevice());
    // Kept as a baseline, so the checks below count the starts that near mode causes and not those
    // of connecting.
    const int startsAfterConnect = script.monitoringStarts;
    // Connected without a "Ready": the grabber starts the stream itself.
    EXPECT_EQ(script.streamingStarts, 1);

    grabber.setNearMode(false); // already the default range
    EXPECT_EQ(script.monitoringStarts, startsAfterConnect);
    EXPECT_EQ(script.streamingStops, 0);

    // Two calls, one restart: the second finds the range already in use and must not interrupt the
    // stream again.
    grabber.setNearMode(true);
    grabber.setNearMode(true);
    EXPECT_EQ(script.monitoringStarts, startsAfterConnect + 1);
    // A range change takes one stop, one startMonitoring with the new settings and one new stream
    // start, which makes two stream starts together with the one from connecting.
    EXPECT_EQ(script.streamingStops, 1);
    EXPECT_EQ(script.streamingStarts, 2);
    EXPECT_EQ(script.depthRangeModes.back(), 1);
    EXPECT_EQ(grabber.settings().kelvoraCore.depthRangeMode, 1);

    // Switching back is a change as well, so it restarts the stream a third time with the default
    // range.
    grabber.setNearMode(false);
    EXPECT_EQ(script.depthRangeModes.back(), 7);
    EXPECT_EQ(script.streamingStarts, 3);
}

// --- Connection ---------------------------------------------------------------------------------

TEST(KelvoraCoreGrabber, ConnectsWhenTheSensorReportsItselfAndInstallsThePlaceholder)
{
    // Events before the grabber waits ("Connected" from inside startMonitoring) and events that
    // come later from the session's thread both end the waits.
    for (bool immediate : {true, false}) {
        // Each round has its own script and grabber, so the count of one monitoring start below
        // holds for both ways of delivery.
        SCOPED_TRACE(immediate);
        ScriptedSession::Script script;
        script.info.setSerial("KV-00042");
        (immediate ? script.immediateEvents : script.laterEvents) = {
            KV::CaptureSessionEventDetected, KV::CaptureSessionEventConnected};
        KelvoraCoreGrabber grabber(scripted(script));
        ASSERT_TRUE(grabber.connectToDevice());
        EXPECT_TRUE(grabber.isConnected());
        EXPECT_EQ(grabber.cameraSerial(), "KV-00042");
        EXPECT_TRUE(grabber.connectToDevice()); // already connected: no new session
        EXPECT_EQ(script.monitoringStarts, 1);

        const ntk::Ptr<ntk::RGBDCalibration> c = grabber.calibration();
        ASSERT_TRUE(c);
        // Until a frame arrives the calibration is a placeholder: fixed sizes, identity matrices
        // and no translation. Code that asks for a calibration right after connecting therefore
        // gets a complete object and not null.
        EXPECT_EQ(c->raw_rgb_size, cv::Size(64, 48));
        EXPECT_EQ(c->rgb_size, cv::Size(64, 48));
        EXPECT_EQ(c->raw_depth_size, cv::Size(320, 240));
        EXPECT_EQ(c->depth_size, cv::Size(320, 240));
        // The norm of the difference is compared with exactly zero, so the matrix has to be the
        // identity and not merely close to it.
        EXPECT_EQ(cv::norm(c->depth_intrinsics, cv::Mat::eye(3, 3, CV_64F)), 0.0);
        EXPECT_EQ(cv::norm(c->rgb_intrinsics, cv::Mat::eye(3, 3, CV_64F)), 0.0);
        EXPECT_EQ(cv::norm(c->R, cv::Mat::eye(3, 3, CV_64F)), 0.0);
        EXPECT_EQ(cv::norm(c->T), 0.0);
        EXPECT_TRUE(c->zero_rgb_distortion && c->zero_depth_distortion);
        EXPECT_FLOAT_EQ(c->min_depth_in_meters, 0.3f);
        EXPECT_FLOAT_EQ(c->max_depth_in_meters, 10.0f);
        EXPECT_TRUE(c->depth_pose && c->rgb_pose);

        EXPECT_TRUE(grabber.disconnectFromDevice());
        EXPECT_FALSE(grabber.isConnected());
        // A lower bound, as the test does not fix how many stops a disconnection may send.
        EXPECT_GE(script.streamingStops, 1);
    }
}

TEST(KelvoraCoreGrabber, FailsQuietlyWithoutMonitoringOrWithoutASensor)
{
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error"});
    {
        ScriptedSession::Script script;
        script.monitoringAnswer = false;
        KelvoraCoreGrabber grabber(scripted(script));
        // A refused startMonitoring ends the attempt at once: there is no event to wait for.
        EXPECT_FALSE(grabber.connectToDevice());
        EXPECT_FALSE(grabber.isConnected());
    }
    {
        // Nothing ever answers: false once the one-second presence wait is over.
        ScriptedSession::Script script;
        KelvoraCoreGrabber grabber(scripted(script));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(grabber.connectToDevice());
        // Far longer than the 300 ms connect timeout, which shows that waiting for a sensor to
        // appear is a wait of its own. The 50 ms below one second are slack for the clock.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
    }
    // Pending hub events are handled first, so an empty list means that no error was sent and not
    // that one is still on its way.
    testsupport::processHubEvents();
    EXPECT_TRUE(outlet.of("error").empty());
}

TEST(KelvoraCoreGrabber, ASensorThatNeverConnectsEndsWithTheTimeoutMessage)
{
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error"});
    testsupport::LogCapture log;
    ScriptedSession::Script script;
    setVersions(script.info, 3, 3);
    // Booting shows that a sensor is present, which ends the first wait. Connected does not
    // follow, so the second wait runs into the connect timeout, and that failure is reported where
    // an absent sensor stays silent.
    script.immediateEvents = {KV::CaptureSessionEventBooting};
    KelvoraCoreGrabber grabber(scripted(script));
    EXPECT_FALSE(grabber.connectToDevice());
    testsupport::processHubEvents();
    const auto errors = outlet.of("error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string text = errors[0].string.toStdString();
    EXPECT_NE(text.find("A Kelvora Core was detected but Maravel was unable to connect to it."),
              std::string::npos);
    // The link carries the driver's version 3.2.3 from setVersions, not the sensor's 3.5.6, and
    // sensorfw stays unknown although the session has a valid one.
    EXPECT_NE(text.find("https://downloads.example/r/maravel-latest?source=maravel&sensorfw=unknown"
                        "&maravelfw=3.2.3&maravelver=1.11.0&model=core&serial=unknown"
                        "&reason=connectTimeout"),
              std::string::npos);
    EXPECT_NE(text.find("Maravel: 1.11.0</center>"), std::string::npos);
    // The log has to hold the whole message as shown on screen, not a shortened form.
    EXPECT_NE(log.text().find("ERROR: " + text), std::string::npos);
}

TEST(KelvoraCoreGrabber, AFirmwareMismatchIsReportedAndTheConnectionFails)
{
    // The older side is blamed. Sensor 1.5.6 is behind driver 2.2.3, so the firmware is too old;
    // sensors 2.5.6 and 3.5.6 are ahead of it, so the application is.
    const struct
    {
        uint32_t sensorMajor, driverMajor;
        const char* opening;
    } cases[] = {{1, 2, "We've detected your Kelvora Core firmware (1.5.6) is too old"},
                 {2, 2, "We've detected your version of Maravel (1.11.0) is too old"},
                 {3, 2, "We've detected your version of Maravel (1.11.0) is too old"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opening);
        testsupport::RecordingOutlet outlet;
        outlet.observe({"error"});
        ScriptedSession::Script script;
        setVersions(script.info, c.sensorMajor, c.driverMajor);
        // Detected ends the presence wait, and the mismatch then arrives from the session's thread
        // while the grabber waits for the connection.
        script.laterEvents = {KV::CaptureSessionEventDetected, KV::CaptureSessionEventFWVersionMismatch};
        KelvoraCoreGrabber grabber(scripted(script));
        EXPECT_FALSE(grabber.connectToDevice());
        testsupport::processHubEvents();
        const auto errors = outlet.of("error");
        // One message in all: the mismatch must not be followed by the timeout message for the
        // same attempt.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].string.toStdString().find(c.opening), std::string::npos);
        EXPECT_NE(errors[0].string.toStdString().find("&reason=usbdriver"), std::string::npos);
    }
}

TEST(KelvoraCoreGrabber, MissingUsbAccessNamesTheUdevRuleAndReadyStartsStreaming)
{
    testsupport::RecordingOutlet outlet;
    outlet.observe({"error"});
    testsupport::LogCapture log;
    ScriptedSession::Script script;
    setVersions(script.info, 4, 4);
    // All three events arrive inside startMonitoring, with the access problem between Connected
    // and Ready, so its handling could disturb either of them.
    script.immediateEvents = {KV::CaptureSessionEventConnected,
                              KV::CaptureSessionEventUsbDriverNotInstalled,
                              KV::CaptureSessionEventReady};
    KelvoraCoreGrabber grabber(scripted(script));
    // The access message changes no connection state.
    EXPECT_TRUE(grabber.connectToDevice());
    // Exactly one start, although Ready starts the stream and a connection without Ready has the
    // grabber start it itself.
    EXPECT_EQ(script.streamingStarts, 1);
    testsupport::processHubEvents();
    const auto errors = outlet.of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].string.toStdString().find("TAG+=\"uaccess\""), std::string::npos);
    EXPECT_NE(errors[0].string.toStdString().find("&maravelfw=4.2.3"), std::string::npos);
    // Driver and sensor versions differ in minor and revision, so the line also shows that each
    // stands in its own place.
    EXPECT_NE(log.text().find("INFO: Kelvora Core: device ready (driver firmware is 4.2.3, sensor "
                              "firmware is 4.5.6)"),
              std::string::npos);
}

// --- Frames -------------------------------------------------------------------------------------

// A connected grabber whose thread runs; the test feeds its delegate.
struct RunningGrabber
{
    // Declared before the grabber, so it is built first and destroyed last; the grabber's sessions
    // refer to it up to their end.
    ScriptedSession::Script script;
    KelvoraCoreGrabber grabber;

    RunningGrabber() : grabber(options(script))
    {
        script.info.setSerial("KV-7");
        // A non-fatal check, because GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(grabber.connectToDevice());
        grabber.start();
    }
    // Ends the grabber's thread while the script and the grabber are still whole; members are
    // destroyed after this body.
    ~RunningGrabber() { grabber.stopAndWait(); }

    static KelvoraCoreGrabber::Options options(ScriptedSession::Script& script)
    {
        script.immediateEvents = {KV::CaptureSessionEventConnected};
        return scripted(script);
    }

    // Calls the delegate on the test's own thread, as the SDK would from its callback. The capture
    // session argument is null, since no real session stands behind the scripted one.
    void feed(const KV::CaptureSessionSample& sample)
    {
        grabber.delegate().captureSessionDidOutputSample(nullptr, sample);
    }

    // Feeds a frame sample and returns the frame the grabber published for it.
    ntk::RGBDImage publish(const KV::CaptureSessionSample& sample)
    {
        // Read before feeding: taken afterwards, the count could already include this frame, and
        // the loop would wait for one that is not coming.
        const uint64_t before = grabber.frameCount();
        feed(sample);
        // The frame counter decides and not the result of the wait, so a frame published before
        // the wait begins is not missed. The bound of 100 rounds turns a lost frame into a failed
        // check instead of a hang.
        for (int i = 0; i < 100 && grabber.frameCount() == before; ++i)
            grabber.waitForNewFrame(100);
        EXPECT_GT(grabber.frameCount(), before);
        ntk::RGBDImage image;
        grabber.copyImageTo(image);
        return image;
    }
};

TEST(KelvoraCoreGrabber, FirstFrameBuildsTheCalibrationFromTheSensor)
{
    RunningGrabber r;
    kelvoratest::DepthSpec depth;
    // The visible camera turned a quarter turn about z and moved: (t; q) in depth coordinates.
    const float h = std::sqrt(0.5f);
    // Translation first, then the quaternion as x, y, z, w. A turn by 90° about z has z = sin 45°
    // and w = cos 45°, both √0.5, or about 0.707.
    const float pose[7] = {0.025f, 0.001f, -0.002f, 0, 0, h, h};
    std::copy(pose, pose + 7, depth.visiblePose);
    kelvoratest::ColorSpec colour;
    const ntk::RGBDImage image = r.publish(kelvoratest::synchronizedSample(depth, colour));

    const ntk::Ptr<ntk::RGBDCalibration> c = r.grabber.calibration();
    ASSERT_TRUE(c);
    // The published frame shares the grabber's calibration object, so both describe the same
    // geometry.
    EXPECT_EQ(image.info().calibration.get(), c.get());
    EXPECT_EQ(c->raw_depth_size, cv::Size(32, 24));
    EXPECT_EQ(c->depth_size, cv::Size(32, 24));
    EXPECT_EQ(c->raw_rgb_size, cv::Size(40, 30));
    EXPECT_EQ(c->rgb_size, cv::Size(40, 30));
    // Listed as fx, fy, cx, cy, with the matching (row, column) places in at. Depth and colour
    // differ in each value, so mixed-up cameras would show.
    const double depthK[4] = {30, 31, 16, 12};
    const double colourK[4] = {35, 36, 20, 15};
    const int at[4][2] = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(c->depth_intrinsics.at<double>(at[i][0], at[i][1]), depthK[i]);
        EXPECT_DOUBLE_EQ(c->rgb_intrinsics.at<double>(at[i][0], at[i][1]), colourK[i]);
    }
    // The inverse of the pose: R = Rzᵀ, T = −Rzᵀ·t.
    const double expectedR[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_NEAR(c->R.at<double>(row, col), expectedR[row][col], 1e-6);
    // With t = (0.025, 0.001, −0.002), Rzᵀ·t is (0.001, −0.025, −0.002), and its negative is the
    // expected T.
    EXPECT_NEAR(c->T.at<double>(0), -0.001, 1e-6);
    EXPECT_NEAR(c->T.at<double>(1), 0.025, 1e-6);
    EXPECT_NEAR(c->T.at<double>(2), 0.002, 1e-6);
    EXPECT_FLOAT_EQ(c->min_depth_in_meters, 0.3f);
    EXPECT_FLOAT_EQ(c->max_depth_in_meters, 10.0f);

    // Later frames keep it.
    kelvoratest::DepthSpec other;
    // Another size than the first frame's, so a calibration rebuilt by mistake would differ in
    // content as well as in address.
    other.width = 16;
    other.height = 12;
    r.publish(kelvoratest::depthSample(other));
    EXPECT_EQ(r.grabber.calibration().get(), c.get());

    // A new connection puts the placeholder back until its first frame builds a new one.
    r.grabber.disconnectFromDevice();
    // The test does not call start() again, yet the frames of the new connection below are
    // published.
    ASSERT_TRUE(r.grabber.connectToDevice());
    EXPECT_EQ(r.grabber.calibration()->raw_depth_size, cv::Size(320, 240));
    r.publish(kelvoratest::depthSample(other));
    EXPECT_EQ(r.grabber.calibration()->raw_depth_size, cv::Size(16, 12));
    // The focal length is still 30 at half the width: it is taken from the frame as given, not
    // scaled with the image size.
    EXPECT_DOUBLE_EQ(r.grabber.calibration()->depth_intrinsics.at<double>(0, 0), 30.0);
}

TEST(KelvoraCoreGrabber, PublishesMetresBgrColourAndMillisecondTimes)
{
    RunningGrabber r;
    kelvoratest::DepthSpec depth;
    depth.timestamp = 12.3456;
    depth.millimetres.assign(size_t(depth.width * depth.height), 1500.0f);
    // Indices 5 and 6 lie in row 0 of the 32 pixel wide image. The zero has to stay zero, and 750
    // mm has to become 0.75 m.
    depth.millimetres[5] = 0.0f;
    depth.millimetres[6] = 750.0f;
    kelvoratest::ColorSpec colour;
    const KV::CaptureSessionSample sample = kelvoratest::synchronizedSample(depth, colour);
    const ntk::RGBDImage image = r.publish(sample);

    ASSERT_EQ(image.rawDepth().size(), cv::Size(32, 24));
    EXPECT_FLOAT_EQ(image.rawDepth().at<float>(0, 0), 1.5f);
    EXPECT_EQ(image.rawDepth().at<float>(0, 5), 0.0f);
    EXPECT_FLOAT_EQ(image.rawDepth().at<float>(0, 6), 0.75f);
    // 12.3456 s is 12345.6 ms; the fraction is cut off and not rounded, which would give 12346.
    EXPECT_EQ(image.info().timestamp, 12345);
    EXPECT_EQ(image.info().serial, "KV-7");
    EXPECT_EQ(image.info().grabberType, "kelvoracore");
    EXPECT_EQ(image.rawDepth16bits().size(), cv::Size(320, 240));

    // The colour plane holds the frame's RGB copy with red and blue exchanged.
    const KV::ColorFrame frame = sample.visibleFrame.undistorted();
    const uint8_t* rgb = frame.rgbData();
    ASSERT_NE(rgb, nullptr);
    ASSERT_EQ(image.rawRgb().size(), cv::Size(40, 30));
    // The first pixel, one inside the first row, and the last, index 1199, which is row 29 and
    // column 39. A wrong stride or a copy that stops early would miss the last one.
    for (int i : {0, 17, 40 * 30 - 1}) {
        const cv::Vec3b bgr = image.rawRgb().at<cv::Vec3b>(i / 40, i % 40);
        EXPECT_EQ(bgr[0], rgb[3 * i + 2]);
        EXPECT_EQ(bgr[1], rgb[3 * i + 1]);
        EXPECT_EQ(bgr[2], rgb[3 * i]);
    }
    EXPECT_FALSE(image.info().sensorMotion.hasData()); // no accelerometer yet
}

// The sensor's times in Unix-epoch seconds do not fit the info's milliseconds: the frames count
// from the first one. Frames come in the order the sensor stamped them, repeats too; a frame
// without a time is dropped, in the log and on screen.
TEST(KelvoraCoreGrabber, CountsEpochTimesFromTheFirstFrameAndSaysWhichFramesItDropped)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"message"});
    testsupport::LogCapture log;
    RunningGrabber r;
    // About 1.3 · 10¹² in milliseconds, far beyond a 32-bit integer.
    constexpr double kEpoch = 1305031102.175304;
    kelvoratest::DepthSpec depth;
    depth.timestamp = kEpoch;
    EXPECT_EQ(r.publish(kelvoratest::depthSample(depth)).info().timestamp, 0);
    // 0.0390625 is 5/128, which a double can add to a number of this size without rounding. The
    // difference is exactly 39.0625 ms and becomes 39, with no risk of landing on a neighbouring
    // value.
    depth.timestamp = kEpoch + 0.0390625;
    EXPECT_EQ(r.publish(kelvoratest::depthSample(depth)).info().timestamp, 39);
    // The time stays the same and the depth changes, so the check below can tell the repeated
    // frame from the one before it.
    depth.millimetres.assign(size_t(depth.width * depth.height), 900.0f);
    const ntk::RGBDImage repeated = r.publish(kelvoratest::depthSample(depth));
    EXPECT_EQ(repeated.info().timestamp, 39) << "as the sensor stamped it";
    EXPECT_FLOAT_EQ(repeated.rawDepth().at<float>(0, 0), 0.9f) << "the repeated frame itself";

    depth.timestamp = std::numeric_limits<double>::quiet_NaN();
    // Fed and not published, because publish would wait for a frame that must not come and then
    // fail.
    r.feed(kelvoratest::depthSample(depth));
    depth.timestamp = kEpoch + 0.078125;
    depth.millimetres.assign(size_t(depth.width * depth.height), 1200.0f);
    const ntk::RGBDImage next = r.publish(kelvoratest::depthSample(depth));
    // 10/128 s after the first frame is 78.125 ms. The dropped frame between them shifts neither
    // the starting point nor the later times.
    EXPECT_EQ(next.info().timestamp, 78);
    EXPECT_FLOAT_EQ(next.rawDepth().at<float>(0, 0), 1.2f);

    testsupport::processHubEvents();
    const auto messages = outlet.of("message");
    // One message for the one drop. It counts up to that moment: three published frames and the
    // dropped one make 4, and the frame fed afterwards is not included.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].string.toStdString(),
              "Kelvora Core sensor: 1 of 4 frames dropped: 1 without a usable time.");
    EXPECT_NE(log.text().find("WARNING: Dropped the sensor's frame at nan s: it is without a usable time."),
              std::string::npos)
        << log.text();
}

TEST(KelvoraCoreGrabber, DepthOnlyFramesKeepTheColourPlaneAndItsSize)
{
    RunningGrabber r;
    const ntk::RGBDImage first = r.publish(kelvoratest::depthSample(kelvoratest::DepthSpec()));
    // A first frame without colour says nothing about the colour camera, so the placeholder's
    // colour size stays in the new calibration.
    EXPECT_EQ(r.grabber.calibration()->raw_rgb_size, cv::Size(64, 48));
    EXPECT_TRUE(first.rawRgb().empty());

    // Colour of another size than the calibration's plane is not copied into it.
    kelvoratest::ColorSpec colour;
    const ntk::RGBDImage second =
        r.publish(kelvoratest::synchronizedSample(kelvoratest::DepthSpec(), colour));
    // The colour frame is 40 × 30 and the plane is 64 × 48. The calibration was settled by the
    // first frame, so the colour is left out and the plane is not resized.
    EXPECT_TRUE(second.rawRgb().empty());
    EXPECT_EQ(r.grabber.calibration()->raw_rgb_size, cv::Size(64, 48));
}

TEST(KelvoraCoreGrabber, ASampleWithoutDepthIsSkipped)
{
    RunningGrabber r;
    KV::CaptureSessionSample empty;
    empty.type = KV::CaptureSessionSample::Type::DepthFrame; // a frame without a depth image
    r.feed(empty);
    KV::CaptureSessionSample infrared;
    infrared.type = KV::CaptureSessionSample::Type::InfraredFrame;
    r.feed(infrared);
    // Both samples were fed before this single wait, so it covers either of them causing a frame.
    EXPECT_FALSE(r.grabber.waitForNewFrame(200));
    // A skipped sample must not count as the first frame, or the calibration would be built from a
    // sample that has no depth image.
    EXPECT_EQ(r.grabber.calibration()->raw_depth_size, cv::Size(320, 240)); // still the placeholder
}

TEST(KelvoraCoreGrabber, FramesCarryGravityAndWarnWhenItIsOld)
{
    RunningGrabber r;
    testsupport::LogCapture log;
    r.feed(kelvoratest::accelerometerSample(0, -9.8, 0, 1.00));
    kelvoratest::DepthSpec depth;
    depth.timestamp = 1.01;
    // One sample gives no gravity yet.
    EXPECT_FALSE(r.publish(kelvoratest::depthSample(depth)).info().sensorMotion.hasData());

    // The second sample is the one that makes a gravity direction available.
    r.feed(kelvoratest::accelerometerSample(0, -9.8, 0, 1.02));
    depth.timestamp = 1.10;
    ntk::RGBDImage image = r.publish(kelvoratest::depthSample(depth));
    // Refers into image, so it describes the first frame only until image is assigned again below.
    const ntk::SensorMotion& motion = image.info().sensorMotion;
    ASSERT_TRUE(motion.hasData());
    // The record carries the time of the latest accelerometer sample and not the frame's 1.10,
    // which is what lets its age be judged.
    EXPECT_DOUBLE_EQ(motion.timestamp, 1.02);
    EXPECT_NEAR(motion.gravity[0], 1.0, 1e-6); // (−y, x, z) of (0, −9.8, 0), unit length
    EXPECT_NEAR(motion.gravity[1], 0.0, 1e-6);
    EXPECT_NEAR(motion.gravity[2], 0.0, 1e-6);
    // The sample is 80 ms older than this frame, which is still recent enough to bring no warning.
    EXPECT_EQ(log.text().find("Sensor motion is getting old!"), std::string::npos);

    // 350 ms after the latest accelerometer sample: the record is still attached, with a warning.
    depth.timestamp = 1.37;
    image = r.publish(kelvoratest::depthSample(depth));
    // Read from image afresh. No new accelerometer sample came in, so the time is still 1.02.
    EXPECT_DOUBLE_EQ(image.info().sensorMotion.timestamp, 1.02);
    EXPECT_NE(log.text().find("WARNING: Sensor motion is getting old!"), std::string::npos);
}

} // namespace
