#pragma once

// Small valid frame payloads for capture-session tests: a few pixels, the given times (seconds)
// and usable intrinsics, so frames made from them are valid.

#include <cmath>
#include <memory>

class ColorFrameData;
class DepthFrameData;
class InfraredFrameData;

namespace kvtest {

std::shared_ptr<DepthFrameData> depthPayloadAt(double timestamp, double arrival = NAN);
std::shared_ptr<InfraredFrameData> infraredPayloadAt(double timestamp, double arrival = NAN);
std::shared_ptr<ColorFrameData> colorPayloadAt(double timestamp, double arrival = NAN,
                                               double endOfPreprocessing = NAN);

} // namespace kvtest
