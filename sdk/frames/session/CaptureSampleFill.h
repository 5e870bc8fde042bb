#pragma once

// Turns what a capture source delivers into what a session's delegate receives.

#include "frames/session/CaptureMessage.h"

#include <KV/CaptureSessionSample.h>

namespace KV {

// Fills `sample` from the message by its alternative, sharing frames and events (no pixel is
// copied):
//   1 a sample, by its message kind: 1 synchronized set (type 6), 3 gyroscope (1),
//     4 accelerometer (0), 6 external colour (5), 8 depth (3), 9 infrared (2), 10 visible (4);
//     other kinds leave the sample as it is;
//   2 a sensor frame: 2 infrared (2), 3 depth (3), 4 to 8 visible (4); others nothing;
//   3 and 4 a driver gyroscope (1) or accelerometer (0) record;
//   5 a synchronized set (6); 7 an external colour frame (5);
//   8 and 9 an accelerometer (0) or gyroscope (1) event;
//   10 an event pair into the sample's private record (kind 0; the type stays);
//   11 an empty visible frame (4). Empty and other alternatives leave the sample as it is.
// A payload missing where the kind needs one leaves the sample as it is.
void fillCaptureSampleFromMessage(const CaptureMessage& message, CaptureSessionSample& sample);

// Handles sharing a payload; no payload gives an empty frame.
DepthFrame makeDepthFrame(std::shared_ptr<DepthFrameData> data);
InfraredFrame makeInfraredFrame(std::shared_ptr<InfraredFrameData> data);
ColorFrame makeColorFrame(std::shared_ptr<ColorFrameData> data);

// Type 6 with every frame of the set (the further colour frame as the external one).
void fillCaptureSampleFromSet(const SynchronizedFrameSet& set, CaptureSessionSample& sample);

} // namespace KV
