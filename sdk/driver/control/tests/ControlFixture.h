#pragma once

// A control client in a fresh driver context, talking to a simulated firmware.

#include "driver/control/ControlClient.h"
#include "kvtest/LogCapture.h"
#include "kvtest/SimulatedFirmware.h"

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <mutex>
#include <utility>
#include <vector>

namespace controltest {

// System events raised through the client's event callback.
struct EventLog
{
    static std::mutex mutex;
    static std::vector<std::pair<std::uint32_t, std::uint64_t>> events;
    static void onEvent(std::uint32_t event, std::uint64_t argument)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(event, argument);
    }
    static std::vector<std::pair<std::uint32_t, std::uint64_t>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

// A request as the simulated firmware received it.
class DecodedRequest
{
public:
    explicit DecodedRequest(const std::vector<std::uint8_t>& bytes)
        : m_words(bytes.size() / sizeof(capnp::word))
    {
        std::memcpy(m_words.data(), bytes.data(), m_words.size() * sizeof(capnp::word));
        m_reader = std::make_unique<capnp::FlatArrayMessageReader>(
            kj::arrayPtr(m_words.data(), m_words.size()));
    }
    bv::control::Request::Reader get() { return m_reader->getRoot<bv::control::Request>(); }

private:
    std::vector<capnp::word> m_words;
    std::unique_ptr<capnp::FlatArrayMessageReader> m_reader;
};

class ControlFixture : public ::testing::Test
{
protected:
    // Request time-out of the tests: long enough for a loaded machine, short enough for the
    // cases that expect none.
    static constexpr std::uint32_t kTimeoutMs = 3000;

    void SetUp() override
    {
        EventLog::take();
        KelvoraCoreClient_SetTransport(sim.transport());
        KelvoraCoreClient_SetRequestTimeout(kTimeoutMs);
    }
    void TearDown() override
    {
        KelvoraCoreClient_Deinit();
        sim.unplug();
    }
    // Starts the firmware and the client and waits for the firmware's first state.
    void startClient(std::uint16_t state = 2)
    {
        sim.start(state);
        ASSERT_EQ(KelvoraCoreClient_Init(EventLog::onEvent, nullptr), KCStatus_Success);
        if (state != 0)
        {
            std::uint16_t reported = 0;
            ASSERT_EQ(KelvoraCoreClient_WaitForDeviceState(5.0, nullptr, &reported), KCStatus_Success);
            ASSERT_EQ(reported, state);
        }
    }

    kvtest::LogCapture log;
    kvtest::SimulatedFirmware sim;
};

inline std::mutex EventLog::mutex;
inline std::vector<std::pair<std::uint32_t, std::uint64_t>> EventLog::events;

} // namespace controltest
