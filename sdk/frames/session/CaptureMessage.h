#pragma once

// What a capture source hands to the session: a tagged value holding one sample, a set of
// paired frames, a colour or multi-camera colour frame, IMU events, or one of two records of
// matrices. Copies share frames and payload objects.

#include "frames/session/CaptureSessionSample.h"
#include "frames/session/ImuEventValues.h"
#include "frames/session/MatrixPayloads.h"
#include "frames/session/SynchronizedFrameSet.h"

#include <KV/ColorFrame.h>
#include <KV/MultiCameraColorFrame.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

class ColorFrameData;
class DepthFrameData;
class InfraredFrameData;

namespace bv {
class MultiCameraColorFrame;
}

namespace KV {

// What a sample message holds; recordings yield every kind.
enum CaptureMessageKind : int64_t {
    CaptureMessageSynchronizationBarrier = -4,
    CaptureMessageIncompleteSynchronizedFrames = -3,
    CaptureMessageInvalid = -2,
    CaptureMessageUnknown = -1,
    CaptureMessageEndOfFile = 0,
    CaptureMessageSynchronizedFrames = 1,
    CaptureMessageDeviceMotion = 2,
    CaptureMessageDeviceGyro = 3,
    CaptureMessageDeviceAccel = 4,
    CaptureMessageCameraPose = 5,
    CaptureMessageIOSColorFrame = 6,
    CaptureMessageDeprecatedStereoColorFrame = 7,
    CaptureMessageSensorDepthFrame = 8,
    CaptureMessageSensorInfraredFrame = 9,
    CaptureMessageSensorVisibleFrame = 10,
    CaptureMessageMultiCameraColorFrame = 11,
};


struct DeviceMotionEvents;

// A sample of a source: its message kind, two times (seconds) and the payload object. The
// payload's type follows the kind, and the makers below are the only way the library fills it:
//   1 SynchronizedFrameSet, 2 DeviceMotionEvents, 3 and 4 ImuEventRecord,
//   6 and 10 ColorFrameData, 8 DepthFrameData, 9 InfraredFrameData, 11 bv::MultiCameraColorFrame;
//   other kinds none.
struct CaptureSampleMessage {
    int64_t kind = CaptureMessageInvalid;
    double timestamp = NAN;
    double secondTime = NAN;
    std::shared_ptr<const void> payload;

    static CaptureSampleMessage synchronizedFrames(SynchronizedFrameSet set, double timestamp);
    static CaptureSampleMessage deviceMotion(const DeviceMotionEvents& events, double timestamp);
    static CaptureSampleMessage gyroscope(const ImuEventRecord& record);
    static CaptureSampleMessage accelerometer(const ImuEventRecord& record);
    // Kind 6 (a phone's camera) or 10 (the sensor's visible camera).
    static CaptureSampleMessage colorFrame(int64_t kind, std::shared_ptr<ColorFrameData> frame,
                                           double timestamp);
    static CaptureSampleMessage depthFrame(std::shared_ptr<DepthFrameData> frame, double timestamp);
    static CaptureSampleMessage infraredFrame(std::shared_ptr<InfraredFrameData> frame,
                                              double timestamp);
    static CaptureSampleMessage multiCameraColorFrame(std::shared_ptr<bv::MultiCameraColorFrame> frame,
                                                      double timestamp);
    // A kind without payload (end of file, barriers).
    static CaptureSampleMessage marker(int64_t kind, double timestamp = NAN);

    // The payload as the type its kind stands for; null for another kind or no payload.
    const SynchronizedFrameSet* synchronizedSet() const;
    const ImuEventRecord* imuRecord() const;
    std::shared_ptr<ColorFrameData> colorFramePayload() const;
    std::shared_ptr<DepthFrameData> depthFramePayload() const;
    std::shared_ptr<InfraredFrameData> infraredFramePayload() const;
    std::shared_ptr<bv::MultiCameraColorFrame> multiCameraFramePayload() const;
};

// A frame of one sensor stream as the driver delivers it: the frame kind (2 infrared, 3 depth,
// 4 to 8 the visible formats), the image's width and height, and the payload in the slot of
// its kind.
struct SensorFrameSet {
    enum Kind : int32_t {
        Infrared = 2,
        Depth = 3,
        VisibleFirst = 4,
        VisibleLast = 8,
    };
    int32_t kind = 0;
    int32_t width = -1;
    int32_t height = -1;
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<InfraredFrameData> infrared;
    std::shared_ptr<ColorFrameData> visible;

    static SensorFrameSet ofDepth(std::shared_ptr<DepthFrameData> frame);
    static SensorFrameSet ofInfrared(std::shared_ptr<InfraredFrameData> frame);
    // kind: 4 to 8, the visible stream's format.
    static SensorFrameSet ofVisible(int32_t kind, std::shared_ptr<ColorFrameData> frame);
    // The payload of its kind is present.
    bool isValid() const;
};

// A gyroscope or accelerometer sample of the driver.
struct DriverImuMessage {
    ImuEventRecord record;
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
        SensorFrames = 2,
        DriverGyroscope = 3,
        DriverAccelerometer = 4,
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
    static CaptureMessage sensorFrames(SensorFrameSet frames);
    static CaptureMessage driverGyroscope(const ImuEventRecord& record);
    static CaptureMessage driverAccelerometer(const ImuEventRecord& record);
    static CaptureMessage synchronizedSet(SynchronizedFrameSet set);
    static CaptureMessage colorFrame(ColorFrame frame);
    static CaptureMessage multiCameraColorFrame(MultiCameraColorFrame frame);
    static CaptureMessage multiCameraColorFrameWithMatrix(MultiCameraColorFrameWithMatrix payload);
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
    const SensorFrameSet* asSensorFrames() const { return std::get_if<SensorFrameSet>(&m_payload); }
    const ImuEventRecord* asDriverImu() const
    {
        const DriverImuMessage* m = std::get_if<DriverImuMessage>(&m_payload);
        return m ? &m->record : nullptr;
    }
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
    using Payload = std::variant<std::monostate, CaptureSampleMessage, SensorFrameSet,
                                 DriverImuMessage, SynchronizedFrameSet, ColorFrame,
                                 ImuEventValues, DeviceMotionEvents, MultiCameraColorFrame,
                                 MultiCameraColorFrameWithMatrix, MatrixPairWithDoubles>;
    CaptureMessage(int32_t index, Payload payload) : m_payload(std::move(payload)), m_index(index) {}

    Payload m_payload;
    int32_t m_index = Empty;
};

} // namespace KV
