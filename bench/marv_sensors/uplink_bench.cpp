// A simulated device on loopback streaming VGA depth and colour to the uplink grabber: time from
// sending a frame (compression included) to the grabber publishing it, one frame at a time, so
// frames per second are the inverse; the sensor delivers 30.

#include <marv/sensors/uplink_grabber.h>

#include <device_simulator.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

void BM_UplinkFrameToPublishedFrame(benchmark::State& state)
{
    // The argument selects depth only (0) or depth with colour (1), for the grabber's settings and
    // the frames sent alike.
    const bool withColor = state.range(0) != 0;
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The address was bound with port 0, so the kernel chose a free port. getsockname reads it
    // back for the grabber's constructor, and this function never reads from the socket.
    socklen_t length = sizeof(address);
    getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length);

    ntk::UplinkGrabberSettings settings;
    settings.colorMode = withColor ? 1 : 0;
    // Port 0 here as well: the device has to ask the server for its actual port, which it does
    // after connectToDevice has succeeded.
    settings.port = 0;
    {
        // The inner scope destroys the device first and then the grabber, both before the socket
        // is closed.
        ntk::UplinkGrabber grabber(nullptr, settings, [](const std::string&) { return true; }, "127.0.0.1",
                                   ntohs(address.sin_port));
        grabber.server().setAnnouncementRoutes({uplink::AnnouncementRoute{"127.0.0.1", "127.0.0.1"}});
        if (!grabber.connectToDevice()) {
            state.SkipWithError("cannot listen");
            return;
        }
        uplinktest::DeviceSimulator device(grabber.server().port());
        if (!device.connect() || !device.waitForSetups(1, 10000)) {
            state.SkipWithError("the device did not connect");
            return;
        }
        uplink::CameraFrame frame = uplinktest::makeCameraFrame(640, 480, withColor, 1);
        frame.depth.cameraInfo.cmosAndEmitterDistance = 7.5f;
        frame.depth.cameraInfo.referencePlaneDistance = 120.f;
        frame.depth.cameraInfo.planePixelSize = 0.1f;
        if (withColor) {
            uplink::CameraCalibration& c = frame.color.cameraInfo.calibration;
            // A plain pinhole camera: the principal point is the centre of the 640 x 480 image,
            // the quaternion (0, 0, 0, 1) is no rotation, and translation and distortion are zero.
            c.fx = c.fy = 570.f;
            c.cx = 320.f;
            c.cy = 240.f;
            c.tx = c.ty = c.tz = c.qx = c.qy = c.qz = 0.f;
            c.qw = 1.f;
            c.k1 = c.k2 = c.k3 = c.p1 = c.p2 = 0.f;
        }
        // Calibrates the grabber.
        device.sendCameraFrame(frame);
        // Waiting here keeps the calibration frame out of the timed loop.
        grabber.waitForNewFrame(10000);
        int64_t frames = 0;
        for (auto _ : state) {
            // The count is read before sending. Read afterwards, it could already include the new
            // frame, and the loop below would wait for one that never comes.
            const uint64_t before = grabber.frameCount();
            // Steps of 0.033 imitate a sensor at about 30 frames per second. Colour gets the same
            // timestamp as depth.
            frame.depth.cameraInfo.timestamp += 0.033;
            frame.color.cameraInfo.timestamp = frame.depth.cameraInfo.timestamp;
            device.sendCameraFrame(frame);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // Polling with a yield notices the new frame without the delay of a sleep, and the
            // deadline keeps a lost frame from hanging the run.
            while (grabber.frameCount() == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ++frames;
        }
        state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
        device.disconnect();
        grabber.disconnectFromDevice();
    }
    ::close(sink);
}

// Wall time is what counts, since the measured path crosses the threads of the device and the
// grabber.
BENCHMARK(BM_UplinkFrameToPublishedFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
