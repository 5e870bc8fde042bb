// The device layer: sensor classification from descriptors, the bulk transfer loop, device
// objects over simulated streams and the libusb back end's life cycle.

#include "driver/chip/UsbBoot.h"
#include "driver/chip/UsbBulk.h"
#include "driver/device/DeviceDescriptor.h"
#include "driver/device/ChipUsbTransport.h"
#include "driver/device/Hotplug.h"
#include "driver/device/UsbCtrlComp.h"
#include "driver/chip/MemPool.h"
#include "driver/device/LibusbBulkStream.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedRom.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace KelvoraCore;

namespace {

// Descriptor records as libusb hands them out, built in the test.
struct Descriptors
{
    // The records are linked by raw pointers: config points into interfaces, those into
    // alternates, and those into the endpoint vectors. The vectors must therefore keep their size
    // once linked, and a copy of this object would still point into the source's vectors.
    libusb_device_descriptor device{};
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
    std::vector<libusb_interface_descriptor> alternates;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor config{};

    Descriptors(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                const std::vector<int>& interfaceNumbers, bool inOnlyOnLast = false)
    {
        device.idVendor = vendor;
        device.idProduct = product;
        device.bcdDevice = release;
        // The outer vectors get their final size before any address is taken, because growing them
        // later would move the elements.
        endpoints.resize(interfaceNumbers.size());
        alternates.resize(interfaceNumbers.size());
        interfaces.resize(interfaceNumbers.size());
        for (std::size_t i = 0; i < interfaceNumbers.size(); ++i)
        {
            // Endpoint addresses follow the interface number: interface 3 gets IN 0x84 and OUT
            // 0x04.
            const int n = interfaceNumbers[i];
            libusb_endpoint_descriptor in{};
            in.bEndpointAddress = static_cast<std::uint8_t>(0x81 + n);
            in.wMaxPacketSize = 512;
            libusb_endpoint_descriptor out{};
            out.bEndpointAddress = static_cast<std::uint8_t>(0x01 + n);
            out.wMaxPacketSize = 512;
            endpoints[i].push_back(in);
            // With inOnlyOnLast the last interface keeps its IN endpoint alone, which makes an
            // incomplete pair for the classifier to reject.
            if (!(inOnlyOnLast && i + 1 == interfaceNumbers.size()))
                endpoints[i].push_back(out);
        }
        // Linking waits for a second loop because push_back above may reallocate an endpoint
        // vector and leave an earlier data() pointer dangling.
        for (std::size_t i = 0; i < interfaceNumbers.size(); ++i)
        {
            alternates[i].bInterfaceNumber = static_cast<std::uint8_t>(interfaceNumbers[i]);
            alternates[i].bNumEndpoints = static_cast<std::uint8_t>(endpoints[i].size());
            alternates[i].endpoint = endpoints[i].data();
            interfaces[i].altsetting = &alternates[i];
            interfaces[i].num_altsetting = 1;
        }
        config.bNumInterfaces = static_cast<std::uint8_t>(interfaces.size());
        config.interface = interfaces.data();
    }
};

// A libusb bulk transfer replaced by a script of (result, chunk size) steps.
struct ScriptedTransfer
{
    std::deque<std::pair<int, int>> steps;
    // Counts calls that find the script empty as well, so a test can prove that a read was served
    // without touching the device.
    int calls = 0;
    BulkTransferFunction function()
    {
        // The function keeps a pointer to this script, so the script must outlive the stream that
        // uses it.
        return [this](unsigned char, unsigned char* data, int length, int* got, unsigned) {
            ++calls;
            // An exhausted script behaves like a silent device: a time-out with no data.
            if (steps.empty())
            {
                *got = 0;
                // The cast is needed because a lambda with a deduced return type must return the
                // same type everywhere, and the other return is an int.
                return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
            }
            const auto [result, size] = steps.front();
            steps.pop_front();
            *got = std::min(size, length);
            // The fill value is the number of the call, which tells the chunks of one read apart.
            for (int i = 0; i < *got; ++i)
                data[i] = static_cast<unsigned char>(calls);
            return result;
        };
    }
};

// A bulk stream that counts its transfers.
struct FakeStream : BulkStream
{
    int reads = 0, writes = 0;
    bool cancelled = false;
    int read(void*, std::uint32_t length, std::uint32_t* transferred) override
    {
        ++reads;
        *transferred = length;
        return cancelled ? 1 : 0;
    }
    int write(const void*, std::uint32_t length, std::uint32_t* transferred) override
    {
        ++writes;
        *transferred = length;
        return cancelled ? 1 : 0;
    }
    // Returns the previous state: false for the first cancel, true for later ones.
    bool cancel() override { return std::exchange(cancelled, true); }
};

// Boot status callbacks append here in order of arrival. The list outlives each test, so tests
// that compare it clear it first.
std::mutex statusMutex;
std::vector<std::uint32_t> statuses;
int onBootStatus(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    statuses.push_back(status);
    return 0;
}

} // namespace

// Runs the classifier on built descriptors and compares the sensor flag, the boot flag and the set
// of usable slots, then checks the full interface and endpoint mapping of a booted sensor.
TEST(UsbDeviceClassification, DescriptorsDecideSensorBootAndSlots)
{
    const struct
    {
        const char* name;
        Descriptors descriptors;
        bool sensor;
        bool booted;
        // These are slot numbers, not interface numbers: interfaces 0, 1, 3 and 4 of a booted
        // sensor fill slots 0, 4, 1 and 2. In the last row interface 1 lacks its OUT endpoint, so
        // slot 4 stays absent.
        std::vector<int> presentSlots;
    } cases[] = {
        {"other product of the legacy vendor", Descriptors(0x2959, 0x3002, 0, {0, 1, 2, 3, 4}), false, false, {}},
        {"legacy sensor, booted", Descriptors(0x2959, 0x3001, 0x0100, {0, 1, 2, 3, 4}), true, true, {0, 1, 2, 3, 4}},
        {"unbooted sensor", Descriptors(0x277A, 1, 0x8100, {0}), true, false, {0}},
        {"unbooted sensor ignores other interfaces", Descriptors(0x277A, 1, 0x8000, {0, 1}), true, false, {0}},
        {"booted sensor without interface 2", Descriptors(0x277A, 2, 0x0001, {0, 1, 3, 4}), true, true, {0, 4, 1, 2}},
        {"interface without an OUT endpoint", Descriptors(0x277A, 2, 0, {0, 1}, true), true, true, {0}},
    };
    for (const auto& c : cases)
    {
        const auto d = processDeviceDescriptor(c.descriptors.device, &c.descriptors.config);
        EXPECT_EQ(bool(d.isSensor), c.sensor) << c.name;
        // For a device that is not a sensor, the remaining results are not compared.
        if (!c.sensor)
            continue;
        EXPECT_EQ(bool(d.booted), c.booted) << c.name;
        std::vector<int> present;
        for (int slot : {0, 4, 3, 1, 2})
            if (d.slots[slot].present)
                present.push_back(slot);
        // Both lists are sorted before the comparison, so the order of slots in the table and in
        // the loop above does not matter. The copy is needed because the case is const.
        std::vector<int> expected = c.presentSlots;
        std::vector<int> sortedPresent = present;
        std::sort(expected.begin(), expected.end());
        std::sort(sortedPresent.begin(), sortedPresent.end());
        EXPECT_EQ(sortedPresent, expected) << c.name;
    }
    // Interface-to-slot map of a booted sensor: slots 0 to 4 hold interfaces 0, 3, 4, 2, 1.
    const Descriptors booted(0x277A, 2, 0, {0, 1, 2, 3, 4});
    const auto d = processDeviceDescriptor(booted.device, &booted.config);
    // The index is the slot and the value its interface. Slot 1 holds interface 3, so its
    // endpoints must be 0x84 and 0x04.
    const int interfaceOfSlot[5] = {0, 3, 4, 2, 1};
    for (int slot = 0; slot < 5; ++slot)
    {
        EXPECT_EQ(d.slots[slot].interfaceNumber, interfaceOfSlot[slot]);
        EXPECT_EQ(d.slots[slot].inEndpoint, 0x81 + interfaceOfSlot[slot]);
        EXPECT_EQ(d.slots[slot].outEndpoint, 0x01 + interfaceOfSlot[slot]);
    }
}

// Plays scripted chunks into a stream and checks both the result and the byte count, then covers
// leftover data, cancelling and the constructor's endpoint checks.
TEST(UsbBulkTransfer, ChunksEndTheTransferAsTheDeviceSignals)
{
    const struct
    {
        const char* name;
        // A short chunk can end a read without being counted: 16, 16 and 8 for 64 asked give 32,
        // and a lone 4 gives 0. When exactly 4 are asked, the same chunk counts.
        std::vector<std::pair<int, int>> steps;
        std::uint32_t asked;
        bool buffered;
        bool firstData;
        // Checked for failed reads too: the pipe error row expects the 16 bytes that came before
        // the error together with result 1.
        std::uint32_t transferred;
        int result;
    } cases[] = {
        {"64 asked in 16, 16, 8", {{0, 16}, {0, 16}, {0, 8}}, 64, false, false, 32, 0},
        {"a lone 4-byte chunk", {{0, 4}}, 64, false, false, 0, 0},
        {"4 bytes asked", {{0, 4}}, 4, false, false, 4, 0},
        {"whole in one", {{0, 64}}, 64, false, false, 64, 0},
        {"a time-out after data continues", {{0, 16}, {LIBUSB_ERROR_TIMEOUT, 0}, {0, 48}}, 64, false, false, 64, 0},
        {"a time-out with nothing read returns empty", {{LIBUSB_ERROR_TIMEOUT, 0}, {0, 64}}, 64, false, false, 0, 0},
        {"first-data reads wait through time-outs", {{LIBUSB_ERROR_TIMEOUT, 0}, {0, 512}}, 1000, true, true, 512, 0},
        {"first data returns early", {{0, 512}}, 1000, true, true, 512, 0},
        {"buffered reads serve from the packet", {{0, 512}}, 100, true, false, 100, 0},
        {"pipe error", {{0, 16}, {LIBUSB_ERROR_PIPE, 0}}, 64, false, false, 16, 1},
        {"no device", {{LIBUSB_ERROR_NO_DEVICE, 0}}, 64, false, false, 0, 1},
        {"I/O error", {{LIBUSB_ERROR_IO, 0}}, 64, false, false, 0, 1},
        {"overflow", {{LIBUSB_ERROR_OVERFLOW, 0}}, 64, false, false, 0, 2},
    };
    for (const auto& c : cases)
    {
        ScriptedTransfer script;
        script.steps.assign(c.steps.begin(), c.steps.end());
        // The null handle works because the scripted function stands in for the libusb transfer.
        // The stream reads from 0x81, writes to 0x01 and uses 512-byte packets.
        LibusbBulkStream stream(nullptr, 0, 0x81, 0x01, 512, c.buffered, c.firstData, script.function());
        std::vector<std::uint8_t> buffer(c.asked);
        std::uint32_t transferred = 0;
        EXPECT_EQ(stream.read(buffer.data(), c.asked, &transferred), c.result) << c.name;
        EXPECT_EQ(transferred, c.transferred) << c.name;
    }

    // Buffered reads keep the rest of a packet for the next read.
    ScriptedTransfer script;
    // One 512-byte packet covers both reads, 300 and then 200 bytes, with 12 left over. The call
    // count must therefore stay at 1.
    script.steps = {{0, 512}};
    LibusbBulkStream stream(nullptr, 0, 0x81, 0x01, 512, true, false, script.function());
    std::uint8_t buffer[300];
    std::uint32_t transferred = 0;
    ASSERT_EQ(stream.read(buffer, 300, &transferred), 0);
    ASSERT_EQ(stream.read(buffer, 200, &transferred), 0);
    EXPECT_EQ(transferred, 200u);
    EXPECT_EQ(script.calls, 1);

    // A cancelled stream ends every transfer with 1 without touching the device.
    EXPECT_FALSE(stream.cancel());
    EXPECT_TRUE(stream.cancel());
    EXPECT_EQ(stream.write(buffer, 10, &transferred), 1);
    EXPECT_EQ(script.calls, 1);

    // Bit 7 of an endpoint address marks IN. The constructor must throw for 0x01 given as the IN
    // endpoint and, below, for 0x82 given as the OUT endpoint.
    EXPECT_THROW(LibusbBulkStream(nullptr, 0, 0x01, 0x02, 64, false, false, script.function()),
                 std::runtime_error);
    EXPECT_THROW(LibusbBulkStream(nullptr, 0, 0x81, 0x82, 64, false, false, script.function()),
                 std::runtime_error);
}

// Follows a device from its boot start to its close: one arrival status, traffic sent to the
// stream of the matching channel, then one removal status.
TEST(UsbDeviceObject, HooksCarryTrafficAndReportArrivalAndRemoval)
{
    kvtest::LogCapture log;
    auto control = std::make_shared<FakeStream>();
    auto depth = std::make_shared<FakeStream>();
    DeviceDescription description;
    description.status = DeviceStatus_Usable;
    description.booted = true;
    // The index is the channel number used by the bulk calls below. Channel 1 is left without a
    // stream on purpose, for the failing read.
    description.streams[0] = control;
    description.streams[2] = depth;
    Device device(description);
    statuses.clear();
    {
        // The inu_usb calls take no device argument; this scope makes them act on this one.
        DeviceContextScope scope(device);
        ASSERT_EQ(inu_usb_boot_init(nullptr, onBootStatus, -1), 0); // injects the arrival
        std::int32_t bootId = -1;
        EXPECT_EQ(inu_usb_init(&bootId), 0); // but only once
        EXPECT_EQ(statuses, (std::vector<std::uint32_t>{1}));

        std::uint8_t bytes[8] = {};
        std::uint32_t got = 0;
        EXPECT_EQ(inu_usb_read_bulk(2, bytes, 8, &got), 0);
        EXPECT_EQ(inu_usb_write_bulk(0, bytes, 8), 0);
        EXPECT_EQ(inu_usb_read_bulk(1, bytes, 8, &got), kUsbTransportFailed); // no stream on channel 1
        KCDeviceUsbHooks* hooks = inu_usb_device_hooks();
        ASSERT_NE(hooks, nullptr);
        // Calling the hook directly with channel 5 shows its own result, 2, before the transport
        // switch can translate it.
        EXPECT_EQ(hooks->read(hooks->context, 5, bytes, 8, &got), 2);
        // Still one read: the requests for channels 1 and 5 reached no stream.
        EXPECT_EQ(depth->reads, 1);
        EXPECT_EQ(control->writes, 1);
    }
    EXPECT_FALSE(device.closed());
    device.close();
    EXPECT_TRUE(device.closed());
    EXPECT_TRUE(control->cancelled);
    EXPECT_TRUE(depth->cancelled);
    // Closing adds status 4 after the arrival's 1, although the context scope has already ended.
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{1, 4}));
    device.close(); // a second close does nothing
    EXPECT_EQ(statuses.size(), 2u);

    // A device never started closes without a removal report.
    Device unused(description);
    unused.close();
    EXPECT_EQ(statuses.size(), 2u);
}

TEST(UsbHotplugBackend, StartsAndStopsWithoutASensorInBothModes)
{
    kvtest::LogCapture log;
    for (const bool polling : {false, true})
    {
        // Declared before the backend so that it is destroyed after it, also when the skip below
        // leaves the loop early.
        Events::SyncPoint syncPoint;
        std::unique_ptr<LibusbBackend> backend;
        try
        {
            backend = std::make_unique<LibusbBackend>(syncPoint, polling);
        }
        catch (const std::runtime_error& e)
        {
            // The skip returns from the whole test, so the constructor checks after the loop do
            // not run either.
            GTEST_SKIP() << "no USB on this host: " << e.what();
        }
        // Checked in one direction: when polling was not asked for, the test makes no demand on
        // the mode chosen.
        if (polling)
        {
            EXPECT_TRUE(backend->polling());
        }
        EXPECT_TRUE(backend->running());
        // The list may be empty, so this passes with or without a sensor attached.
        for (const auto& device : backend->deviceList())
            EXPECT_NE(device.status(), -1);
        backend.reset(); // joins the event thread
    }
    // First arguments 1 and 7 must be refused by the constructor with an exception.
    EXPECT_THROW(Hotplug(1, Events::SyncPoint()), std::runtime_error);
    EXPECT_THROW(Hotplug(7, Events::SyncPoint()), std::runtime_error);
}

namespace {

// A stream whose reads arrive in 8-byte pieces and whose writes are recorded by size.
struct PieceStream : BulkStream
{
    std::vector<std::uint32_t> writeSizes;
    bool gone = false;
    int read(void* buffer, std::uint32_t length, std::uint32_t* transferred) override
    {
        // A gone stream fails before it touches the buffer or the count.
        if (gone)
            return 1;
        *transferred = std::min<std::uint32_t>(length, 8);
        std::memset(buffer, 0x42, *transferred);
        return 0;
    }
    int write(const void*, std::uint32_t length, std::uint32_t* transferred) override
    {
        // Sizes are recorded even when the stream is gone, since the result is decided afterwards.
        writeSizes.push_back(length);
        *transferred = length;
        return gone ? 1 : 0;
    }
    bool cancel() override { return std::exchange(gone, true); }
};

} // namespace

// Drives the binder's operations table against a device whose one stream is channel 2, covering
// joined reads, the split of a large chain buffer and the status codes after a close.
TEST(UsbInterfaceBinder, BulkInterfacesGoThroughTheDeviceStreams)
{
    kvtest::LogCapture log;
    auto depth = std::make_shared<PieceStream>();
    DeviceDescription description;
    description.status = DeviceStatus_Usable;
    description.booted = true;
    description.streams[2] = depth;
    Device device(description);
    // Must stay in force for the whole test: open looks up its records in the current context, and
    // the bulk calls find the device through it.
    DeviceContextScope scope(device);

    CONN_LYRG_interfaceOpsT ops;
    const auto binder = USB_CTRL_COMP_binder();
    binder.bind(&ops, binder.context);
    void* handle = nullptr;
    ASSERT_EQ(ops.open(binder.context, 2, &handle), 0x01260000u);
    std::uint32_t caps = 0;
    ops.caps(handle, &caps);
    EXPECT_EQ(caps, 23u);

    std::uint8_t sixteen[16] = {};
    std::uint32_t count = 0;
    // The stream gives 8 bytes at a time, so this succeeds only if the binder joins two reads. The
    // last byte proves that the second piece landed behind the first.
    ASSERT_EQ(ops.read(handle, sixteen, 16, &count), 0x01260000u);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(sixteen[15], 0x42);
    EXPECT_EQ(ops.read(handle, nullptr, 16, &count), 0x01260012u);

    // A chain whose first buffer is over 128 KiB: 64 bytes, the rest, then the next buffer.
    std::vector<std::uint8_t> first(131073), second(100);
    // The tail is built first because the head stores its address as the next buffer.
    MEM_POOLG_bufDescT tail{second.data(), 100, 0, nullptr, 100, 1, nullptr};
    MEM_POOLG_bufDescT head{first.data(), 131073, 0, nullptr, 131073, 1, &tail};
    ASSERT_EQ(ops.writeChain(handle, &head, &count), 0x01260000u);
    EXPECT_EQ(depth->writeSizes, (std::vector<std::uint32_t>{64, 131009, 100}));
    // The total covers the three writes: 64 + 131009 + 100 = 131173.
    EXPECT_EQ(count, 131173u);
    EXPECT_EQ(ops.writeChain(handle, nullptr, &count), 0x01260007u);

    // With the device layer's transport, closing does nothing; a gone device reads as disconnected.
    EXPECT_EQ(ops.close(handle), 0x01260000u);
    depth->cancel();
    EXPECT_EQ(inu_usb_read_bulk(2, sixteen, 16, &count), kUsbNoDevice);
    // The close above cleared the connected flag, so this ends before any transfer. The direct
    // bulk call before it shows what the cancelled stream itself reports.
    EXPECT_EQ(ops.read(handle, sixteen, 16, &count), 0x011D000Bu);
    // A bulk write does not test the flag; this code comes from the stream's failure, reported as
    // no device.
    EXPECT_EQ(ops.write(handle, sixteen, 16, &count), 0x0106000Eu);
}

// Feeds hot-plug events to the chip transport and watches the boot statuses: an unbooted device is
// complete with one interface, a booted one with five, and events of another device or an unknown
// interface must not count.
TEST(UsbChipTransport, DevicesAreAnnouncedOnceCompleteAndOthersSkipped)
{
    kvtest::LogCapture log;
    kvtest::SimulatedRom rom; // an unbooted chip answering its boot mode
    inu_usb_set_bulk_hooks(rom.hooks());
    statuses.clear();
    ASSERT_EQ(inu_usb_boot_init(nullptr, onBootStatus, -1), 0);
    // The position in this list is the interface number the transport is expected to derive from
    // the name.
    const char* names[] = {"io.kelvora.control", "io.kelvora.infrared", "io.kelvora.depth",
                           "io.kelvora.visible", "io.kelvora.system"};
    {
        ChipUsbTransport transport;
        // Unbooted: complete after its one interface (no boot files: not bootable, status 3).
        transport.onHotPlug({names[0], "A", "g0", false}, true);
        EXPECT_EQ(statuses, (std::vector<std::uint32_t>{3}));
        transport.onHotPlug({names[0], "A", "g0", false}, false);
        EXPECT_EQ(statuses, (std::vector<std::uint32_t>{3, 4}));
        EXPECT_EQ(transport.interfaceCount(), 0u);
    }
    statuses.clear();
    {
        // Declared before the transport, whose prepare callback writes to it by reference.
        std::vector<int> prepared;
        ChipUsbTransport transport({}, [&](int number, bool) {
            prepared.push_back(number);
            return true;
        });
        // Four of the five interfaces arrive here, so no status may be reported yet.
        for (int i = 0; i < 4; ++i)
            transport.onHotPlug({names[i], "B", "g", true}, true);
        transport.onHotPlug({names[4], "C", "g", true}, true); // another device meanwhile
        transport.onHotPlug({"io.kelvora.unknown", "B", "g", true}, true);
        EXPECT_TRUE(statuses.empty());
        transport.onHotPlug({names[4], "B", "g", true}, true);
        EXPECT_EQ(statuses, (std::vector<std::uint32_t>{1})); // booted: after the fifth
        // The order is that of arrival. Neither the interface of device C nor the unknown one was
        // handed to the prepare callback.
        EXPECT_EQ(prepared, (std::vector<int>{0, 1, 2, 3, 4}));
        // A repeated insert of a known interface is expected to log a warning.
        transport.onHotPlug({names[4], "B", "g", true}, true);
        EXPECT_TRUE(log.contains("WARNING: OnHotPlug insert called AND usbDevice already exists"));
        EXPECT_TRUE(log.contains("Skip (g)interface: C"));
        EXPECT_TRUE(log.contains("Unknown interface: io.kelvora.unknown"));
    }
    statuses.clear();
    // With a serial given, the transport ignores device E completely and takes up device D.
    ChipUsbTransport only("D");
    only.onHotPlug({names[0], "E", "g", false}, true);
    EXPECT_EQ(only.interfaceCount(), 0u);
    only.onHotPlug({names[0], "D", "g", false}, true);
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{3}));
    // Interface names have a second spelling with its own numbering: INU_control is 4, while
    // io.kelvora.control was prepared as 0 above.
    EXPECT_EQ(ChipUsbTransport::interfaceNumber("INU_control"), 4);
}
