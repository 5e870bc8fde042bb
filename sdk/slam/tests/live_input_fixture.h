#pragma once

// Colour payloads of the live frame's input sample for the live-frame tests: a grey image of the
// given camera, its camera's position on the body and its time.

#include "frames/color/ColorFrameData.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace livetest {

// Mid-exposure time = the image timestamp.
constexpr uint8_t kInstantTimingKind = 4;

// A zeroed image of the intrinsics' size whose camera lies cameraX metres to the right of the
// body (no rotation), taken at time (seconds).
inline std::shared_ptr<ColorFrameData> colourPayload(const KV::Intrinsics& intrinsics,
                                                     float cameraX, double time)
{
    auto p = ColorFrameData::create();
    p->allocatePlanes(intrinsics.width, intrinsics.height);
    ImageMetadata m;
    m.intrinsics = intrinsics;
    const float pose[7] = {cameraX, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(m.cameraPose, pose, sizeof(pose));
    m.cameraKind = kInstantTimingKind;
    m.timestamp = time;
    p->setMetadata(m);
    return p;
}

} // namespace livetest
