#include "kvtest/SessionFrames.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"

#include <cstring>

namespace kvtest {

namespace {
constexpr int kWidth = 8;
constexpr int kHeight = 6;

KV::Intrinsics smallIntrinsics()
{
    return KV::Intrinsics(kWidth, kHeight, 10, 10, kWidth / 2.0f, kHeight / 2.0f, 0, 0, 0, 0, 0);
}
} // namespace

std::shared_ptr<DepthFrameData> depthPayloadAt(double timestamp, double arrival)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.depthSource = kDepthSourcePlain;
    payload->metadata.recordedIntrinsics = smallIntrinsics();
    payload->metadata.intrinsics = smallIntrinsics();
    payload->metadata.recordedTimestamp = timestamp;
    payload->metadata.timestamp = timestamp;
    payload->metadata.arrivalTimestamp = arrival;
    payload->millimeterImage.allocate(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            payload->millimeterImage.row(y)[x] = float(1000 + x + y);
    payload->hasStoredMillimeterImage = true;
    return payload;
}

std::shared_ptr<InfraredFrameData> infraredPayloadAt(double timestamp, double arrival)
{
    auto payload = std::make_shared<InfraredFrameData>();
    payload->metadata.timingKind = 0;
    payload->metadata.setIntrinsics(smallIntrinsics());
    payload->metadata.timestamp = timestamp;
    payload->metadata.arrivalTimestamp = arrival;
    payload->image.allocate(kWidth, kHeight, 2);
    return payload;
}

std::shared_ptr<ColorFrameData> colorPayloadAt(double timestamp, double arrival,
                                               double endOfPreprocessing)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(kWidth, kHeight);
    std::memset(payload->planes->luma.pixels.data(), 90, payload->planes->luma.pixels.size());
    std::memset(payload->planes->chroma.pixels.data(), 128, payload->planes->chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = smallIntrinsics();
    m.cameraKind = 0;
    m.instantExposure = 1; // the timestamp is the middle of the exposure
    m.timestamp = timestamp;
    m.arrivalTimestamp = arrival;
    m.endOfPreprocessingTimestamp = endOfPreprocessing;
    payload->setMetadata(m);
    return payload;
}

} // namespace kvtest
