/*
 * Plays the device end of a control link for tests: a background thread takes framed requests from
 * one byte queue, logs each, builds a reply from values the test has set and puts it on the queue
 * the host reads. Test threads change those values and read the log under m_mutex, while
 * m_sendMutex keeps outgoing frames whole when tests and the device thread send together. Replies
 * go out after m_mutex is released. The device thread runs from start() until unplug(), which
 * closes both queues and joins it.
 */
#include "kvtest/SimulatedFirmware.h"

#include "driver/OsLayer.h"

#include <capnp/serialize.h>

#include <chrono>
#include <cstring>
#include <random>

using namespace bv::control;

namespace kvtest {

namespace {

// The request's stream encoding (segment table and segments), as it came after the magic word.
std::vector<std::uint8_t> encode(capnp::MessageBuilder& message)
{
    // The flat array is made of 8-byte words, so the byte count is always a multiple of 8.
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Longest wait of one host read (the host's bulk reads time out and retry).
constexpr std::uint32_t kHostReadWaitMs = 50;
// Upper bound of the random answer delay of clock probes.
constexpr int kMaxProbeDelayUs = 2000;

// An idle interface is not an error: a wait that runs out returns 0 with *got set to 0, and the
// caller may try again. Only a closed and drained queue gives 1, and then *got is left untouched.
int hostRead(void* context, void* data, std::uint32_t length, std::uint32_t* got)
{
    auto* queue = static_cast<ByteQueue*>(context);
    const int n = queue->read(data, length, kHostReadWaitMs);
    if (n < 0)
        return 1;
    *got = static_cast<std::uint32_t>(n);
    return 0;
}

int hostWrite(void* context, const void* data, std::uint32_t length)
{
    return static_cast<ByteQueue*>(context)->write(data, length) ? 0 : 1;
}

int deviceRead(void* context, void* data, std::uint32_t length, std::uint32_t* got)
{
    return hostRead(context, data, length, got);
}

int deviceWrite(void* context, const void* data, std::uint32_t length)
{
    return hostWrite(context, data, length);
}

} // namespace

// Blocks until bytes arrive, the queue closes or the wait runs out, then hands over what is there
// without waiting for the full length. With 3 bytes queued and a length of 8 it returns 3; the
// caller has to read again for the rest.
int ByteQueue::read(void* data, std::uint32_t length, std::uint32_t waitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also tests m_closed, so close() ends a wait at once instead of letting it run
    // to its timeout.
    m_cv.wait_for(lock, std::chrono::milliseconds(waitMs),
                  [&] { return !m_bytes.empty() || m_closed; });
    // Emptiness is tested before closure, so bytes queued before close() are still delivered and
    // -1 comes only after the last of them.
    if (m_bytes.empty())
        return m_closed ? -1 : 0;
    const std::size_t n = std::min<std::size_t>(length, m_bytes.size());
    auto* out = static_cast<std::uint8_t*>(data);
    std::copy(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n), out);
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

// Appends all bytes or none: after close() nothing is queued and the caller gets false. The queue
// has no size limit, so a write never waits for the reader.
bool ByteQueue::write(const void* data, std::size_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return false;
        const auto* in = static_cast<const std::uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), in, in + length);
    }
    m_cv.notify_all();
    return true;
}

void ByteQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

SimulatedFirmware::SimulatedFirmware() = default;

SimulatedFirmware::~SimulatedFirmware()
{
    // The device thread uses this object's members, and destroying a std::thread that is still
    // joinable terminates the program, so it has to be joined before the members go away.
    unplug();
}

// The result holds a raw pointer to this object, which must outlive every use of it. Host reads
// drain m_toHost and host writes fill m_toDevice, the reverse of the device's view.
KCControlTransport SimulatedFirmware::transport()
{
    KCControlTransport t;
    t.context = this;
    t.read = [](void* context, void* data, std::uint32_t length, std::uint32_t* got) {
        return hostRead(&static_cast<SimulatedFirmware*>(context)->m_toHost, data, length, got);
    };
    t.write = [](void* context, const void* data, std::uint32_t length) {
        return static_cast<SimulatedFirmware*>(context)->m_toDevice.write(data, length) ? 0 : 1;
    };
    return t;
}

void SimulatedFirmware::start(std::uint16_t state)
{
    // Set before the thread exists; otherwise deviceLoop() could see false and end before its
    // first request.
    m_running = true;
    // m_thread must not be joinable here, since assigning over a running thread terminates the
    // program. A start after unplug() does not revive the link, because the queues stay closed.
    m_thread = std::thread([this] { deviceLoop(); });
    if (state != 0)
        sendDeviceState(Processor::PRIMARY, static_cast<State>(state));
}

// The order matters: the flag is cleared first so the loop does not go round again, closing the
// queues then wakes a read in progress, and only then can the join finish. A second call finds
// nothing to join. It must not run on the device thread, for example from a tunnel handler, as a
// thread cannot join itself.
void SimulatedFirmware::unplug()
{
    m_running = false;
    m_toHost.close();
    m_toDevice.close();
    if (m_thread.joinable())
        m_thread.join();
}

// All four strings change under one lock, and handle() holds the same lock while it fills in the
// device info, so a reply never mixes old and new identity.
void SimulatedFirmware::setIdentity(const std::string& serial, const std::string& model,
                                    const std::string& manufacturer, const std::string& hwName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serial = serial;
    m_model = model;
    m_manufacturer = manufacturer;
    m_hwName = hwName;
}

void SimulatedFirmware::setFirmwareVersion(std::uint16_t major, std::uint16_t minor,
                                           std::uint16_t revision, BuildType type,
                                           std::uint16_t build)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fw[0] = major;
    m_fw[1] = minor;
    m_fw[2] = revision;
    m_fwType = type;
    m_fwBuild = build;
}

void SimulatedFirmware::setCalibrationText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calibration = text;
}

// Replaces the whole list for this source; lists of other sources stay as they are.
void SimulatedFirmware::setSupportedFormats(StreamSource source,
                                            const std::vector<FrameFormat>& formats)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formats[static_cast<std::uint16_t>(source)] = formats;
}

void SimulatedFirmware::setClockOffsetNs(std::int64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockOffset = offset;
}

void SimulatedFirmware::setRandomDelays(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_randomDelays = enabled;
}

// The error stays in force for every later request of the kind. Setting Error::SUCCESS restores
// normal answers, because handle() treats that value as no error.
void SimulatedFirmware::setError(Which which, Error error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors[static_cast<std::uint16_t>(which)] = error;
}

// Silenced requests are still logged and counted, so a test can wait for one that gets no reply.
void SimulatedFirmware::setSilent(Which which, bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent[static_cast<std::uint16_t>(which)] = silent;
}

void SimulatedFirmware::setAnswerWithOwnId(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ownId = enabled;
}

void SimulatedFirmware::setClockProbeAnswerWrong(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongClock = enabled;
}

// The handler runs on the device thread with m_mutex released, so it may call the setters and
// counters of this object. An empty handler means packets are logged and dropped.
void SimulatedFirmware::setTunnelHandler(TunnelHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tunnel = std::move(handler);
}

// Used by the device thread for replies and by tests for unsolicited messages. The lock covers the
// whole framed write, so two messages cannot interleave in m_toHost.
void SimulatedFirmware::sendMessage(capnp::MessageBuilder& message)
{
    KCControlTransport t;
    t.context = &m_toHost;
    t.read = deviceRead;
    t.write = deviceWrite;
    std::lock_guard<std::mutex> lock(m_sendMutex);
    writeFramed(t, message);
}

// Shares the send lock with sendMessage(), so injected bytes land between frames and not inside
// one.
void SimulatedFirmware::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_toHost.write(bytes.data(), bytes.size());
}

void SimulatedFirmware::sendDeviceState(Processor processor, State state)
{
    capnp::MallocMessageBuilder message;
    auto rsp = message.initRoot<Response>();
    rsp.setId(0);
    rsp.setError(Error::SUCCESS);
    auto ds = rsp.getMsg().initDeviceState();
    ds.setProcessor(processor);
    ds.setState(state);
    sendMessage(message);
}

void SimulatedFirmware::sendNotification(Notification type, bool asserted)
{
    capnp::MallocMessageBuilder message;
    auto rsp = message.initRoot<Response>();
    rsp.setError(Error::SUCCESS);
    auto note = rsp.getMsg().initNotification();
    note.setType(type);
    note.setAsserted(asserted);
    sendMessage(message);
}

void SimulatedFirmware::sendInuControlRsp(const std::vector<std::uint8_t>& bytes)
{
    capnp::MallocMessageBuilder message;
    auto rsp = message.initRoot<Response>();
    rsp.setError(Error::SUCCESS);
    auto data = rsp.getMsg().initInuControlRsp();
    data.setTimestamp(0);
    data.setInuData(kj::arrayPtr(bytes.data(), bytes.size()));
    sendMessage(message);
}

// Pixel data is copied into the message, so the vectors need to live only for this call. Sizes are
// not compared with the pixel counts, which lets a test send frames whose region does not match
// their data.
void SimulatedFirmware::sendTwistData(const std::vector<std::uint8_t>& templatePixels,
                                      std::uint16_t tw, std::uint16_t th, std::uint16_t ty,
                                      const std::vector<std::uint8_t>& matchPixels,
                                      std::uint16_t mw, std::uint16_t mh, std::uint16_t my,
                                      float left, float right)
{
    capnp::MallocMessageBuilder message;
    auto rsp = message.initRoot<Response>();
    rsp.setError(Error::SUCCESS);
    auto twist = rsp.getMsg().initTwistCompData();
    auto t = twist.initTemplateFrame();
    t.setData(kj::arrayPtr(templatePixels.data(), templatePixels.size()));
    auto troi = t.initRoi();
    troi.setW(tw);
    troi.setH(th);
    troi.setY(ty);
    auto m = twist.initMatch();
    m.setData(kj::arrayPtr(matchPixels.data(), matchPixels.size()));
    auto mroi = m.initRoi();
    mroi.setW(mw);
    mroi.setH(mh);
    mroi.setY(my);
    twist.setLeftOffset(left);
    twist.setRightOffset(right);
    sendMessage(message);
}

// Counts requests as received, including those answered with an error or not at all.
int SimulatedFirmware::requestCount(Which which) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_requests.find(static_cast<std::uint16_t>(which));
    return it == m_requests.end() ? 0 : static_cast<int>(it->second.size());
}

int SimulatedFirmware::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& entry : m_requests)
        n += static_cast<int>(entry.second.size());
    return n;
}

std::vector<std::vector<std::uint8_t>> SimulatedFirmware::requests(Which which) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_requests.find(static_cast<std::uint16_t>(which));
    return it == m_requests.end() ? std::vector<std::vector<std::uint8_t>>() : it->second;
}

std::int64_t SimulatedFirmware::clockSetOffsetNs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clockSet;
}

// Returns false if the time runs out first. A request is logged before its reply is built, so true
// means it has arrived, not that the host can already read the answer.
bool SimulatedFirmware::waitForRequests(Which which, int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = m_requests.find(static_cast<std::uint16_t>(which));
        return it != m_requests.end() && static_cast<int>(it->second.size()) >= n;
    });
}

// Takes m_mutex itself. The mutex is not recursive, so a caller must not hold it.
std::int64_t SimulatedFirmware::deviceClockNs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::int64_t>(OS_LYRG_getTimeNsec()) + m_clockOffset;
}

// Body of the device thread: it finds the next message start, reads one message and handles it
// fully before looking for another, so replies keep the order of the requests. Any read result
// other than Ok ends the loop.
void SimulatedFirmware::deviceLoop()
{
    KCControlTransport t;
    t.context = &m_toDevice;
    t.read = deviceRead;
    t.write = deviceWrite;
    ReceivedMessage message;
    while (m_running)
    {
        if (findStartOfMsg(t, &m_running) != ReadResult::Ok)
            break;
        if (message.read(t, &m_running) != ReadResult::Ok)
            break;
        try
        {
            auto request = message.reader().getRoot<Request>();
            // The log stores a fresh encoding of the copied request, so its segment layout can
            // differ from the bytes the host sent. Compare logged requests by decoding them.
            capnp::MallocMessageBuilder copy;
            copy.setRoot(request);
            handle(request, encode(copy));
        }
        catch (const kj::Exception&)
        {
            break;
        }
    }
}

void SimulatedFirmware::answer(capnp::MessageBuilder& message)
{
    sendMessage(message);
}

// Runs on the device thread in fixed steps: log the request, wake waiting tests, then apply
// silence, the reboot case and error answers before building a normal reply.
void SimulatedFirmware::handle(Request::Reader request, const std::vector<std::uint8_t>& encoded)
{
    const auto msg = request.getMsg();
    const auto which = static_cast<std::uint16_t>(msg.which());
    Error error = Error::SUCCESS;
    bool silent = false;
    bool ownId = false;
    {
        // The fault settings are copied out under the lock, so the early exits below can run, and
        // send, without holding it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests[which].push_back(encoded);
        if (auto it = m_errors.find(which); it != m_errors.end())
            error = it->second;
        if (auto it = m_silent.find(which); it != m_silent.end())
            silent = it->second;
        ownId = m_ownId;
    }
    m_cv.notify_all();
    if (silent)
        return;
    // This test comes before the error answer, so a warm reboot stays unanswered even when an
    // error is set for this kind of request. Other modes get the default acknowledgement.
    if (msg.isSetMode() && msg.getSetMode().getMode() == DeviceMode::WARM_REBOOT)
        return; // the firmware restarts without answering

    capnp::MallocMessageBuilder message;
    auto rsp = message.initRoot<Response>();
    // A request with id 41 is normally answered with id 42; with m_ownId set the answer carries
    // 41.
    rsp.setId(ownId ? request.getId() : request.getId() + 1);
    rsp.setError(error);
    if (error != Error::SUCCESS)
    {
        answer(message);
        return;
    }
    auto out = rsp.getMsg();
    // Held while the reply is filled in, so a setter on a test thread cannot change values halfway
    // through. Cases that sleep or call outside code release it first.
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (msg.which())
    {
    case Request::Msg::GET_DEV_INFO: {
        auto info = out.initDevInfo();
        info.setSerial(m_serial);
        info.setModel(m_model);
        info.setManufacturer(m_manufacturer);
        info.setHwName(m_hwName);
        info.setName("Kelvora");
        info.setVariant(7);
        info.setColor(Color::SILVER);
        info.setHasBattery(true);
        info.setBirthday(20200202);
        auto v = info.initFwVer();
        v.setMajor(m_fw[0]);
        v.setMinor(m_fw[1]);
        v.setRevision(m_fw[2]);
        v.setType(m_fwType);
        v.setBuild(m_fwBuild);
        break;
    }
    case Request::Msg::CHECK_COMPATIBILITY: {
        auto versions = out.initCompatibleVersions();
        // The host's own driver version is echoed, so the reply agrees with whatever driver asks.
        versions.setVersionDriver(msg.getCheckCompatibility().getVersionDriver());
        auto v = versions.initVersionFW();
        v.setMajor(m_fw[0]);
        v.setMinor(m_fw[1]);
        v.setRevision(m_fw[2]);
        v.setType(m_fwType);
        v.setBuild(m_fwBuild);
        break;
    }
    case Request::Msg::GET_DEVICE_FEATURES: {
        auto f = out.initDeviceFeatures();
        f.setPowerSaving(m_features[0]);
        f.setAggregateInu(m_features[1]);
        f.setCapnpPacking(m_features[2]);
        f.setCapnpLZ4(m_features[3]);
        break;
    }
    case Request::Msg::SET_DEVICE_FEATURES: {
        // The flags are kept for later GET_DEVICE_FEATURES requests, and the reply repeats what
        // was asked for.
        const auto f = msg.getSetDeviceFeatures();
        m_features[0] = f.getPowerSaving();
        m_features[1] = f.getAggregateInu();
        m_features[2] = f.getCapnpPacking();
        m_features[3] = f.getCapnpLZ4();
        out.setDeviceFeatures(f);
        break;
    }
    case Request::Msg::CALIBRATE:
        // The text goes out as plain bytes without a terminating zero; with no text set the data
        // is empty.
        out.setDeviceCalibration(
            kj::arrayPtr(reinterpret_cast<const kj::byte*>(m_calibration.data()), m_calibration.size()));
        break;
    case Request::Msg::POWER_REPORT: {
        // Only some fields are known; the others stay unset.
        auto p = out.initPowerReport();
        p.setBattPercent(87.5f);
        p.initCore().setTemp(41.0f);
        p.initVbus().setMV(5012.0f);
        break;
    }
    case Request::Msg::SUPPORTED_FORMATS: {
        const auto source = static_cast<std::uint16_t>(msg.getSupportedFormats());
        auto sf = out.initSupportedFormats();
        sf.setSource(msg.getSupportedFormats());
        // A source without configured formats gets an empty entry here and is answered with an
        // empty list, not an error.
        const auto& formats = m_formats[source];
        auto list = sf.initFormats(static_cast<unsigned>(formats.size()));
        for (std::size_t i = 0; i < formats.size(); ++i)
            list.set(static_cast<unsigned>(i), formats[i]);
        break;
    }
    case Request::Msg::COMPONENT_SETTING: {
        const auto setting = msg.getComponentSetting();
        // The key includes the union member, so one component keeps a separate stored value for
        // each kind of setting.
        const auto key = std::make_pair(static_cast<std::uint16_t>(setting.getComponent()),
                                        static_cast<std::uint16_t>(setting.which()));
        if (setting.getWriteFlag())
        {
            // A deep copy is stored because the reader points into the request message, which the
            // device loop reuses for the next request.
            auto stored = std::make_shared<capnp::MallocMessageBuilder>();
            stored->setRoot(setting);
            m_settings[key] = stored;
            out.setComponentSetting(setting);
        }
        else if (auto it = m_settings.find(key); it != m_settings.end())
        {
            // The stored copy still has the write flag of the request that set it, so the flag is
            // cleared to make this a read answer.
            out.setComponentSetting(it->second->getRoot<ComponentSetting>().asReader());
            out.getComponentSetting().setWriteFlag(false);
        }
        else
        {
            // A setting never written is answered with the request's own content.
            out.setComponentSetting(setting);
        }
        break;
    }
    case Request::Msg::CLK_SYNC: {
        const auto clk = msg.getClkSync();
        if (clk.getSetClk())
        {
            // Joined into nanoseconds: 2 s and 500 ns give 2000000500. Probes do not use this
            // value; they depend only on m_clockOffset.
            m_clockSet = clk.getSec() * 1000000000ll + clk.getNano();
            out.setClkSync(clk);
            break;
        }
        if (m_wrongClock)
        {
            out.initAppData();
            break;
        }
        const bool delays = m_randomDelays;
        // Released because deviceClockNs() locks the same mutex, and so that tests are not blocked
        // during the sleeps.
        lock.unlock();
        // The device samples its clock in the middle of its random delay.
        int delayUs = 0;
        if (delays)
        {
            // The fixed seed belongs to the thread, so each simulated device draws the same series
            // of delays from its start.
            static thread_local std::mt19937 random(12345);
            delayUs = std::uniform_int_distribution<int>(0, kMaxProbeDelayUs)(random);
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs / 2));
        }
        const std::int64_t now = deviceClockNs();
        // The remainder keeps the sum exact for odd delays: 1501 us is split into 750 before the
        // sample and 751 after it.
        if (delays)
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs - delayUs / 2));
        // Taken again because the common exit below unlocks, and unlocking a lock that is not held
        // throws.
        lock.lock();
        auto answerClk = out.initClkSync();
        // A clock of 3000000250 ns is sent as 3 s and 250 ns.
        answerClk.setSec(now / 1000000000ll);
        answerClk.setNano(now % 1000000000ll);
        break;
    }
    case Request::Msg::INU_CONTROL_CMD: {
        const auto bytes = msg.getInuControlCmd().getInuData();
        const std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
        // Working on a copy lets setTunnelHandler() replace the handler while this call is still
        // running.
        const TunnelHandler handler = m_tunnel;
        lock.unlock();
        if (handler)
            for (const auto& reply : handler(packet))
                sendInuControlRsp(reply);
        return; // the tunnel is not acknowledged
    }
    default:
        // Acknowledged with a member the host does not act on.
        out.initAppData();
        break;
    }
    // Sending needs only m_sendMutex, so the settings are free again before the reply is written.
    lock.unlock();
    answer(message);
}

} // namespace kvtest
