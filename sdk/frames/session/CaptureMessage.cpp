#include "frames/session/CaptureMessage.h"

#include <cmath>

namespace KV {

CaptureMessage CaptureMessage::emptyOfKind(int32_t index)
{
    switch (index) {
    case Sample: return CaptureMessage(index, CaptureSampleMessage());
    case SynchronizedSet: return CaptureMessage(index, SynchronizedFrameSet());
    case Color: return CaptureMessage(index, ColorFrame());
    case MultiCameraColor: return CaptureMessage(index, MultiCameraColorFrame());
    case MultiCameraColorWithMatrix: return CaptureMessage(index, MultiCameraColorFrameWithMatrix());
    case MatrixPair: return CaptureMessage(index, MatrixPairWithDoubles());
    case Accelerometer:
    case Gyroscope: return CaptureMessage(index, ImuEventValues());
    case DeviceMotion: return CaptureMessage(index, DeviceMotionEvents());
    case NoPayload: return CaptureMessage(index, std::monostate());
    default: return CaptureMessage();
    }
}

CaptureMessage CaptureMessage::sample(CaptureSampleMessage sample)
{
    return CaptureMessage(Sample, std::move(sample));
}

CaptureMessage CaptureMessage::synchronizedSet(SynchronizedFrameSet set)
{
    return CaptureMessage(SynchronizedSet, std::move(set));
}

CaptureMessage CaptureMessage::colorFrame(ColorFrame frame)
{
    return CaptureMessage(Color, std::move(frame));
}

CaptureMessage CaptureMessage::multiCameraColorFrame(MultiCameraColorFrame frame)
{
    return CaptureMessage(MultiCameraColor, std::move(frame));
}

CaptureMessage CaptureMessage::multiCameraColorFrameWithMatrix(MultiCameraColorFrameWithMatrix payload)
{
    return CaptureMessage(MultiCameraColorWithMatrix, std::move(payload));
}

CaptureMessage CaptureMessage::matrixPair(const MatrixPairWithDoubles& payload)
{
    return CaptureMessage(MatrixPair, payload);
}

CaptureMessage CaptureMessage::accelerometer(const ImuEventValues& event)
{
    return CaptureMessage(Accelerometer, event);
}

CaptureMessage CaptureMessage::gyroscope(const ImuEventValues& event)
{
    return CaptureMessage(Gyroscope, event);
}

CaptureMessage CaptureMessage::deviceMotion(const ImuEventValues& accelerometer,
                                            const ImuEventValues& gyroscope)
{
    return CaptureMessage(DeviceMotion, DeviceMotionEvents{accelerometer, gyroscope});
}

bool CaptureMessage::isValid() const
{
    switch (m_index) {
    case Sample: return asSample()->payload != nullptr;
    case SynchronizedSet: return asSynchronizedSet()->hasAnyFrame();
    case Color: return asColorFrame()->isValid();
    case MultiCameraColor: return allCamerasValid(*asMultiCameraColorFrame());
    case MultiCameraColorWithMatrix: return asMultiCameraColorFrameWithMatrix()->isValid();
    case MatrixPair: return asMatrixPair()->isValid();
    case Accelerometer:
    case Gyroscope: return !std::isnan(asEvent()->deviceTimestamp);
    case DeviceMotion:
        return !std::isnan(asDeviceMotion()->accelerometer.deviceTimestamp) &&
               !std::isnan(asDeviceMotion()->gyroscope.deviceTimestamp);
    default: return false;
    }
}

void CaptureMessage::reset()
{
    if (auto* payload = asMultiCameraColorFrameWithMatrix())
        payload->reset();
    else if (auto* pair = asMatrixPair())
        pair->reset();
    else
        *this = emptyOfKind(m_index);
}

void CaptureMessage::destroy()
{
    m_payload = std::monostate();
    m_index = Empty;
}

void CaptureMessage::swap(CaptureMessage& other) noexcept
{
    m_payload.swap(other.m_payload);
    std::swap(m_index, other.m_index);
}

} // namespace KV
