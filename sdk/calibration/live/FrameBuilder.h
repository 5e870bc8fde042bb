#pragma once

// The live source's builder of frame payloads from driver frames: one creator for the device's
// visible stream, with the infrared and depth creators beside it, so that the source holds one
// object for all three streams.

#include "calibration/live/FrameCreator.h"
#include "calibration/live/InfraredCreation.h"
#include "calibration/live/LiveDepthCreation.h"

#include <memory>
#include <string>

namespace bv {

class FrameBuilder : public FrameCreator
{
public:
    // Per-device choices for the opened sensor: its colour preset, and the process's current
    // sensor identifier.
    void loadDeviceDefaults(const std::string& sensorId);

    std::shared_ptr<ColorFrameData> buildVisibleFrame(const VisibleFrameInput& input)
    {
        return createVisibleFrame(input);
    }
    std::shared_ptr<InfraredFrameData> buildInfraredFrame(const InfraredFrameInput& input) const
    {
        return createInfraredFrameData(input);
    }
    // With expensiveCorrection the depth kind's costly correction runs on the new frame.
    std::shared_ptr<DepthFrameData> buildDepthFrame(const DepthFrameInput& input,
                                                    bool expensiveCorrection) const;
};

} // namespace bv
