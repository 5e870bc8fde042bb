#include "xr/engine/TrackingColour.h"

#include "frames/color/ColorFrameData.h"

namespace PE {

std::shared_ptr<ColorFrameData> halvedForTracking(std::shared_ptr<ColorFrameData> colour)
{
    while (colour && colour->metadata.intrinsics.width >= kHalvingWidth) {
        std::shared_ptr<ColorFrameData> half = colour->halfSizePayload();
        // A payload that cannot be halved (no planes) goes as it is.
        if (!half || half->metadata.intrinsics.width >= colour->metadata.intrinsics.width)
            break;
        colour = std::move(half);
    }
    return colour;
}

} // namespace PE
