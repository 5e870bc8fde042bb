// The chip layer's own libusb transport (single-device mode) against the stand-in libusb: the
// device query and its strings, the interface registry, and a whole boot to Ready without a
// device object.

#include "driver/Context.h"
#include "driver/api/KelvoraCore.h"
#include "driver/chip/UsbBulk.h"
#include "driver/control/DriverState.h"
#include "driver/device/LibusbChipTransport.h"
#include "kvtest/Fuzz.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedSensor.h"

#include <libusb.h>

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return kvtest::eventually(done, limit);
}

// Builds a booted sensor with five interfaces. The tests below read its strings by descriptor
// index: 1 is the manufacturer, 3 the serial, and interface names start at 4.
kvusb::DeviceModel sensorModel(const std::string& manufacturer, const std::string& serial)
{
    kvusb::DeviceModel m;
    m.vendor = 0x277A;
    m.product = 2;
    m.release = 0x0100;
    m.manufacturer = manufacturer;
    m.productName = "Kelvora Core";
    m.serial = serial;
    const char* names[5] = {"io.kelvora.control", "io.kelvora.system", "io.kelvora.visible",
                            "io.kelvora.infrared", "io.kelvora.depth"};
    // Each interface gets its own pair of bulk endpoints, where bit 0x80 marks the direction to
    // the host: interface 2 has 0x83 in and 0x03 out.
    for (int i = 0; i < 5; ++i)
        m.interfaces.push_back({std::uint8_t(i), 0, names[i],
                                {{std::uint8_t(0x81 + i), 512}, {std::uint8_t(0x01 + i), 512}}});
    return m;
}

// Guards the list below, which the driver's thread appends to while the test searches it.
std::mutex stateMutex;
std::vector<std::int32_t> states;

void onState(std::int32_t state, void*)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    states.push_back(state);
}

// Searches the whole history, not just the latest state, so a state that was passed through
// quickly still counts.
bool seen(std::int32_t state)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return std::find(states.begin(), states.end(), state) != states.end();
}

} // namespace

TEST(LibusbChipTransport, QueryListsEachSensorWithItsStrings)
{
    // Stops here under any other libusb, where the devices plugged below would not appear.
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    const kvusb::DeviceId first = kvusb::plug(sensorModel("Kelvora", "A-1"), nullptr);
    const kvusb::DeviceId second = kvusb::plug(sensorModel("Kelv\xC3\xB6ra", "B-2"), nullptr);
    kvusb::setClaimError(second, 1, LIBUSB_ERROR_BUSY); // its system interface is held elsewhere
    kvusb::DeviceModel unbooted = sensorModel("Kelvora", "C-3");
    unbooted.product = 1;
    unbooted.release = 0x8000;
    kvusb::plug(unbooted, nullptr); // not a product the query lists
    kvusb::DeviceModel noSystem = sensorModel("Kelvora", "D-4");
    // Removes the system interface, the second of the five. The expected count of 2 shows that a
    // sensor without it is not listed.
    noSystem.interfaces.erase(noSystem.interfaces.begin() + 1);
    kvusb::plug(noSystem, nullptr);

    // A context another test's back end still holds may go meanwhile; the transport may add none.
    const int contextsBefore = kvusb::contextCount();
    KCUsbAttachedDevice* devices = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(inu_usb_libusbk_query_attached_devices(&devices, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(devices[0].serial, "A-1");
    EXPECT_STREQ(devices[0].manufacturer, "Kelvora");
    EXPECT_STREQ(devices[0].product, "Kelvora Core");
    EXPECT_EQ(devices[0].booted, 1);
    EXPECT_EQ(devices[0].busy, 0);
    EXPECT_STREQ(devices[1].serial, "B-2");
    // The letter is two bytes in the model's string, C3 B6, and each of them gives one question
    // mark.
    EXPECT_STREQ(devices[1].manufacturer, "Kelv??ra"); // characters outside 7-bit ASCII
    EXPECT_EQ(devices[1].busy, 1);
    // The caller owns the array, so it is released only after its strings have been compared.
    inu_usb_libusbk_free_attached_devices(devices);
    EXPECT_LE(kvusb::contextCount(), contextsBefore) << "the query's libusb context was left open";

    kvusb::unplugAll();
    ASSERT_EQ(inu_usb_libusbk_query_attached_devices(&devices, &count), 0);
    EXPECT_EQ(count, 0u);
    // The pointer still held the released array's address before this query, so null here proves
    // that an empty result overwrites it.
    EXPECT_EQ(devices, nullptr);
    (void)first;
}

TEST(LibusbChipTransport, StringDescriptorsAreCutToTheBuffer)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    kvusb::plug(sensorModel("Kelvora", "SERIAL-123"), nullptr);
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(list[0], &handle), 0);
    const struct
    {
        std::uint8_t index;
        std::uint32_t length;
        const char* text;
        int result;
    } rows[] = {
        {3, 256, "SERIAL-123", 10}, {3, 5, "SERI", 4}, {3, 1, "", 0}, {1, 256, "Kelvora", 7},
        {4, 256, "io.kelvora.control", 18}, {5, 256, "io.kelvora.system", 17}, {0, 256, "", 0},
    };
    for (const auto& row : rows)
    {
        char buffer[256];
        // Filled with a visible character, so a missing terminator shows up in the string
        // comparison.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(inu_usb_get_string_descriptor(handle, row.index, buffer, row.length), row.result)
            << int(row.index) << "/" << row.length;
        EXPECT_STREQ(buffer, row.text);
    }
    char buffer[16];
    // No string has index 60. The libusb error comes back as a negative result, distinct from the
    // 0 of an empty string.
    EXPECT_EQ(inu_usb_get_string_descriptor(handle, 60, buffer, sizeof buffer), LIBUSB_ERROR_PIPE);
    libusb_close(handle);
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    kvusb::unplugAll();
}

TEST(LibusbChipTransport, InitTwiceIsRefusedAndUnregisteredInterfacesGiveFour)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    const int contextsBefore = kvusb::contextCount();
    kvtest::LogCapture log;
    // Deinit without a preceding init is refused with 1, so this test needs the transport to be
    // down when it starts.
    EXPECT_EQ(inu_usb_libusbk_deinit(), 1);
    EXPECT_TRUE(log.contains("libusbk: Driver in a dirty state -- not deiniting"));
    ASSERT_EQ(inu_usb_libusbk_init(nullptr), 0);
    // The refused second init leaves the first one in force: the calls below still reach the
    // interface registry, and the deinit at the end succeeds.
    EXPECT_EQ(inu_usb_libusbk_init(nullptr), 1);
    EXPECT_TRUE(log.contains("libusbk: Driver in a dirty state -- not reinitializing"));
    std::uint8_t bytes[16] = {};
    std::uint32_t got = 0;
    // Nothing is plugged in, so no interface has been registered and read, write and close all
    // give 4.
    EXPECT_EQ(inu_usb_libusbk_read_bulk(2, bytes, sizeof bytes, &got), 4);
    EXPECT_TRUE(log.contains("Attempted to operate on unregistered interface 2"));
    EXPECT_EQ(inu_usb_libusbk_write_bulk(3, bytes, sizeof bytes, &got), 4);
    EXPECT_EQ(inu_usb_libusbk_close(1), 4);
    EXPECT_EQ(inu_usb_libusbk_deinit(), 0);
    EXPECT_LE(kvusb::contextCount(), contextsBefore);
}

TEST(LibusbChipTransport, SingleDeviceModeBootsAndBringsTheSensorUp)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    const int contextsBefore = kvusb::contextCount();
    // A run of this program before (a repeated one) saw these states already.
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        states.clear();
    }
    bv::driver::ContextScope context(std::make_shared<bv::driver::Context>());
    kvtest::LogCapture log;
    kvtest::SimulatedSensor sensor;
    const char* tmp = std::getenv("MARAVEL_TEST_TMP");
    const std::string directory =
        kvtest::SimulatedSensor::makeBootDirectory(std::string(tmp ? tmp : "/tmp") + "/sim_sensor_single");
    ASSERT_FALSE(directory.empty());
    sensor.plug();
    KCBootSource source;
    source.bootDirectory = directory.c_str();
    ASSERT_EQ(KelvoraCore_Init(onState, nullptr, &source), KCStatus_Success);
    // The monitor reports the unbooted sensor's interface, the boot runs, the sensor
    // re-enumerates with five interfaces and comes up on the monitor's thread.
    EXPECT_TRUE(eventually([] { return seen(KCDeviceState_Ready); }, 15s));
    EXPECT_TRUE(seen(KCDeviceState_Booting));
    EXPECT_TRUE(log.contains("Found all interfaces for unbooted device"));
    EXPECT_TRUE(log.contains("Found all interfaces for booted device"));
    EXPECT_TRUE(log.contains("Found (1-"));
    KCDeviceInfo info{};
    ASSERT_EQ(KelvoraCore_GetDeviceInfo(&info), KCStatus_Success);
    EXPECT_STREQ(info.serial, "SIM0001");
    // Depth frames over the chip's bulk interfaces of this transport.
    static std::atomic<int> depthFrames{0};
    static std::atomic<bool> codesMatch{true};
    static kvtest::SimulatedSensor* current = nullptr;
    current = &sensor;
    depthFrames = 0;
    codesMatch = true;
    KCFrameStreamingConfig config{};
    config.depthMode = 3;
    config.depthFormat = 3;
    config.depthFrameRate = 30.0f;
    config.depthCallback = [](const KCFrameData* frame, const KCCalibration*, void*) {
        const auto* codes = reinterpret_cast<const std::uint16_t*>(frame->data);
        // Compares the pixel at column 160 of row 120, index 120 * 320 + 160 = 38560. The width is
        // tested first, so a frame of another width is not indexed with this stride.
        if (frame->width != 320 || codes[120 * 320 + 160] != current->disparityCode(160, 120))
            codesMatch = false;
        // Raised after the comparison, so once five frames are counted their verdicts are already
        // in the flag.
        ++depthFrames;
    };
    ASSERT_EQ(KelvoraCore_StartStreamingFrames(&config), KCStatus_Success);
    EXPECT_TRUE(eventually([] { return depthFrames.load() >= 5; }));
    EXPECT_TRUE(codesMatch.load());
    EXPECT_EQ(KelvoraCore_StopStreamingFrames(), KCStatus_Success);
    EXPECT_EQ(KelvoraCore_Deinit(), KCStatus_Success);
    EXPECT_LE(kvusb::contextCount(), contextsBefore) << "the monitor outlived the driver";

    // Initialised again (in a fresh context: this one refuses reuse), the driver finds the
    // sensor, booted by now, and brings it up.
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Without this the Ready state from the first run would satisfy the wait below at once.
        states.clear();
    }
    bv::driver::ContextScope fresh(std::make_shared<bv::driver::Context>());
    ASSERT_EQ(KelvoraCore_Init(onState, nullptr, &source), KCStatus_Success);
    EXPECT_TRUE(eventually([] { return seen(KCDeviceState_Ready); }, 15s));
    // The count covers both runs of the driver, so 1 means that the second init used the sensor as
    // it was.
    EXPECT_EQ(sensor.bootedArrivals(), 1) << "booted only once";
    EXPECT_EQ(KelvoraCore_Deinit(), KCStatus_Success);
    EXPECT_LE(kvusb::contextCount(), contextsBefore);
}

TEST(LibusbChipTransport, StringDescriptorBytesFromTheDeviceAreCheckedBeforeUse)
{
    // "Ab" then U+00E9 and U+4E2D: two characters outside 7-bit ASCII.
    const std::vector<std::uint8_t> valid = {10, 3, 'A', 0, 'b', 0, 0xE9, 0, 0x2D, 0x4E};
    const struct
    {
        std::vector<std::uint8_t> raw;
        std::uint32_t length;
        const char* text;
    } rows[] = {
        {valid, 64, "Ab??"},
        {valid, 3, "Ab"},
        {{12, 3, 'A', 0}, 64, ""},        // claims more than it has
        {{4, 2, 'A', 0}, 64, ""},         // not a string descriptor
        {{1, 3}, 64, ""},                 // length below its own header
        {{5, 3, 'A', 0, 'b'}, 64, "A"},   // an odd last byte is no character
        {{}, 64, ""},
    };
    for (const auto& row : rows)
    {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        inu_usb_decode_string_descriptor(row.raw.data(), int(row.raw.size()), buffer, row.length);
        EXPECT_STREQ(buffer, row.text);
    }
    // Whatever the input, the returned count must match the terminated text, so no zero character
    // may end up inside it. A length byte of at most 255 allows 126 characters, so 300 bytes never
    // cut the text.
    kvtest::fuzzReader(valid, [](const ByteBuffer& bytes) {
        char buffer[300];
        const int n = inu_usb_decode_string_descriptor(bytes.data(), int(bytes.size()), buffer, sizeof buffer);
        EXPECT_GE(n, 0);
        EXPECT_EQ(std::strlen(buffer), std::size_t(n));
    });
}
