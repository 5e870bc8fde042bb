#include "simulated_kelvora.h"

#include <marv/sensors/grabber_factory.h>

#include <KV/CaptureSession.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>

namespace kelvoratest {

namespace {

class QuietDelegate : public KV::CaptureSessionDelegate
{
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample&) override {}
};

} // namespace

bool liveSourceAvailable()
{
    QuietDelegate delegate;
    KV::CaptureSession session;
    session.setDelegate(&delegate);
    KV::CaptureSessionSettings settings;
    settings.source = 1;
    // No sensor is plugged yet: answer without waiting for one.
    settings.kelvoraCore.initializationTimeout = 100;
    const bool available = session.startMonitoring(settings);
    session.stopStreaming();
    session.setDelegate(nullptr);
    return available;
}

KelvoraOnlyDiscovery::KelvoraOnlyDiscovery()
{
    marv::GrabberFactory::Discovery discovery;
    discovery.kinectAvailable = [] { return false; };
    discovery.openni2Available = [] { return false; };
    marv::GrabberFactory::instance().setDiscovery(discovery);
}

std::unique_ptr<kvtest::SimulatedSensor> bootVgaSensor(bool pyramid, double framesPerSecond)
{
    kvtest::SimulatedSensor::Options options;
    options.pyramid = pyramid;
    options.visibleBytesPerPixel = 1; // the 8-bit Bayer mosaic the driver streams as format 6
    options.infraredBytesPerPixel = 2;
    options.width = 640;
    options.height = 480;
    auto sensor = std::make_unique<kvtest::SimulatedSensor>(options);
    sensor->setFrameRates(framesPerSecond, framesPerSecond, framesPerSecond);
    sensor->plug(true);
    if (!sensor->waitBooted(std::chrono::seconds(10)) || !sensor->firmware())
        return nullptr;
    sensor->firmware()->setSupportedFormats(bv::control::StreamSource::VISIBLE,
                                            {bv::control::FrameFormat::BAYER_BGGR});
    return sensor;
}

int expectSceneDepth(const cv::Mat& metres, const kvtest::SimulatedSensor& sensor, int step)
{
    int compared = 0;
    for (int y = 0; y < metres.rows; y += step) {
        for (int x = 0; x < metres.cols; x += step) {
            const float depth = metres.at<float>(y, x);
            if (!(depth > 0))
                continue;
            const double truth = sensor.depthMm(x, y);
            // A sixteenth of a pixel of disparity, f · B / Z, near depth Z.
            const double disparityStep = truth * truth / (sensor.focalLengthPx() * sensor.baselineMm()) / 16.0;
            EXPECT_NEAR(depth * 1000.0, truth, disparityStep) << "at " << x << ", " << y;
            ++compared;
        }
    }
    return compared;
}

} // namespace kelvoratest
