/*
 * Picks one image of a tracker input in a fixed order of preference and returns a reference to its
 * shared pointer.
 */
#include "slam/records/DataModelHelpers.h"

#include "frames/color/MultiCameraColorFrame.h"

namespace bv {
namespace slam {

const std::shared_ptr<ColorFrameData>& firstAvailableFrame(const TrackerInputSample& input)
{
    // Static, so the returned reference outlives the call.
    static const std::shared_ptr<ColorFrameData> kNoFrame;
    if (input.colourFrame)
        return input.colourFrame;
    if (input.secondColourFrame)
        return input.secondColourFrame;
    if (input.multiCameraFrame)
        return input.multiCameraFrame->cameraAt(input.multiCameraFrame->currentCameraIndex());
    return kNoFrame;
}

} // namespace slam
} // namespace bv
