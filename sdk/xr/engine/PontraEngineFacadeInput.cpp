/*
 * Picks the colour and depth payloads of one RGB-D frame for the engine, and copes with frames
 * that have none.
 */
#include "xr/engine/PontraEngineFacadeInput.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"

namespace PE {

RgbdPayloads rgbdPayloadsOf(const KV::DepthFrame& depth, const KV::ColorFrame& colour, bool undistortColour)
{
    RgbdPayloads payloads;
    const std::shared_ptr<ColorFrameData> own = colour.that() ? colour.that()->payload : nullptr;
    // Without image planes there is nothing to undistort, so the payload is passed on shared even
    // when undistortion was asked for.
    if (undistortColour && own && own->planes) {
        payloads.colour = ColorFrameData::create();
        own->undistortInto(*payloads.colour);
    } else {
        payloads.colour = own;
    }
    payloads.depth = depth.that() ? depth.that()->payload : nullptr;
    if (payloads.depth)
        payloads.depth->ensureMillimeters(kEngineDepthConversion);
    return payloads;
}

} // namespace PE
