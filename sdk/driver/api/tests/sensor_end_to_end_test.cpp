// The whole driver against the simulated sensor on the stand-in libusb: the libusb back end
// finds it, an unbooted sensor boots from dummy files and re-enumerates, the booted one comes up
// Ready and streams; unplug, replug, polling mode, and no thread left behind.

#include "driver/api/KelvoraCore.h"
#include "driver/control/DriverState.h"
#include "driver/device/Hotplug.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedSensor.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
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

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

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

struct Frames
{
    std::mutex mutex;
    std::vector<KCFrameData> frames;
    std::vector<std::vector<std::uint8_t>> pixels;

    static void collect(const KCFrameData* frame, const KCCalibration*, void* context)
    {
        auto* f = static_cast<Frames*>(context);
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
    int count(int sensor)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count_if(samples.begin(), samples.end(), [&](const KCImuSample& s) { return s.sensor == sensor; }));
    }
};

std::string bootDirectory(const char* name)
{
    const char* tmp = std::getenv("MARAVEL_TEST_TMP");
    return kvtest::SimulatedSensor::makeBootDirectory(std::string(tmp ? tmp : "/tmp") + "/sim_sensor_" + name);
}

// The listed device of the sensor in the wanted boot state that is still open.
bool findDevice(const LibusbBackend& backend, bool booted, Device* out)
{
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
    void SetUp() override
    {
        ASSERT_TRUE(kvusb::isStandIn());
        kvusb::unplugAll();
    }

    // Boots a plugged unbooted sensor through the driver and brings the booted device up: the
    // booted device, whose context the caller de-initialises.
    Device bootAndBringUp(LibusbBackend& backend, States& states, const std::string& directory)
    {
        Device unbooted(KelvoraCore::DeviceDescription{});
        EXPECT_TRUE(eventually([&] { return findDevice(backend, false, &unbooted); }));
        KCBootSource source;
        source.bootDirectory = directory.c_str();
        {
            DeviceContextScope scope(unbooted);
            EXPECT_EQ(KelvoraCore_Init(States::record, &states, &source), KCStatus_Success);
            EXPECT_TRUE(states.has(KCDeviceState_Booting));
        }
        EXPECT_TRUE(sensor.waitBooted(8s));
        Device booted(KelvoraCore::DeviceDescription{});
        EXPECT_TRUE(eventually([&] { return findDevice(backend, true, &booted); }));
        EXPECT_TRUE(unbooted.closed()) << "the unbooted device left the bus";
        {
            DeviceContextScope scope(unbooted);
            KelvoraCore_Deinit();
        }
        DeviceContextScope scope(booted);
        EXPECT_EQ(KelvoraCore_Init(States::record, &states, nullptr), KCStatus_Success);
        return booted;
    }

    kvtest::LogCapture log;
    kvtest::SimulatedSensor sensor;
};

} // namespace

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
        for (int i : interfaces)
            m.interfaces.push_back({std::uint8_t(i), 0, "io.kelvora.control",
                                    {{std::uint8_t(0x81 + i), 512}, {std::uint8_t(0x01 + i), 512}}});
        return m;
    };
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
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const kvusb::DeviceId id = kvusb::plug(row.model, nullptr);
        kvusb::setOpenError(id, row.openError);
        kvusb::setClaimError(id, 0, row.claimError);
        // A sensor plugged after it: once it is listed, the first one was looked at.
        kvusb::DeviceModel marker = sensorModel(0x277A, 1, 0x8000, {0});
        marker.serial = "marker";
        const kvusb::DeviceId markerId = kvusb::plug(marker, nullptr);
        // Both are already attached: the registration reports them as arrivals.
        KelvoraCore::Events::SyncPoint sync;
        LibusbBackend backend(sync);
        ASSERT_TRUE(eventually([&] { return backend.deviceList().size() == (row.listed ? 2u : 1u); }));
        const std::vector<Device> list = backend.deviceList();
        if (row.listed)
        {
            EXPECT_EQ(list.front().status(), row.status);
            EXPECT_EQ(list.front().booted(), row.booted);
        }
        kvusb::unplug(id);
        kvusb::unplug(markerId);
        EXPECT_TRUE(eventually([&] { return backend.deviceList().empty(); }));
    }
}
