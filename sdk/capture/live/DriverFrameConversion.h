#pragma once

// Driver frames of the live sensor as the frame builder's inputs: the depth, infrared and visible
// records filled from a driver frame and the calibration copy it carries. The inputs point into
// the driver's pixels, which stay valid for the driver callback only.

#include "calibration/live/FrameInputs.h"
#include "calibration/live/LiveDepthCreation.h"
#include "driver/api/FrameStream.h"

#include <cstdint>
#include <vector>

namespace KV {

// Device time of a driver frame, seconds.
double driverFrameDeviceTime(const KCFrameData& frame);
// Depth output size from the depth resolution: 0 320 x 240, 1 640 x 480, 2 1280 x 960; false for
// other resolutions.
bool depthOutputSize(int depthResolution, int32_t& width, int32_t& height);
// Demosaicing of the format-6 visible layout from the visible format setting (0, 1, 2).
int32_t visibleDemosaicMode(int visibleFormat);
// The transform between the depth camera and visible camera 0.
Pose3f depthToVisiblePose(const KCCalibration& calibration);

// False (input left as is) for frames that are not depth frames.
bool makeDepthInput(const KCFrameData& frame, const KCCalibration& calibration, int depthResolution,
                    bv::DepthFrameInput& input);
// 16-bit pixels: the frame's own for 2-byte formats, else widened into `widened`.
bool makeInfraredInput(const KCFrameData& frame, const KCCalibration& calibration,
                       std::vector<uint16_t>& widened, bv::InfraredFrameInput& input);
// Frame creation reads 16-bit words for the mosaic and monochrome kinds (6 to 8); the driver's
// 8-bit mosaic (6) and monochrome (7) frames are widened into `widened` as 10-bit codes.
bool makeVisibleInput(const KCFrameData& frame, const KCCalibration& calibration, int visibleFormat,
                      std::vector<uint16_t>& widened, bv::VisibleFrameInput& input);

} // namespace KV
