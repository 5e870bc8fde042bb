#include "calibration/live/InfraredCreation.h"

#include "recording/BVRFormat.h"

#include <cstring>

namespace bv {

namespace {

// Emitter distance, reference plane distance and pixel size of the sensor's shift model.
constexpr ShiftModel kLiveShiftModel = {6.5f, 90.0f, 0.078f};
// The live sensor stamps its infrared frames at the start of the exposure.
constexpr uint8_t kExposureStartTiming = 1;

} // namespace

std::shared_ptr<InfraredFrameData> createInfraredFrameData(const InfraredFrameInput& input)
{
    if (!input.pixels || input.width <= 0 || input.height <= 0)
        return nullptr;
    auto frame = std::make_shared<InfraredFrameData>();
    InfraredFrameMetadata& m = frame->metadata;
    m.timingKind = kExposureStartTiming;
    m.setIntrinsics(input.intrinsics);
    setInfraredShiftModel(m, kLiveShiftModel);
    const KV::Extrinsics& e = input.extrinsics;
    const float extrinsics[7] = {e.getTx(), e.getTy(), e.getTz(), e.getQx(),
                                 e.getQy(), e.getQz(), e.getQw()};
    setInfraredExtrinsics(m, extrinsics);
    setInfraredSyncId(m, -1);
    input.pose.toTranslationAndQuaternion(frame->cameraPose);
    m.timestamp = input.captureTime;
    m.exposureDuration = double(input.exposure);
    m.arrivalTimestamp = input.arrivalTime;
    frame->image.allocate(input.width, input.height, 2);
    std::memcpy(frame->image.pixels.data(), input.pixels,
                size_t(input.width) * size_t(input.height) * 2);
    return frame;
}

} // namespace bv
