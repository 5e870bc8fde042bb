// The whole driver against the simulated sensor on the stand-in libusb: the libusb back end
// finds it, an unbooted sensor boots from dummy files and re-enumerates, the booted one comes up
// Ready and streams; unplug, replug, polling mode, and no thread left behind.

#include "driver/api/KelvoraCore.h"
#include "driver/control/DriverState.h"
#include "driver/device/Hotplug.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedSensor.h"

#include <libusb.h>

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using KelvoraCore::Device;
using KelvoraCore::DeviceContextScope;
using KelvoraCore::LibusbBackend;

namespace {

// Forwards to kvtest::eventually with a default limit of ten seconds; the limit is in
// milliseconds, so literals such as 5s convert on their own. A predicate may run many times before
// it holds, so it must be harmless to repeat.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return kvtest::eventually(done, limit);
}

// Counts the threads of this process from /proc/self/task, where Linux keeps one directory for
// each thread. Skipping names that begin with a dot drops "." and "..". The result is 0 if the
// directory cannot be opened.
int threadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Collects the states the driver reports. `record` is static so that it fits a plain function
// pointer, and the object travels as the context pointer, so it has to outlive the device context
// that was given it. The mutex is there because reports may come while the test thread is reading.
struct States
{
    std::mutex mutex;
    std::vector<std::int32_t> seen;

    static void record(std::int32_t state, void* context)
    {
        auto* s = static_cast<States*>(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->seen.push_back(state);
    }
    // Returns what was seen so far and leaves the list empty, so a later `has` answers for reports
    // made after this call.
    std::vector<std::int32_t> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(seen, {});
    }
    bool has(std::int32_t state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), state) != seen.end();
    }
};

// Keeps a copy of each frame's description and pixels. Both vectors grow under one lock, so index
// i means the same frame in both. Checks read `pixels` and not the `data` pointer in the copied
// description, which still refers to the driver's buffer.
struct Frames
{
    std::mutex mutex;
    std::vector<KCFrameData> frames;
    std::vector<std::vector<std::uint8_t>> pixels;

    static void collect(const KCFrameData* frame, const KCCalibration*, void* context)
    {
        auto* f = static_cast<Frames*>(context);
        // The width is widened before multiplying, so the product is formed in size_t. A 320 by
        // 240 frame with two bytes per pixel gives 153600 bytes; rows are taken to follow each
        // other without padding.
        const std::size_t bytes = std::size_t(frame->width) * frame->height * KCFrames_pixelSize(frame->format);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->frames.push_back(*frame);
        f->pixels.emplace_back(frame->data, frame->data + bytes);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

// Checks each histogram as it arrives and keeps the verdict instead of the bins. `binsMatch`
// starts true and one mismatch turns it false for good. With no histogram received it would still
// be true, so a test must also wait on `count`.
struct Histograms
{
    std::mutex mutex;
    std::vector<std::int32_t> numbers;
    bool binsMatch = true;

    static void collect(const KCHistogramData* h, void* context)
    {
        auto* s = static_cast<Histograms*>(context);
        bool match = h->binCount == 256 && h->word1 == 1 && h->word2 == 2;
        // Samples both ends and the middle of the two histograms. `word0` serves as the number
        // from which the simulated sensor recomputes the expected value. Once `match` is false,
        // the && stops further bins from being read.
        for (int bin : {0, 1, 128, 255})
            match = match && h->bins[0][bin] == kvtest::SimulatedSensor::histogramBin(std::uint64_t(h->word0), 0, bin) &&
                    h->bins[1][bin] == kvtest::SimulatedSensor::histogramBin(std::uint64_t(h->word0), 1, bin);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->numbers.push_back(h->word0);
        s->binsMatch = s->binsMatch && match;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }
};

struct Imu
{
    std::mutex mutex;
    std::vector<KCImuSample> samples;

    static void collect(const KCImuSample* sample, void* context)
    {
        auto* s = static_cast<Imu*>(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->samples.push_back(*sample);
    }
    // Counts the samples of one sensor index, since both sensors of a stream arrive through the
    // same callback and share one vector.
    int count(int sensor)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(samples.begin(), samples.end(), [&](const KCImuSample& s) { return s.sensor == sensor; }));
    }
};

// Each test passes its own name, so their directories differ: "e2e" gives sim_sensor_e2e below
// MARAVEL_TEST_TMP, or below /tmp when that variable is not set.
std::string bootDirectory(const char* name)
{
    const char* tmp = std::getenv("MARAVEL_TEST_TMP");
    return kvtest::SimulatedSensor::makeBootDirectory(std::string(tmp ? tmp : "/tmp") + "/sim_sensor_" + name);
}

// The listed device of the sensor in the wanted boot state that is still open.
bool findDevice(const LibusbBackend& backend, bool booted, Device* out)
{
    // Closed devices are skipped because one that has left the bus can still be met while the list
    // catches up. `out` is written on success alone, so a polling caller keeps its old value until
    // a match turns up.
    for (const Device& d : backend.deviceList())
        if (d.booted() == booted && !d.closed())
        {
            *out = d;
            return true;
        }
    return false;
}

class SensorFixture : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so no test of this fixture goes on
    // against a real libusb. The simulated bus is shared by the whole process, so devices left by
    // an earlier test are removed first.
    void SetUp() override
    {
        ASSERT_TRUE(kvusb::isStandIn());
        kvusb::unplugAll();
    }

    // Boots a plugged unbooted sensor through the driver and brings the booted device up: the
    // booted device, whose context the caller de-initialises.
    Device bootAndBringUp(LibusbBackend& backend, States& states, const std::string& directory)
    {
        // A placeholder that findDevice overwrites. The checks in this function are EXPECT and not
        // ASSERT because gtest's fatal assertions need a function returning void; after a failure
        // the code carries on with the placeholder.
        Device unbooted(KelvoraCore::DeviceDescription{});
        EXPECT_TRUE(eventually([&] { return findDevice(backend, false, &unbooted); }));
        KCBootSource source;
        source.bootDirectory = directory.c_str();
        {
            // The KelvoraCore_ calls take no device argument; the scope selects which device they
            // act on. The block ends it before the booted device gets a scope of its own.
            DeviceContextScope scope(unbooted);
            EXPECT_EQ(KelvoraCore_Init(States::record, &states, &source), KCStatus_Success);
            // Checked without waiting: Booting must have been reported by the time
            // KelvoraCore_Init returns.
            EXPECT_TRUE(states.has(KCDeviceState_Booting));
        }
        EXPECT_TRUE(sensor.waitBooted(8s));
        Device booted(KelvoraCore::DeviceDescription{});
        EXPECT_TRUE(eventually([&] { return findDevice(backend, true, &booted); }));
        EXPECT_TRUE(unbooted.closed()) << "the unbooted device left the bus";
        {
            // The unbooted device had its own successful KelvoraCore_Init, so it needs its own
            // KelvoraCore_Deinit although it has already left the bus.
            DeviceContextScope scope(unbooted);
            KelvoraCore_Deinit();
        }
        DeviceContextScope scope(booted);
        // No boot source this time, since the sensor is already running. The same `states` object
        // receives the reports of both contexts, so Booting and Ready end up in one list.
        EXPECT_EQ(KelvoraCore_Init(States::record, &states, nullptr), KCStatus_Success);
        return booted;
    }

    // Members are destroyed in reverse order, so the sensor goes before the log capture. Both
    // outlive the locals of a test body, the back end included.
    kvtest::LogCapture log;
    kvtest::SimulatedSensor sensor;
};

} // namespace

// Runs a table of device models through a fresh back end each and checks whether the device is
// listed, with which status and in which boot state. Devices that fail to open or to be claimed
// are still expected in the list, with a status that tells why.
TEST(StandInBus, DescriptorsClassifySensorsAndOpenErrorsGiveTheirStatus)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    auto sensorModel = [](std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                          std::vector<int> interfaces) {
        kvusb::DeviceModel m;
        m.vendor = vendor;
        m.product = product;
        m.release = release;
        m.serial = "S";
        // Each interface gets an IN and an OUT endpoint numbered from its own index: interface 2
        // has 0x83 and 0x03, where bit 0x80 marks the IN direction.
        for (int i : interfaces)
            m.interfaces.push_back({std::uint8_t(i), 0, "io.kelvora.control",
                                    {{std::uint8_t(0x81 + i), 512}, {std::uint8_t(0x01 + i), 512}}});
        return m;
    };
    // The two legacy rows share a vendor: product 0x3002 must stay unlisted while 0x3001 is listed
    // as booted. Refused access and an interface held elsewhere both expect status 1; a missing
    // interface and another open error expect status 2.
    const struct
    {
        const char* name;
        kvusb::DeviceModel model;
        int openError;
        int claimError; // on interface 0
        bool listed;
        std::int32_t status;
        bool booted;
    } rows[] = {
        {"legacy vendor, other product", sensorModel(0x2959, 0x3002, 0, {0, 1, 2, 3, 4}), 0, 0, false, 0, false},
        {"unbooted, interface 0", sensorModel(0x277A, 1, 0x8000, {0}), 0, 0, true, 0, false},
        {"booted, five interfaces", sensorModel(0x277A, 2, 0x0100, {0, 1, 2, 3, 4}), 0, 0, true, 0, true},
        {"legacy booted", sensorModel(0x2959, 0x3001, 0x0100, {0, 1, 2, 3, 4}), 0, 0, true, 0, true},
        {"booted, interface 2 missing", sensorModel(0x277A, 2, 0x0100, {0, 1, 3, 4}), 0, 0, true, 2, true},
        {"access denied", sensorModel(0x277A, 2, 0x0100, {0, 1, 2, 3, 4}), LIBUSB_ERROR_ACCESS, 0, true, 1, true},
        {"open fails otherwise", sensorModel(0x277A, 1, 0x8000, {0}), LIBUSB_ERROR_IO, 0, true, 2, false},
        {"interface held elsewhere", sensorModel(0x277A, 1, 0x8000, {0}), 0, LIBUSB_ERROR_BUSY, true, 1, false},
    };
    // The baseline for every row. Each row compares against it after its back end is gone, so a
    // leaked USB context shows up under the name of the row that caused it.
    const int contextsBefore = kvusb::contextCount();
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const kvusb::DeviceId id = kvusb::plug(row.model, nullptr);
        // The errors are set before the back end exists, so they are in place when the driver
        // first tries to open the device.
        kvusb::setOpenError(id, row.openError);
        kvusb::setClaimError(id, 0, row.claimError);
        // A sensor plugged after it: once it is listed, the first one was looked at.
        kvusb::DeviceModel marker = sensorModel(0x277A, 1, 0x8000, {0});
        marker.serial = "marker";
        const kvusb::DeviceId markerId = kvusb::plug(marker, nullptr);
        {
            // Both are already attached: the registration reports them as arrivals.
            KelvoraCore::Events::SyncPoint sync;
            LibusbBackend backend(sync);
            ASSERT_TRUE(eventually([&] { return backend.deviceList().size() == (row.listed ? 2u : 1u); }));
            // Held here while the devices leave, so the last handle of the marker goes on this thread.
            const std::vector<Device> list = backend.deviceList();
            if (row.listed)
            {
                // The row's device was plugged before the marker, so it is expected at the front
                // of the list.
                EXPECT_EQ(list.front().status(), row.status);
                EXPECT_EQ(list.front().booted(), row.booted);
            }
            kvusb::unplug(id);
            kvusb::unplug(markerId);
            EXPECT_TRUE(eventually([&] { return backend.deviceList().empty(); }));
        }
        // A released device leaves nothing current on this thread that keeps its USB context open.
        EXPECT_EQ(kvusb::contextCount(), contextsBefore);
    }
}

TEST_F(SensorFixture, UnbootedSensorBootsStreamsAndLeavesNoThreadBehind)
{
    const std::string directory = bootDirectory("e2e");
    ASSERT_FALSE(directory.empty());
    States states; // outlives the back end, which closes its devices when it goes
    KelvoraCore::Events::SyncPoint sync;
    LibusbBackend backend(sync);
    sensor.setFrameRates(30, 30, 30);
    const auto plugged = std::chrono::steady_clock::now();
    sensor.plug();
    // Taken with the back end running and the sensor plugged, so their threads count towards the
    // baseline. The back end is still alive at the final comparison, which therefore measures what
    // bringing the devices up has added.
    const int threadsBefore = threadCount();
    Device booted = bootAndBringUp(backend, states, directory);
    // The scope inside bootAndBringUp ended with that function, so the booted device has to be
    // selected again for the calls below.
    DeviceContextScope scope(booted);
    EXPECT_TRUE(states.has(KCDeviceState_Ready)) << "states seen: " << states.seen.size();
    // Measured from the plug, so the limit covers both initialisations, the boot and the
    // re-enumeration.
    EXPECT_LT(std::chrono::steady_clock::now() - plugged, 8s);

    // Device information and calibration through the control channel.
    KCDeviceInfo info{};
    ASSERT_EQ(KelvoraCore_GetDeviceInfo(&info), KCStatus_Success);
    EXPECT_STREQ(info.serial, "SIM0001");
    KCCalibration calibration{};
    ASSERT_EQ(KelvoraCore_GetCalibration(&calibration), KCStatus_Success);
    EXPECT_DOUBLE_EQ(calibration.fc_left, sensor.focalLengthPx());
    EXPECT_DOUBLE_EQ(calibration.T, 0.05);

    // The driver writes into these through the context pointers, so they must live until streaming
    // has stopped. The three video streams share one callback and are told apart by their context.
    Frames depth, infrared, visible;
    Histograms histograms;
    Imu imu;
    KCFrameStreamingConfig config{};
    config.depthMode = 3;
    config.depthFormat = 3; // disparity16
    config.depthFrameRate = 30.0f;
    config.depthCallback = Frames::collect;
    config.depthContext = &depth;
    config.irMode = 1;
    config.irFormat = 1; // ir8
    config.irFrameRate = 30.0f;
    config.irCameraSelection = 1;
    config.irCallback = Frames::collect;
    config.irContext = &infrared;
    config.visibleMode = 1;
    config.visibleFormat = 5; // rgb888
    config.visibleFrameRate = 30.0f;
    config.visibleCallback = Frames::collect;
    config.visibleContext = &visible;
    config.histogramCallback = Histograms::collect;
    config.histogramContext = &histograms;
    ASSERT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_Success);
    const KCImuStreamEntry entries[2] = {{0, 1, 400.0f}, {1, 2, 199.999f}};
    ASSERT_EQ(KelvoraCore_StartStreamingImu(entries, 2, Imu::collect, &imu), KCStatus_Success);

    EXPECT_TRUE(eventually([&] {
        return depth.count() >= 5 && infrared.count() >= 5 && visible.count() >= 5 && histograms.count() >= 5 &&
               imu.count(0) >= 40 && imu.count(1) >= 20;
    })) << depth.count() << " " << infrared.count() << " " << visible.count() << " " << histograms.count() << " "
        << imu.count(0) << " " << imu.count(1);
    // The rate goes to the sensor in hundredths and is cut, not rounded: 400.0 gives 40000, and
    // 199.999 gives 19999.9, which becomes 19999 where rounding would give 20000.
    EXPECT_EQ(sensor.imuRateWord(0), 40000u);
    EXPECT_EQ(sensor.imuRateWord(1), 19999u);

    ASSERT_EQ(KelvoraCore_StopStreamingImu(), KCStatus_Success);
    ASSERT_EQ(KelvoraCore_StopStreamingFrames(), KCStatus_Success);
    {
        std::lock_guard<std::mutex> lock(depth.mutex);
        const KCFrameData& f = depth.frames.front();
        ASSERT_EQ(f.width, 320);
        ASSERT_EQ(f.height, 240);
        const auto* codes = reinterpret_cast<const std::uint16_t*>(depth.pixels.front().data());
        // Nine points: corners, edge middles and centre. Pixels are indexed row by row, so x 160,
        // y 120 is element 120 * 320 + 160 = 38560.
        for (int y : {0, 120, 239})
            for (int x : {0, 160, 319})
                EXPECT_EQ(codes[y * 320 + x], sensor.disparityCode(x, y)) << x << "," << y;
        // The box is nearer than the plane: a larger disparity.
        EXPECT_GT(codes[120 * 320 + 160] >> 4, codes[0] >> 4);
        EXPECT_FLOAT_EQ(f.fourth, 37.12f);
        EXPECT_FLOAT_EQ(f.ninth, 40.5f);
        // Every frame has the same temperatures, so the filter stays at the frame's own.
        constexpr double kFactor = 0.0008605900220572948;
        EXPECT_DOUBLE_EQ(f.calibration.infraredCameras[0].temperature, 38.5);
        // The focal length is scaled by the distance from the temperature at calibration: 37.12 -
        // 38.5 is -1.38, times the factor about -0.00119, so the compensated length is about 0.12
        // % shorter. `fourth` supplies the left temperature and `ninth` the right one.
        EXPECT_NEAR(f.calibration.fc_left_compensated, double(sensor.focalLengthPx()) * (1.0 + kFactor * (double(37.12f) - 38.5)), 1e-4);
        EXPECT_NEAR(f.calibration.fc_right_compensated,
                    f.calibration.fc_right * (1.0 + kFactor * (double(40.5f) - f.calibration.infraredCameras[1].temperature)),
                    1e-4);
    }
    {
        std::lock_guard<std::mutex> lock(infrared.mutex);
        const KCFrameData& f = infrared.frames.back();
        const std::vector<std::uint8_t>& bytes = infrared.pixels.back();
        ASSERT_EQ(bytes.size(), 320u * 240u) << f.width << "x" << f.height << " format " << f.format;
        // One byte holds the frame number modulo 256, so frame 300 reads as 44. The first, second
        // and last byte are then compared with the pattern for that number.
        const std::uint64_t number = std::uint64_t(bytes[0]); // the pattern starts at the frame number
        for (std::size_t i : {std::size_t(0), std::size_t(1), bytes.size() - 1})
            EXPECT_EQ(bytes[i], kvtest::SimulatedSensor::pattern(number, i));
        EXPECT_EQ(f.width, 320);
    }
    {
        std::lock_guard<std::mutex> lock(histograms.mutex);
        EXPECT_TRUE(histograms.binsMatch);
    }
    {
        std::lock_guard<std::mutex> lock(imu.mutex);
        // Looks at the first sample of sensor 0 and stops there; the loop after it checks the
        // values of every sample.
        for (const KCImuSample& s : imu.samples)
            if (s.sensor == 0)
            {
                EXPECT_NE(s.rateRow, nullptr);
                EXPECT_FLOAT_EQ(s.fullScale, 4.0f);
                break;
            }
        // The packets' values arrive as the floats the sensor measured (1 g, a known rotation).
        for (const KCImuSample& s : imu.samples)
        {
            if (s.sensor == 0)
            {
                EXPECT_EQ(s.x, kvtest::SimulatedSensor::kAcceleration[0]);
                EXPECT_EQ(s.y, kvtest::SimulatedSensor::kAcceleration[1]);
                EXPECT_EQ(s.z, kvtest::SimulatedSensor::kAcceleration[2]);
            }
            else
            {
                EXPECT_FLOAT_EQ(s.y, 2 * s.x);
                EXPECT_FLOAT_EQ(s.z, 3 * s.x);
                // A small integer read as a float is a tiny denormal, 1000 for instance about
                // 1.4e-42. The lower bound catches that, while an exact zero is accepted.
                EXPECT_TRUE(s.x == 0.0f || s.x >= 0.001f) << s.x; // not a word read as a float
            }
        }
    }

    ASSERT_EQ(KelvoraCore_Deinit(), KCStatus_Success);
    // Every driver thread of both contexts has ended once the sensor's own are gone too.
    sensor.unplug();
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 10s))
        << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(SensorFixture, UnplugWhileStreamingDisconnectsAndReplugBootsAgain)
{
    const std::string directory = bootDirectory("replug");
    // A second collector for the second boot, so a Ready found in `again` cannot be left over from
    // the first one.
    States states, again;
    KelvoraCore::Events::SyncPoint sync;
    LibusbBackend backend(sync);
    sensor.plug();
    Device booted = bootAndBringUp(backend, states, directory);
    {
        DeviceContextScope scope(booted);
        ASSERT_TRUE(states.has(KCDeviceState_Ready));
        Frames depth;
        KCFrameStreamingConfig config{};
        config.depthMode = 3;
        config.depthFormat = 3;
        config.depthFrameRate = 30.0f;
        config.depthCallback = Frames::collect;
        config.depthContext = &depth;
        ASSERT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_Success);
        ASSERT_TRUE(eventually([&] { return depth.count() >= 2; }));
        // Clears the states of the bring-up, so the Disconnected awaited below was reported after
        // this point.
        states.take();
        sensor.unplug();
        EXPECT_TRUE(eventually([&] { return booted.closed(); }));
        EXPECT_TRUE(eventually([&] { return states.has(KCDeviceState_Disconnected); }));
        // Stopping and de-initialising must still succeed after the device has gone, since an
        // application cleans up in the same way.
        EXPECT_EQ(KelvoraCore_StopStreamingFrames(), KCStatus_Success);
        EXPECT_EQ(KelvoraCore_Deinit(), KCStatus_Success);
    }
    // `booted` is still held here, so the list has to empty even while a caller keeps a device
    // object.
    EXPECT_TRUE(eventually([&] { return backend.deviceList().empty(); }));

    // Plugged again: a new boot and a new device context.
    sensor.plug();
    Device rebooted = bootAndBringUp(backend, again, directory);
    DeviceContextScope scope(rebooted);
    EXPECT_TRUE(again.has(KCDeviceState_Ready));
    // One arrival in booted state for each of the two plugs.
    EXPECT_EQ(sensor.bootedArrivals(), 2);
    EXPECT_EQ(KelvoraCore_Deinit(), KCStatus_Success);
}

TEST_F(SensorFixture, WithoutHotPlugSupportTheBackEndPolls)
{
    // Must come before the back end is built, because `polling` is asked right after construction.
    kvusb::setHotplugSupported(false);
    KelvoraCore::Events::SyncPoint sync;
    LibusbBackend backend(sync);
    EXPECT_TRUE(backend.polling());
    sensor.plug(true);
    Device booted(KelvoraCore::DeviceDescription{});
    // One poll and one pause: listed within about 510 ms (bounded loosely for a loaded machine).
    EXPECT_TRUE(eventually([&] { return findDevice(backend, true, &booted); }, 5s));
    EXPECT_EQ(booted.status(), KelvoraCore::DeviceStatus_Usable);
    sensor.unplug();
    EXPECT_TRUE(eventually([&] { return backend.deviceList().empty(); }, 5s));
    // The switch belongs to the whole process, so it is put back for later tests. The checks above
    // are non-fatal, so this line is reached even when one of them fails.
    kvusb::setHotplugSupported(true);
}

namespace {

// A device whose IN transfers wait until it is unplugged.
struct BlockingBackend : kvusb::DeviceBackend
{
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;
    std::atomic<int> waiting{0};

    int bulkTransfer(std::uint8_t, unsigned char*, int, int* transferred, unsigned) override
    {
        *transferred = 0;
        std::unique_lock<std::mutex> lock(mutex);
        // Raised under the mutex that `unplugged` also takes, so once a test sees 1 the wake-up
        // cannot be lost: either the transfer is already waiting, or it finds `gone` set when it
        // evaluates the condition.
        ++waiting;
        cv.wait(lock, [&] { return gone; });
        return LIBUSB_ERROR_TIMEOUT; // whatever the device says, the stand-in reports it gone
    }
    void unplugged() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone = true;
        cv.notify_all();
    }
};

} // namespace

// Tests the simulated libusb by itself, through the plain libusb calls and without the driver, so
// the other tests can rely on how it treats an unplug and missing hot-plug support.
TEST(StandInBus, UnplugEndsTransfersWithNoDeviceAndHotPlugCanBeWithheld)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    kvusb::DeviceModel model;
    model.vendor = 0x277A;
    model.product = 2;
    model.interfaces.push_back({0, 0, "io.kelvora.control", {{0x81, 512}, {0x01, 512}}});
    auto backend = std::make_shared<BlockingBackend>();
    const kvusb::DeviceId id = kvusb::plug(model, backend);

    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(list[0], &handle), 0);
    // Drops the list's references to the devices; the open handle keeps its own.
    libusb_free_device_list(list, 1);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    unsigned char data[16];
    int got = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x82, data, 16, &got, 100), LIBUSB_ERROR_NOT_FOUND) << "no such endpoint";
    // Starts at 1, which libusb does not return here, as its results are zero or negative.
    std::atomic<int> result{1};
    // Timeout 0 means no limit in libusb, so the unplug is what has to end this read.
    std::thread reader([&] { result = libusb_bulk_transfer(handle, 0x81, data, 16, &got, 0); });
    // Makes sure the transfer is in progress before the unplug; otherwise the test could pass on a
    // read that started after it.
    ASSERT_TRUE(eventually([&] { return backend->waiting.load() == 1; }));
    kvusb::unplug(id);
    reader.join();
    EXPECT_EQ(result.load(), LIBUSB_ERROR_NO_DEVICE);
    // Later calls on the dead handle must report the missing device as well, on the other endpoint
    // and for a claim. Closing the handle remains the caller's duty.
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x01, data, 16, &got, 100), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(handle);

    kvusb::setHotplugSupported(false);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
    libusb_hotplug_callback_handle registration = 0;
    EXPECT_EQ(libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               [](libusb_context*, libusb_device*, libusb_hotplug_event, void*) { return 0; },
                                               nullptr, &registration),
              LIBUSB_ERROR_NOT_SUPPORTED);
    kvusb::setHotplugSupported(true);
    libusb_exit(context);
}
