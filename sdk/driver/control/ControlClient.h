#pragma once

// The control client: the host side of the sensor control protocol, one per driver context.
//
// A reader thread ("Client Read Thread") receives every message of the firmware: answers complete
// the request waiting for them (matched by id: the answer carries the request's id plus one),
// device states are kept, notifications become driver system events, twist-compensation data goes
// to the twist callback and chip-control answers are queued for the chip tunnel. Requests are sent
// whole under a write lock and wait for their answer, at most the request time-out; the reader
// also re-synchronises the firmware clock every 15 s.
//
// All functions return KCStatus numbers and run in the calling thread's driver context.

#include "driver/control/ControlProtocol.h"
#include "driver/Status.h"

#include <capnp/message.h>

#include <cstdint>
#include <memory>

// Stereo twist-compensation data handed to the twist callback; the pixel buffers live only during
// the call.
struct TwistCompensationData
{
    const std::uint8_t* templatePixels = nullptr;
    std::uint32_t templateWidth = 0;
    std::uint32_t templateHeight = 0;
    const std::uint8_t* matchPixels = nullptr;
    std::uint32_t matchWidth = 0;
    std::uint32_t matchHeight = 0;
    std::int32_t templateMinusMatchY = 0;
    float leftOffset = 0.0f;
    float rightOffset = 0.0f;
};

using KCClientEventCallback = void (*)(std::uint32_t systemEvent, std::uint64_t argument);
using KCClientTwistCallback = void (*)(std::uint32_t status, const TwistCompensationData* data,
                                       void* context);

// Longest chip-control answer and number of answers the tunnel queues.
inline constexpr std::uint32_t kInuRspMaxBytes = 66048;
inline constexpr std::uint32_t kInuRspQueueDepth = 20;
// Default bound of a request's wait for its answer; a firmware that never answers fails the
// request with KCStatus_Timeout instead of hanging its caller.
inline constexpr std::uint32_t kDefaultRequestTimeoutMs = 5000;

// Selects the bulk pipe pair of the control interface for the current context (before Init).
void KelvoraCoreClient_SetTransport(const KCControlTransport& transport);
// Changes the bound of a request's wait (milliseconds, at least 1).
void KelvoraCoreClient_SetRequestTimeout(std::uint32_t milliseconds);

KCStatus KelvoraCoreClient_Init(KCClientEventCallback eventCallback,
                                KCClientTwistCallback twistCallback);
KCStatus KelvoraCoreClient_Deinit();
// Tunnels one chip-control packet to the chip; does not wait.
KCStatus KelvoraCoreClient_SendInuControlCmd(const void* packet, std::uint32_t length);
// Reads chip answers as one byte stream: 0 with *got bytes, 1 for an empty answer, 2 when nothing
// arrived within 1 s.
KCStatus KelvoraCoreClient_RecvInuControlRsp(void* buffer, std::uint32_t wanted,
                                             std::uint32_t* got);
// Sets the firmware clock to the host's monotonic clock (median of eleven probes).
KCStatus KelvoraCoreClient_SyncSystemTime(bool forceJump);
// Waits until the firmware has reported a state (each wake-up without one waits the full time).
KCStatus KelvoraCoreClient_WaitForDeviceState(double seconds, bool* primary, std::uint16_t* state);
// Stops the chip's link timer after the firmware reported ready: 0, or 1 when the chip refused.
KCStatus KelvoraCoreClient_SettleAfterReady();

namespace bv::control {

// One waiting request and, once done, a copy of its answer.
struct PendingResponse
{
    std::uint32_t key = 0;
    bool done = false;
    std::uint16_t requestMember = 0;
    capnp::MallocMessageBuilder answer{kFirstSegmentWords};
    std::uint16_t error = 0;
    std::uint64_t receivedNs = 0;

    Response::Reader response() { return answer.getRoot<Response>().asReader(); }
};

// Sends a built request (with an optional raw payload). When `wait` is set, waits for the answer:
// the mapped firmware error, 5 when the reader stopped, 2 after the time-out. On success with
// `answer` given the caller receives the answer.
KCStatus sendMsgWithRawPayload(capnp::MessageBuilder& message, const void* payload,
                               std::size_t payloadLength,
                               std::shared_ptr<PendingResponse>* answer, bool wait);
// A fresh random request id from one process-wide source.
std::uint32_t newRequestId();
// The firmware's `Error` as a driver status.
KCStatus statusOfError(std::uint16_t error);
// A fresh builder that keeps the device-information copy of the current context (the previous
// copy goes).
capnp::MallocMessageBuilder& replaceDeviceInfoCopy();
// Last device state and processor reported by the firmware (0 until reported).
std::uint16_t reportedState();

} // namespace bv::control
