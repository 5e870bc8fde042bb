/*
 * Plays a USB depth camera to the driver: a boot ROM at first and, once booted, a firmware and a
 * chip behind five bulk interfaces. Transfers enter Backend, which routes them by endpoint to the
 * ROM, the firmware's control transport or the chip. Packets that reach the chip are reported to
 * onChipPacket, which turns streams on and off, and one producer thread sends the frames, IMU
 * samples and histograms of those that are on. m_mutex guards the state these threads share;
 * plugLocked and unplugLocked expect it held but release it for a while, so state can change
 * across them.
 */
#include "kvtest/SimulatedSensor.h"

#include "kvtest/CalibrationFixtures.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <utility>

namespace kvtest {

namespace {

constexpr std::uint16_t kVendor = 0x277A;
constexpr std::uint16_t kProductUnbooted = 1;
constexpr std::uint16_t kProductBooted = 2;
constexpr std::uint16_t kReleaseUnbooted = 0x8001;
constexpr std::uint16_t kReleaseBooted = 0x0001;
// USB interface numbers 0 to 4 carry the driver's channels 0, 4, 3, 1 and 2 (the device layer's
// slot order); each is named after its channel, so the libusb device layer and the transport that
// goes by interface names agree on what travels where.
constexpr int kChannelOfInterface[5] = {0, 4, 3, 1, 2};
constexpr const char* kInterfaceNames[5] = {"io.kelvora.control", "io.kelvora.system", "io.kelvora.visible",
                                            "io.kelvora.infrared", "io.kelvora.depth"};
// Services of the camera streams (infrared, depth, visible) and of the position sensors.
constexpr int kFirstCameraSid = 3;
constexpr int kImuSid = 9;
// A packet code has the service in its top byte and the command in the lower 24 bits: 0x09000007
// is command 7 of service 9, and 3 is command 3 of service 0.
constexpr std::uint32_t kManagerClose = 3;
constexpr std::uint32_t kImuConfigure = 0x09000007;
constexpr std::uint32_t kImuGetConfig = 0x09000001;
constexpr int kHistogramSid = 7;
constexpr std::uint32_t kHistogramStart = 0x07000001;
constexpr std::uint32_t kHistogramStop = 0x07000002;
constexpr std::uint32_t kHistogramData = 0x07000006;
constexpr int kHistogramChannel = 12;
constexpr std::uint32_t kImuStart = 0x09000002;
constexpr std::uint32_t kImuStop = 0x09000003;
// Slices of one wait inside a transfer, so an unplug is seen soon.
constexpr unsigned kWaitSliceMs = 20;

// A body too short to hold the word reads as 0 instead of running past its end.
std::uint32_t get32(const std::vector<std::uint8_t>& body, std::size_t offset)
{
    std::uint32_t v = 0;
    if (body.size() >= offset + 4)
        std::memcpy(&v, body.data() + offset, 4);
    return v;
}

// Grows the buffer with zeros as needed, so fields may be written with gaps: a 4-byte value at
// offset 28 of a 12-byte buffer makes it 32 bytes long, with 12 to 27 zero. The copy by memcpy
// needs no alignment.
template <typename T>
void put(std::vector<std::uint8_t>& m, std::size_t offset, T value)
{
    if (m.size() < offset + sizeof value)
        m.resize(offset + sizeof value, 0);
    std::memcpy(m.data() + offset, &value, sizeof value);
}

// The key must start the line and be followed directly by "=", so "T" does not match a line
// "Tx=1". The first match wins, and the fallback serves only when there is none; a value that is
// no number reads as 0.
double calibrationValue(const std::string& text, const std::string& key, double fallback)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return std::atof(line.c_str() + key.size() + 1);
    return fallback;
}

// The fixture with its rectified stereo intrinsics at the calibration size 1280 x 960 that the
// driver's frame conversion assumes (the fixture gives those of a 640 x 480 image).
std::string sensorCalibrationText()
{
    const std::pair<const char*, const char*> rectified[] = {
        {"fc_left", "843"},       {"fc_right", "843.5"},  {"cc_left_x", "640.5"}, {"cc_left_y", "481"},
        {"cc_right_x", "642"},    {"cc_right_y", "479"},  {"Nx", "1280"},         {"Ny", "960"}};
    std::istringstream in(kInfraredStereoCalibration);
    std::string text, line;
    while (std::getline(in, line))
    {
        // Only lines already present are rewritten. A key the fixture lacks is not added, and the
        // constructor's fallbacks then apply to those it reads.
        for (const auto& r : rectified)
            if (line.compare(0, std::strlen(r.first) + 1, std::string(r.first) + "=") == 0)
                line = std::string(r.first) + "=" + r.second;
        text += line + "\n";
    }
    return text;
}

// The infrared service's fragment header is packed in another order than the reader's metadata
// block: (offset in the unpacked header, size) in packed order; the block holds unpacked bytes
// 32-75, then 92-99, then 80-87.
constexpr std::pair<std::uint32_t, std::uint32_t> kVideoPackedFields[] = {
    {92, 2}, {94, 2}, {96, 2}, {98, 2}, {80, 2}, {82, 2}, {84, 2}, {86, 2}, {32, 2}, {34, 2},
    {36, 4}, {40, 4}, {44, 4}, {48, 4}, {60, 4}, {64, 4}, {68, 4}, {72, 4}, {52, 4}, {56, 4}};

// A stream's metadata block (as the host's reader gets it) in the packed order of its fragment
// header; depth and visible keep the order.
std::vector<std::uint8_t> packMetadata(int sid, std::vector<std::uint8_t> block)
{
    // Padding to 64 bytes keeps the copies below within the block, as sendFrame fills in no more
    // than 36.
    block.resize(64, 0);
    if (sid != 3)
        return block;
    std::vector<std::uint8_t> packed;
    for (const auto& [offset, size] : kVideoPackedFields)
    {
        // Maps a header offset to its place in the block: 32 to 0, 92 to 44 and 80 to 52. The
        // width, at block offset 0, is header offset 32, and eight 2-byte fields precede it, so it
        // lands at packed offset 16. The result has 60 bytes; the block's last four have no packed
        // field.
        const std::uint32_t at = offset < 76 ? offset - 32 : offset >= 92 ? 44 + offset - 92 : 52 + offset - 80;
        packed.insert(packed.end(), block.begin() + at, block.begin() + at + size);
    }
    return packed;
}

// Uses the steady clock, as the capture times in sendFrame do, so IMU and frame timestamps can be
// compared directly.
std::uint64_t deviceNanoseconds()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

// Describes the device to the simulated bus. The unbooted one shows the control interface alone,
// the booted one all five.
kvusb::DeviceModel model(bool booted, const std::string& serial)
{
    kvusb::DeviceModel m;
    m.vendor = kVendor;
    m.product = booted ? kProductBooted : kProductUnbooted;
    m.release = booted ? kReleaseBooted : kReleaseUnbooted;
    m.manufacturer = "Kelvora";
    m.productName = "Kelvora Core";
    m.serial = serial;
    const int count = booted ? 5 : 1;
    for (int i = 0; i < count; ++i)
    {
        kvusb::InterfaceModel interface;
        interface.number = std::uint8_t(i);
        // A booted sensor's bulk interfaces have their endpoints on alternate setting 1.
        interface.alternateSetting = booted && i != 0 ? 1 : 0;
        interface.name = kInterfaceNames[i];
        // Interface i gets IN endpoint 0x81 + i and OUT endpoint 0x01 + i; Backend::transfer
        // inverts this numbering, so the two must change together.
        interface.endpoints = {{std::uint8_t(0x81 + i), 512}, {std::uint8_t(0x01 + i), 512}};
        m.interfaces.push_back(interface);
    }
    return m;
}

} // namespace

// What libusb transfers reach: the ROM while unbooted, the firmware and the chip once booted.
struct SimulatedSensor::Backend : kvusb::DeviceBackend
{
    // Set only for an unbooted device, and its being non-null is what sends transfers to the ROM.
    // It points into the SimulatedSensor, which must outlive the transfers.
    SimulatedRom* rom = nullptr;
    std::shared_ptr<SimulatedFirmware> firmware;
    std::shared_ptr<SimulatedChip> chip;
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;
    // Transfers now running; unplugged() waits for it to reach 0.
    int inFlight = 0;
    std::mutex controlMutex; // the control channel's bytes not yet handed out
    std::deque<std::uint8_t> control;
    std::atomic<int> controlClaims{0};
    std::uint16_t deviceState = 2;

    int bulkTransfer(std::uint8_t endpoint, unsigned char* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gone)
                return LIBUSB_ERROR_NO_DEVICE;
            ++inFlight;
        }
        // A time-out of 0 means no limit in libusb; here it becomes 60 seconds. The mutex is not
        // held during the transfer, so other transfers and an unplug can proceed meanwhile.
        const int rc = transfer(endpoint, data, length, transferred, timeoutMs == 0 ? 60000u : timeoutMs);
        {
            std::lock_guard<std::mutex> lock(mutex);
            --inFlight;
        }
        cv.notify_all();
        return rc;
    }

    // A host that opens the control interface again (a new driver session on a running
    // sensor) hears the device state again, as after the boot.
    void claimed(int interfaceNumber) override
    {
        if (interfaceNumber != 0 || !firmware || deviceState == 0)
            return;
        // The first claim only counts, since plugLocked has already started the firmware with this
        // state. The second and later claims send it again.
        if (controlClaims++ > 0)
            firmware->sendDeviceState(bv::control::Processor::PRIMARY, static_cast<bv::control::State>(deviceState));
    }

    // Marks the device gone, closes the firmware and the chip so that transfers waiting in them
    // can end, then waits for the running ones. The wait gives up the mutex, which each transfer
    // needs to count itself out. New transfers are refused from here on.
    void unplugged() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        gone = true;
        cv.notify_all();
        if (firmware)
            firmware->unplug();
        if (chip)
            chip->disconnectUsb();
        cv.wait(lock, [&] { return inFlight == 0; });
    }

    // Waits the transfer's time-out (or until unplugged): a real device answers nothing.
    int idle(unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return gone; });
        return gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
    }

    int transfer(std::uint8_t endpoint, unsigned char* data, int length, int* transferred, unsigned timeoutMs)
    {
        // Endpoint 0x82 is interface 1, thus channel 4, inward; 0x03 is interface 2, thus channel
        // 3, outward. Endpoint number 0 gives -1 and is refused.
        const int interface = (endpoint & 0x7F) - 1;
        if (interface < 0 || interface > 4)
            return LIBUSB_ERROR_PIPE;
        const int channel = kChannelOfInterface[interface];
        const bool in = (endpoint & 0x80) != 0;
        const auto size = std::uint32_t(length);
        if (rom)
        {
            // The ROM answers on the control channel alone.
            if (channel != 0)
                return LIBUSB_ERROR_PIPE;
            if (!in)
            {
                const KCUsbBulkHooks hooks = rom->hooks();
                if (hooks.write(hooks.context, 0, data, size) != 0)
                    return LIBUSB_ERROR_IO;
                *transferred = length;
                return LIBUSB_SUCCESS;
            }
            std::uint32_t got = 0;
            const KCUsbBulkHooks hooks = rom->hooks();
            // A ROM read that fails is shown to the host as silence: the transfer lasts its full
            // time-out, or ends early at an unplug.
            if (hooks.read(hooks.context, 0, data, size, &got) != 0)
                return idle(timeoutMs);
            *transferred = int(got);
            return LIBUSB_SUCCESS;
        }
        if (channel == 0)
            return in ? readControl(data, size, transferred, timeoutMs) : writeControl(data, size, transferred);
        if (channel >= 2 && channel <= 4)
        {
            if (!in)
            {
                if (!chip->usbWrite(channel, data, size))
                    return LIBUSB_ERROR_NO_DEVICE;
                *transferred = length;
                return LIBUSB_SUCCESS;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;)
            {
                // Waits in slices and checks the deadline after each, so at least one read is
                // tried and a wait may overrun by up to a slice: a 50 ms time-out ends after about
                // 60 ms.
                const long got = chip->usbRead(channel, data, size, kWaitSliceMs);
                if (got < 0)
                    return LIBUSB_ERROR_NO_DEVICE;
                if (got > 0)
                {
                    *transferred = length;
                    return LIBUSB_SUCCESS;
                }
                if (std::chrono::steady_clock::now() >= deadline)
                    return LIBUSB_ERROR_TIMEOUT;
            }
        }
        if (channel == 1)
        {
            // Nothing is sent on this interface and writes to it are dropped. The chip's own
            // channel 1 is reached through the firmware's tunnel, set up in plugLocked.
            if (in)
                return idle(timeoutMs);
            *transferred = length;
            return LIBUSB_SUCCESS;
        }
        return LIBUSB_ERROR_PIPE;
    }

    int writeControl(const unsigned char* data, std::uint32_t length, int* transferred)
    {
        const KCControlTransport t = firmware->transport();
        if (t.write(t.context, data, length) != 0)
            return LIBUSB_ERROR_NO_DEVICE;
        *transferred = int(length);
        return LIBUSB_SUCCESS;
    }

    // All the bytes asked for, or none before the time-out: the control protocol reads exact
    // lengths.
    int readControl(unsigned char* data, std::uint32_t length, int* transferred, unsigned timeoutMs)
    {
        const KCControlTransport t = firmware->transport();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Held for the whole read, so two readers cannot split one message between them. A second
        // reader's deadline keeps running while it waits here.
        std::lock_guard<std::mutex> lock(controlMutex);
        std::vector<std::uint8_t> chunk(std::max<std::uint32_t>(length, 1));
        while (control.size() < length)
        {
            std::uint32_t got = 0;
            if (t.read(t.context, chunk.data(), std::uint32_t(length - control.size()), &got) != 0)
                return LIBUSB_ERROR_NO_DEVICE;
            control.insert(control.end(), chunk.begin(), chunk.begin() + got);
            // Bytes that came too late stay in the queue for the next call. If 24 are wanted and 4
            // arrive before the time-out, the next read of 24 asks the firmware for just 20. The
            // check follows the read, so even a short time-out tries once.
            if (control.size() < length && std::chrono::steady_clock::now() >= deadline)
                return LIBUSB_ERROR_TIMEOUT;
        }
        std::copy_n(control.begin(), length, data);
        control.erase(control.begin(), control.begin() + length);
        *transferred = int(length);
        return LIBUSB_SUCCESS;
    }
};

SimulatedSensor::SimulatedSensor() : SimulatedSensor(Options()) {}

SimulatedSensor::SimulatedSensor(Options options) : m_options(std::move(options))
{
    if (m_options.calibrationText.empty())
        m_options.calibrationText = sensorCalibrationText();
    const std::string& text = m_options.calibrationText;
    m_leftFocal = float(calibrationValue(text, "fc_left", 843.0));
    m_rightFocal = float(calibrationValue(text, "fc_right", 843.5));
    m_leftCx = float(calibrationValue(text, "cc_left_x", 640.5));
    m_rightCx = float(calibrationValue(text, "cc_right_x", 642.0));
    // The calibration gives the baseline in metres: 0.05 becomes 50 mm.
    m_baseline = float(calibrationValue(text, "T", 0.05) * 1000.0);
    m_rom.setProductionData(2, m_options.serial, "Kelvora Core"); // boot id 2: "nu3000-boot2.dtb"
    m_rom.onBooted([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The kernel starts after the jump was acknowledged: re-enumerate from another thread.
        m_reenumerate.emplace_back([this] {
            std::this_thread::sleep_for(m_options.reenumerationDelay);
            std::unique_lock<std::mutex> lock(m_mutex);
            // During the delay the device may have been unplugged, or replaced by a booted one;
            // then there is nothing left to swap.
            if (m_id == 0 || m_booted)
                return;
            unplugLocked(lock);
            plugLocked(true, lock);
        });
    });
    // Started last, because the thread reads the options and the state set up above from the
    // moment it runs.
    m_producer = std::thread([this] { producer(); });
}

SimulatedSensor::~SimulatedSensor()
{
    // Re-enumeration threads are joined before the unplug, or one could plug a booted device in
    // afterwards. They lock m_mutex themselves, so the list is swapped out and joined without it,
    // and the loop repeats until no new thread has been added.
    for (;;)
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_reenumerate);
        }
        if (threads.empty())
            break;
        for (std::thread& t : threads)
            t.join();
    }
    // Comes before the producer is stopped; a send still running holds its own reference to the
    // chip.
    unplug();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopProducer = true;
    }
    m_cv.notify_all();
    m_producer.join();
}

void SimulatedSensor::plug(bool booted)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_id != 0)
        return;
    plugLocked(booted, lock);
}

// Expects m_mutex held and no device plugged in, and returns with the mutex held again. A booted
// arrival gets a new firmware and chip, so nothing scripted on an earlier pair carries over.
void SimulatedSensor::plugLocked(bool booted, std::unique_lock<std::mutex>& lock)
{
    auto backend = std::make_shared<Backend>();
    if (booted)
    {
        auto firmware = std::make_shared<SimulatedFirmware>();
        auto chip = std::make_shared<SimulatedChip>();
        firmware->setIdentity(m_options.serial, m_options.model, "Kelvora", "EVT3");
        firmware->setCalibrationText(m_options.calibrationText);
        // The handler holds the chip weakly, so the firmware does not keep it alive. It returns no
        // packets itself; the chip's answers travel back through the tunnel thread below.
        std::weak_ptr<SimulatedChip> weakChip = chip;
        firmware->setTunnelHandler([weakChip](const std::vector<std::uint8_t>& packet) {
            if (auto c = weakChip.lock())
                c->usbWrite(1, packet.data(), packet.size());
            return std::vector<std::vector<std::uint8_t>>{};
        });
        // Set before the chip is connected and the firmware started, so that the host's first
        // packets are not missed.
        chip->setRequestListener(
            [this](const ChipPacket& packet, const ChipReply* answer) { onChipPacket(packet, answer); });
        chip->connectUsb();
        firmware->start(m_options.deviceState);
        backend->firmware = firmware;
        backend->chip = chip;
        backend->deviceState = m_options.deviceState;
        m_firmware = firmware;
        m_chip = chip;
        // The chip's answers on its control interface go back through the firmware's tunnel.
        m_tunnel = std::thread([firmware, chip] {
            // Runs until a read returns a negative value. A result of 0 only means that nothing
            // came within the 100 ms and the read is tried again. The thread holds both objects
            // itself, so they live at least as long as it does.
            for (;;)
            {
                std::uint8_t header[4];
                long got = chip->usbRead(1, header, 4, 100);
                if (got < 0)
                    return;
                if (got == 0)
                    continue;
                std::uint32_t word;
                std::memcpy(&word, header, 4);
                std::vector<std::uint8_t> bytes(header, header + 4);
                // The low 26 bits of the header word give the number of bytes after it: with 32
                // there, the whole packet is 36 bytes.
                bytes.resize(4 + (word & 0x3FFFFFF));
                do
                    got = chip->usbRead(1, bytes.data() + 4, bytes.size() - 4, 100);
                while (got == 0);
                if (got < 0)
                    return;
                firmware->sendInuControlRsp(bytes);
            }
        });
        ++m_bootedArrivals;
    }
    else
    {
        m_rom.powerCycle();
        backend->rom = &m_rom;
    }
    // While the mutex is released, m_booted is already set but m_id is still 0. booted() and
    // waitBooted() test both, so they report the device only once the bus has taken it.
    m_backend = backend;
    m_booted = booted;
    lock.unlock();
    const kvusb::DeviceId id = kvusb::plug(model(booted, m_options.serial), backend);
    lock.lock();
    m_id = id;
    m_cv.notify_all();
}

void SimulatedSensor::unplug()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_id != 0)
        unplugLocked(lock);
}

// Expects m_mutex held and a device plugged in. The device's state is moved out and cleared first,
// so other threads see it as gone at once. The mutex must then be released: kvusb::unplug waits
// for running transfers, and onChipPacket needs the mutex. Frame counts and IMU rates are kept
// across arrivals.
void SimulatedSensor::unplugLocked(std::unique_lock<std::mutex>& lock)
{
    const kvusb::DeviceId id = std::exchange(m_id, 0);
    std::thread tunnel = std::move(m_tunnel);
    auto chip = std::move(m_chip);
    auto firmware = std::move(m_firmware);
    m_backend.reset();
    m_booted = false;
    for (bool& s : m_streaming)
        s = false;
    m_imuOn = false;
    m_histogramOn = false;
    lock.unlock();
    kvusb::unplug(id); // ends every transfer (the backend closes the firmware and chip)
    // Joined only after the unplug, as the thread leaves its loop only on a negative read. Moving
    // it out also leaves m_tunnel empty; assigning over a joinable thread would terminate the
    // program.
    if (tunnel.joinable())
        tunnel.join();
    // The listener captures this, and a test may still hold the chip it got from chip(), so the
    // link is cut here.
    if (chip)
        chip->setRequestListener(nullptr);
    chip.reset();
    firmware.reset();
    lock.lock();
    m_cv.notify_all();
}

bool SimulatedSensor::plugged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id != 0;
}

bool SimulatedSensor::booted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id != 0 && m_booted;
}

bool SimulatedSensor::waitBooted(std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns at once if a booted device is already there, and false if none arrives within the
    // limit.
    return m_cv.wait_for(lock, limit, [&] { return m_id != 0 && m_booted; });
}

int SimulatedSensor::bootedArrivals() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootedArrivals;
}

kvusb::DeviceId SimulatedSensor::deviceId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id;
}

void SimulatedSensor::setFrameRates(double depth, double infrared, double visible)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored in service order (3 infrared, 4 depth, 5 visible), not in argument order. A rate of 0
    // or less pauses a stream, and the notify below lets the producer apply the change without
    // waiting out its pause.
    m_rates[0] = infrared;
    m_rates[1] = depth;
    m_rates[2] = visible;
    m_cv.notify_all();
}

std::uint64_t SimulatedSensor::framesSent(int sid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Services outside 3 to 5 count as 0 instead of indexing past the array.
    return sid >= 3 && sid <= 5 ? m_sent[sid - kFirstCameraSid] : 0;
}

std::uint64_t SimulatedSensor::imuSamplesSent(int sensor) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sensor == 0 || sensor == 1 ? m_imuSent[sensor] : 0;
}

std::uint32_t SimulatedSensor::imuRateWord(int sensor) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sensor == 0 || sensor == 1 ? m_imuRates[sensor] : 0;
}

std::chrono::steady_clock::time_point SimulatedSensor::lastFrameSent(int sid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sid >= 3 && sid <= 5 ? m_lastSent[sid - kFirstCameraSid] : std::chrono::steady_clock::time_point();
}

float SimulatedSensor::focalLengthPx() const
{
    return m_leftFocal;
}

float SimulatedSensor::baselineMm() const
{
    return m_baseline;
}

// The scene is a plane with a nearer box in the middle third of both axes, or a pyramid rising
// there from the plane to the box depth. In a 640 x 480 frame the box covers x from 213 to 425 and
// y from 160 to 319.
float SimulatedSensor::depthMm(int x, int y) const
{
    const int w = m_options.width, h = m_options.height;
    const bool box = x >= w / 3 && x < 2 * w / 3 && y >= h / 3 && y < 2 * h / 3;
    if (!box || !m_options.pyramid)
        return box ? m_options.boxDepthMm : m_options.planeDepthMm;
    // 0 at the middle third's border, 1 at its centre.
    const float u = std::abs(float(x) - 0.5f * float(w - 1)) / (float(w) / 6.0f);
    const float v = std::abs(float(y) - 0.5f * float(h - 1)) / (float(h) / 6.0f);
    // The larger of the two distances counts, which makes the base rectangular. At x = 266 in the
    // middle row of a 640 x 480 frame, u is 53.5 / 106.7, about 0.5, so the depth lies halfway
    // between plane and box.
    const float height = std::max(0.0f, 1.0f - std::max(u, v));
    return m_options.planeDepthMm - height * (m_options.planeDepthMm - m_options.boxDepthMm);
}

// Frame conversion scales the rectified intrinsics to the frame width w and depth creation scales
// the focal lengths back by 1280 / w, so depth = fL · B · fR / ((x − e) (fR − fL) + (d + o) fR),
// with o the principal points' offset and e the right principal point in frame pixels over that
// scale.
float SimulatedSensor::calibratedDepthMm(int x, float disparity) const
{
    const float fL = m_leftFocal, fR = m_rightFocal;
    const float offset = m_rightCx - m_leftCx;
    const float scale = float(m_options.width) / 1280.0f;
    const float e = (m_rightCx * scale + 0.25f) * scale;
    return fL * m_baseline * fR / ((float(x) - e) * (fR - fL) + (disparity + offset) * fR);
}

// The inverse of calibratedDepthMm at the scene's depth.
std::uint16_t SimulatedSensor::disparityCode(int x, int y) const
{
    const float fL = m_leftFocal, fR = m_rightFocal;
    const float scale = float(m_options.width) / 1280.0f;
    const float e = (m_rightCx * scale + 0.25f) * scale;
    // At x near e the middle term vanishes: with fL 843, a 50 mm baseline, a depth of 1000 mm and
    // principal points 1.5 apart, the disparity is 42.15 - 1.5 = 40.65.
    const float disparity =
        fL * m_baseline / depthMm(x, y) - (float(x) - e) * (fR - fL) / fR - (m_rightCx - m_leftCx);
    // Negative disparities become 0 before the conversion to unsigned, where they would wrap to
    // huge values. The 40.65 above gives 650 sixteenths.
    const auto sixteenths = std::uint32_t(std::lround(std::max(disparity, 0.0f) * 16.0f));
    // The upper 12 bits hold the sixteenths, capped at 0xFFE (255.875 pixels), so 0xFFF is never
    // produced; the low four bits are always 15. For 650 the code is 650 * 16 + 15 = 10415.
    return std::uint16_t(std::min<std::uint32_t>(sixteenths, 0xFFE) << 4 | 15u);
}

std::string SimulatedSensor::makeBootDirectory(const std::string& directory)
{
    // Deletes whatever the directory held before, then creates it afresh. An empty string is
    // returned when this or a later write fails.
    if (std::system(("rm -rf '" + directory + "' && mkdir -p '" + directory + "'").c_str()) != 0)
        return {};
    const struct
    {
        const char* file;
        std::size_t size;
        char fill;
    } files[] = {{"zImage", 700, 0x11}, {"nu3000-boot2.dtb", 300, 0x22}, {"nu3000.lz4", 1000, 0x33},
                 {"bootspl-nu3000b0.bin", 520, 0x44}};
    for (const auto& f : files)
    {
        std::ofstream out(directory + "/" + f.file, std::ios::binary);
        // Each file is filled with a byte value of its own and has its own size, so a receiver can
        // tell the images apart.
        const std::vector<char> bytes(f.size, f.fill);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out)
            return {};
    }
    return directory;
}

std::array<float, 3> SimulatedSensor::gyroscopeSample(std::uint64_t k)
{
    // Repeats every 1000 samples, which keeps the values small: k = 1250 gives a step of 0.25 and
    // the sample {0.25, 0.5, 0.75}.
    const float step = 0.001f * float(k % 1000);
    return {step, 2 * step, 3 * step};
}

std::uint8_t SimulatedSensor::pattern(std::uint64_t frameNumber, std::size_t index)
{
    // Each frame's pattern is the previous one moved on by a byte, so both a wrong frame and a
    // shifted pixel show: frame 300 at index 10 holds 310 - 256 = 54.
    return std::uint8_t((frameNumber + index) & 0xFF);
}

SimulatedRom& SimulatedSensor::rom()
{
    return m_rom;
}

std::shared_ptr<SimulatedFirmware> SimulatedSensor::firmware() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmware;
}

std::shared_ptr<SimulatedChip> SimulatedSensor::chip() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chip;
}

// Follows the host's commands to keep the stream switches up to date. It locks m_mutex, so code
// that holds the mutex must not wait for a call of it to finish.
void SimulatedSensor::onChipPacket(const ChipPacket& packet, const ChipReply* answer)
{
    if (packet.kind() != 0 || packet.origin() != 0)
        return;
    const std::uint32_t sid = packet.code >> 24;
    const std::uint32_t command = packet.code & 0xFFFFFF;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A camera stream counts as on only when the chip has answered with a status whose low 16 bits
    // are 0. The answer's second word is the stream id that sendFrame puts into each fragment
    // header.
    if (sid >= 3 && sid <= 5 && command == 1 && answer && (answer->status & 0xFFFF) == 0)
    {
        const int s = int(sid) - kFirstCameraSid;
        m_streamIds[s] = get32(answer->body, 4);
        m_streaming[s] = true;
    }
    else if (packet.code == kManagerClose)
    {
        // The first word names the service to close. For camera streams this is the only command
        // handled here that turns them off, whereas the IMU and the histogram have stop commands
        // too.
        const std::uint32_t closed = get32(packet.body, 0);
        if (closed >= 3 && closed <= 5)
            m_streaming[closed - kFirstCameraSid] = false;
        if (closed == kImuSid)
            m_imuOn = false;
        if (closed == kHistogramSid)
            m_histogramOn = false;
    }
    else if (packet.code == kImuConfigure)
    {
        const std::uint32_t sensor = get32(packet.body, 0);
        if (sensor < 2)
        {
            // The rate is in hundredths of a hertz, which producer() divides by 100: 20000 means
            // 200 samples a second. A rate of 0 keeps that sensor silent even when the IMU is on.
            m_imuRates[sensor] = get32(packet.body, 8);
            // The chip reports the accelerometer's range as its register code (2, 4, 8 or 16 g
            // as 3, 5, 8 or 12), the gyroscope's as configured.
            static constexpr std::uint16_t kAccelRangeCodes[4] = {3, 5, 8, 12};
            const std::uint32_t range = get32(packet.body, 4);
            m_imuRanges[sensor] = sensor == 0 ? (range < 4 ? kAccelRangeCodes[range] : 0xFF) : std::uint16_t(range);
            // The configuration read back: rate codes 0 (the first row of each sensor) and the
            // range codes.
            if (m_chip)
            {
                // Rebuilt at each configuration from both stored ranges, so after the second
                // sensor is set up the reply still holds the first one's.
                ChipReply reply;
                const std::uint16_t codes[4] = {0, 0, m_imuRanges[0], m_imuRanges[1]};
                reply.body.assign(reinterpret_cast<const std::uint8_t*>(codes),
                                  reinterpret_cast<const std::uint8_t*>(codes) + sizeof codes);
                m_chip->script(kImuGetConfig, reply);
            }
        }
    }
    else if (packet.code == kHistogramStart)
    {
        m_histogramOn = true;
    }
    else if (packet.code == kHistogramStop)
    {
        m_histogramOn = false;
    }
    else if (packet.code == kImuStart)
    {
        m_imuOn = true;
    }
    else if (packet.code == kImuStop)
    {
        m_imuOn = false;
    }
    // Wakes the producer, so a stream just turned on starts now instead of at the end of the
    // current pause.
    m_cv.notify_all();
}

// Paces six streams from one thread. due holds the time of each stream's next item and was tells
// whether it ran in the last round. The mutex is held except while sending and waiting.
void SimulatedSensor::producer()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point due[6];
    bool was[6] = {};
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopProducer)
    {
        const Clock::time_point now = Clock::now();
        // Looks again after 50 ms at the latest, even when no stream is on.
        Clock::time_point next = now + std::chrono::milliseconds(50);
        // Streams 0-2 the cameras, 3-4 the IMU sensors, 5 the histogram (at the depth rate).
        for (int k = 0; k < 6; ++k)
        {
            const bool on = k < 3 ? m_streaming[k] : k < 5 ? m_imuOn && m_imuRates[k - 3] > 0 : m_histogramOn;
            const double rate = k < 3 ? m_rates[k] : k < 5 ? m_imuRates[k - 3] / 100.0 : m_rates[1];
            if (!on || rate <= 0)
            {
                was[k] = false;
                continue;
            }
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
            // A short delay is made up, since due advances by one period per item and may stay in
            // the past for a few rounds. Beyond four periods, 133 ms at 30 frames a second, the
            // missed items are skipped instead of being sent in a burst.
            if (!was[k] || due[k] + 4 * period < now)
            {
                // (Re)started, or fallen far behind: start the pace from now, or keep in step
                // with a camera stream of the same rate, whose frames share the capture times.
                due[k] = now;
                // Only camera streams align with one another, and only at exactly equal rates.
                // Taking over a due time that has already moved on delays this stream's first
                // frame to the next shared capture time.
                for (int j = 0; j < 3 && k < 3; ++j)
                    if (j != k && was[j] && m_rates[j] == m_rates[k] && due[j] + 4 * period >= now)
                        due[k] = due[j];
            }
            was[k] = true;
            if (due[k] <= now)
            {
                const std::uint64_t number = k < 3 ? m_sent[k] : k < 5 ? m_imuSent[k - 3] : m_histogramsSent;
                // The send functions lock m_mutex themselves, so it must be free here. The number
                // read above stays right, because only this thread raises the counters.
                lock.unlock();
                if (k < 3)
                    sendFrame(k + kFirstCameraSid, number, due[k]);
                else if (k < 5)
                    sendImu(k - 3, number);
                else
                    sendHistogram(number);
                lock.lock();
                // Advances from the due time and not from the present, so sending delays do not
                // add up and capture times stay evenly spaced.
                due[k] += period;
            }
            next = std::min(next, due[k]);
        }
        m_cv.wait_until(lock, next);
    }
}

// The capture time is the scheduled one from producer(), so streams in step carry equal timestamps
// even though they are sent one after another.
void SimulatedSensor::sendFrame(int sid, std::uint64_t number, std::chrono::steady_clock::time_point captured)
{
    const int s = sid - kFirstCameraSid;
    std::shared_ptr<SimulatedChip> chip;
    std::uint32_t streamId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy keeps the chip alive if the device is unplugged during the send. Without a chip
        // the frame is dropped and not counted.
        chip = m_chip;
        streamId = m_streamIds[s];
    }
    if (!chip)
        return;
    const int w = m_options.width, h = m_options.height;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> metadata;
    put<std::uint16_t>(metadata, 0, std::uint16_t(w));
    put<std::uint16_t>(metadata, 2, std::uint16_t(h));
    if (sid == 4)
    {
        pixels.resize(std::size_t(w) * h * m_options.depthBytesPerPixel, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const std::uint16_t code = disparityCode(x, y);
                // With one byte per pixel just the first byte of the code in memory is stored;
                // with more than two, the others stay 0.
                std::memcpy(pixels.data() + (std::size_t(y) * w + x) * m_options.depthBytesPerPixel, &code,
                            std::min<std::size_t>(2, m_options.depthBytesPerPixel));
            }
    }
    else
    {
        pixels.resize(std::size_t(w) * h *
                      (sid == 3 ? m_options.infraredBytesPerPixel : m_options.visibleBytesPerPixel));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = pattern(number, i);
    }
    // Visible frames carry only the width and height. In the others, bytes 12 to 27 are left at 0
    // by put.
    if (sid != 5)
    {
        put<std::uint32_t>(metadata, 4, 12500);
        put<std::uint32_t>(metadata, 8, 25000);
        put<std::uint32_t>(metadata, 28, 3712);
        put<std::uint32_t>(metadata, 32, 4050);
    }
    SimulatedChip::Fragment header;
    header.streamId = streamId;
    // The header field has 16 bits, so frame 65536 is sent as 0 again while m_sent goes on
    // counting.
    header.field4 = std::uint16_t(number);
    header.field24 = std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch()).count());
    header.metadata = packMetadata(sid, metadata);
    chip->sendFrame(sid, header, pixels, 2);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_sent[s];
    m_lastSent[s] = std::chrono::steady_clock::now();
}

std::uint32_t SimulatedSensor::histogramBin(std::uint64_t number, int array, int bin)
{
    // The first array changes with the record number and the second does not: for record 5, bin 3
    // holds 8 in the first and 6 in the second.
    return array == 0 ? std::uint32_t(number + std::uint64_t(bin)) : std::uint32_t(2 * bin);
}

void SimulatedSensor::sendHistogram(std::uint64_t number)
{
    std::shared_ptr<SimulatedChip> chip;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        chip = m_chip;
    }
    if (!chip)
        return;
    // Packed: the record's words 1, 2 and 0, then the two bin arrays.
    std::vector<std::uint8_t> data;
    put<std::uint32_t>(data, 0, 1);
    put<std::uint32_t>(data, 4, 2);
    put<std::uint32_t>(data, 8, std::uint32_t(number));
    // Each array takes 256 * 4 = 1024 bytes after the 12 bytes of leading words, so bin 3 of the
    // second array is at 12 + 1024 + 12 = 1048 and the whole record has 2060 bytes.
    for (int array = 0; array < 2; ++array)
        for (int bin = 0; bin < 256; ++bin)
            put<std::uint32_t>(data, 12 + 1024 * std::size_t(array) + 4 * std::size_t(bin),
                               histogramBin(number, array, bin));
    chip->send(kHistogramChannel, 2, kHistogramData, 0, data);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_histogramsSent;
}

void SimulatedSensor::sendImu(int sensor, std::uint64_t number)
{
    std::shared_ptr<SimulatedChip> chip;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        chip = m_chip;
    }
    if (!chip)
        return;
    // The packet's values are 32-bit floats; the fourth stays 0.
    const std::array<float, 3> gyro = gyroscopeSample(number);
    // Sensor 0, the accelerometer, repeats one constant reading; sensor 1, the gyroscope, follows
    // the sample number, so a lost or doubled sample shows.
    const float* values = sensor == 0 ? kAcceleration : gyro.data();
    std::uint32_t words[4] = {0, 0, 0, 0};
    // Copies the bits of the floats; assigning them to the words would convert them to integers.
    std::memcpy(words, values, 3 * sizeof(float));
    // Stamped with the moment of sending, unlike camera frames, which carry their scheduled time.
    chip->sendPositionPacket(std::uint16_t(sensor), 0, deviceNanoseconds(), words);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_imuSent[sensor];
}

} // namespace kvtest
