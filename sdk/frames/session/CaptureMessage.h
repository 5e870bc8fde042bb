#pragma once

// What a capture source hands to the session: a tagged value holding one sample, a set of
// paired frames, a colour or multi-camera colour frame, IMU events, or one of two records of
// matrices. Copies share frames and payload objects.

#include "frames/session/ImuEventValues.h"
#include "frames/session/MatrixPayloads.h"
#include "frames/session/SynchronizedFrameSet.h"

#include <KV/ColorFrame.h>
#include <KV/MultiCameraColorFrame.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

namespace KV {

// A sample of a source: its message kind, two times and an untyped payload object.
struct CaptureSampleMessage {
    int64_t kind = -2;
    double timestamp = NAN;
    double secondTime = NAN;
    std::shared_ptr<void> payload;
};

struct DeviceMotionEvents {
    ImuEventValues accelerometer;
    ImuEventValues gyroscope;
};

class CaptureMessage {
public:
    // Alternative indices.
    enum Index : int32_t {
        Empty = 0,
        Sample = 1,
        SynchronizedSet = 5,
        MultiCameraColor = 6,
        Color = 7,
        Accelerometer = 8,
        Gyroscope = 9,
        DeviceMotion = 10,
        NoPayload = 11,
        MultiCameraColorWithMatrix = 12,
        MatrixPair = 13,
    };

    CaptureMessage() = default;

    // Index `index` with that alternative's default payload (an unknown index makes it empty).
    static CaptureMessage emptyOfKind(int32_t index);
    static CaptureMessage sample(CaptureSampleMessage sample);
    static CaptureMessage synchronizedSet(SynchronizedFrameSet set);
    static CaptureMessage colorFrame(ColorFrame frame);
    static CaptureMessage multiCameraColorFrame(MultiCameraColorFrame frame);
    static CaptureMessage multiCameraColorFrameWithMatrix(MultiCameraColorFrameWithMatrix payload);
    static CaptureMessage matrixPair(const MatrixPairWithDoubles& payload);
    static CaptureMessage accelerometer(const ImuEventValues& event);
    static CaptureMessage gyroscope(const ImuEventValues& event);
    static CaptureMessage deviceMotion(const ImuEventValues& accelerometer,
                                       const ImuEventValues& gyroscope);

    int32_t index() const { return m_index; }
    bool empty() const { return m_index == Empty; }
    // Whether the payload holds something usable: a valid frame, a set with a frame, a sample
    // with a payload object, an event with a time. Empty and payload-less messages are not.
    bool isValid() const;
    // The payload of the current alternative back to its defaults; the index stays.
    void reset();
    // Releases the payload; the message becomes empty.
    void destroy();
    void swap(CaptureMessage& other) noexcept;

    // Null when the message holds another alternative.
    const CaptureSampleMessage* asSample() const { return std::get_if<CaptureSampleMessage>(&m_payload); }
    const SynchronizedFrameSet* asSynchronizedSet() const { return std::get_if<SynchronizedFrameSet>(&m_payload); }
    const ColorFrame* asColorFrame() const { return std::get_if<ColorFrame>(&m_payload); }
    const ImuEventValues* asEvent() const { return std::get_if<ImuEventValues>(&m_payload); }
    const DeviceMotionEvents* asDeviceMotion() const { return std::get_if<DeviceMotionEvents>(&m_payload); }
    const MultiCameraColorFrame* asMultiCameraColorFrame() const { return std::get_if<MultiCameraColorFrame>(&m_payload); }
    const MultiCameraColorFrameWithMatrix* asMultiCameraColorFrameWithMatrix() const
    {
        return std::get_if<MultiCameraColorFrameWithMatrix>(&m_payload);
    }
    MultiCameraColorFrameWithMatrix* asMultiCameraColorFrameWithMatrix()
    {
        return std::get_if<MultiCameraColorFrameWithMatrix>(&m_payload);
    }
    const MatrixPairWithDoubles* asMatrixPair() const { return std::get_if<MatrixPairWithDoubles>(&m_payload); }
    MatrixPairWithDoubles* asMatrixPair() { return std::get_if<MatrixPairWithDoubles>(&m_payload); }

private:
    using Payload = std::variant<std::monostate, CaptureSampleMessage, SynchronizedFrameSet,
                                 ColorFrame, ImuEventValues, DeviceMotionEvents,
                                 MultiCameraColorFrame, MultiCameraColorFrameWithMatrix,
                                 MatrixPairWithDoubles>;
    CaptureMessage(int32_t index, Payload payload) : m_payload(std::move(payload)), m_index(index) {}

    Payload m_payload;
    int32_t m_index = Empty;
};

} // namespace KV
