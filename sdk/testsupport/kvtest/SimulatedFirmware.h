#pragma once

// A simulated sensor firmware on the far side of the control interface. It answers each request
// of the control protocol with the request's id + 1: identity and firmware version set by the
// test, a calibration text, a power report with unset fields, format lists, stored streaming
// configuration and component settings, clock probes against the host's monotonic clock plus an
// offset (with random 0-2 ms delays), and the chip-control tunnel through a handler. A warm
// reboot is never answered. Tests inject unsolicited messages and faults: stray bytes, error
// answers, answers with the request's own id, silence, raw byte streams.

#include "driver/control/ControlProtocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// One direction of the control interface: bytes with timed, possibly partial reads.
class ByteQueue
{
public:
    // Up to `length` bytes, waiting at most `waitMs` for the first; -1 once closed and drained.
    int read(void* data, std::uint32_t length, std::uint32_t waitMs);
    bool write(const void* data, std::size_t length);
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::uint8_t> m_bytes;
    bool m_closed = false;
};

class SimulatedFirmware
{
public:
    using Which = bv::control::Request::Msg::Which;
    // Chip-control packet in, chip answers out (each becomes one inuControlRsp).
    using TunnelHandler = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)>;

    SimulatedFirmware();
    ~SimulatedFirmware();
    SimulatedFirmware(const SimulatedFirmware&) = delete;
    SimulatedFirmware& operator=(const SimulatedFirmware&) = delete;

    // The host's side of the control interface.
    KCControlTransport transport();

    // Starts answering; announces `state` from the primary processor first unless it is 0.
    void start(std::uint16_t state = 2);
    // Ends the device: further host reads and writes fail (as on unplug).
    void unplug();

    // ---- What the device answers ----
    void setIdentity(const std::string& serial, const std::string& model,
                     const std::string& manufacturer, const std::string& hwName);
    void setFirmwareVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t revision,
                            bv::control::BuildType type, std::uint16_t build);
    void setCalibrationText(const std::string& text);
    void setSupportedFormats(bv::control::StreamSource source,
                             const std::vector<bv::control::FrameFormat>& formats);
    // Device clock = host monotonic clock + offset.
    void setClockOffsetNs(std::int64_t offset);
    void setRandomDelays(bool enabled);
    // Requests of this kind get an error answer (no member).
    void setError(Which which, bv::control::Error error);
    // Requests of this kind are never answered.
    void setSilent(Which which, bool silent);
    // Answers carry the request's own id instead of id + 1.
    void setAnswerWithOwnId(bool enabled);
    // Clock probes are answered with another member.
    void setClockProbeAnswerWrong(bool enabled);
    void setTunnelHandler(TunnelHandler handler);

    // ---- Unsolicited messages and faults ----
    void sendDeviceState(bv::control::Processor processor, bv::control::State state);
    void sendNotification(bv::control::Notification type, bool asserted);
    void sendInuControlRsp(const std::vector<std::uint8_t>& bytes);
    void sendTwistData(const std::vector<std::uint8_t>& templatePixels, std::uint16_t tw,
                       std::uint16_t th, std::uint16_t ty, const std::vector<std::uint8_t>& matchPixels,
                       std::uint16_t mw, std::uint16_t mh, std::uint16_t my, float left, float right);
    // A framed message (magic word added).
    void sendMessage(capnp::MessageBuilder& message);
    // Bytes exactly as given.
    void sendRaw(const std::vector<std::uint8_t>& bytes);

    // ---- Observations ----
    int requestCount(Which which) const;
    int requestCount() const;
    // Stream encodings of the received requests of one kind, oldest first.
    std::vector<std::vector<std::uint8_t>> requests(Which which) const;
    // The offset of the last clock set (host minus device, nanoseconds); 0 before one.
    std::int64_t clockSetOffsetNs() const;
    // Waits until `n` requests of the kind have arrived.
    bool waitForRequests(Which which, int n, int timeoutMs) const;

private:
    void deviceLoop();
    void handle(bv::control::Request::Reader request, const std::vector<std::uint8_t>& encoded);
    void answer(capnp::MessageBuilder& message);
    std::int64_t deviceClockNs() const;

    ByteQueue m_toHost;
    ByteQueue m_toDevice;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_sendMutex;

    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_cv;
    std::string m_serial = "SIM0001", m_model = "Kelvora Core", m_manufacturer = "Kelvora",
                m_hwName = "EVT3";
    std::uint16_t m_fw[3] = {1, 0, 0};
    bv::control::BuildType m_fwType = bv::control::BuildType::RELEASE;
    std::uint16_t m_fwBuild = 0;
    std::string m_calibration;
    std::map<std::uint16_t, std::vector<bv::control::FrameFormat>> m_formats;
    std::int64_t m_clockOffset = 0;
    bool m_randomDelays = false;
    std::map<std::uint16_t, bv::control::Error> m_errors;
    std::map<std::uint16_t, bool> m_silent;
    bool m_ownId = false;
    bool m_wrongClock = false;
    TunnelHandler m_tunnel;
    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> m_requests;
    // Component settings written, by (component, member), as encoded ComponentSetting messages.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::shared_ptr<capnp::MallocMessageBuilder>> m_settings;
    std::int64_t m_clockSet = 0;
    bool m_features[4] = {false, false, false, false};
};

} // namespace kvtest
