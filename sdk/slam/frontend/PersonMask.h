#pragma once

// The person mask of keypoint detection: the camera image and the gravity direction go to the
// remote inference service as a "person_masking" request; its "segmentation" reply becomes a
// binary mask (255 where the value is the configured person label), grown at quarter resolution
// and handed to the detector as a keep predicate. A service that cannot be reached, answers with
// anything but an 8-bit image of the camera image's size, or does not answer within
// maskingTimeoutSeconds gives no mask: detection goes on unmasked and the reason is logged.
// Runs on the thread that detects; nothing is kept between calls but the service's reply cache.

#include "slam/records/InferenceRequest.h"

#include <array>
#include <memory>
#include <string>

class CameraImage;

namespace bv {

struct SparseConfig;

namespace slam {

// The task, the input and output tensors, and the cache key's fallback model name.
extern const char* const kPersonMaskingTask;
extern const char* const kPersonMaskImageTensor;
extern const char* const kPersonMaskGravityTensor;
extern const char* const kPersonMaskReplyTensor;
extern const char* const kUnspecifiedModelName;
// The debug view of the mask (shown at visual-logger verbosity above 1).
extern const char* const kPersonMaskView;
// The mask's pixel values.
constexpr uint8_t kMaskedPixel = 255;
constexpr uint8_t kFreePixel = 0;

// Each component truncated toward zero to a multiple of 1/8.
std::array<float, 3> quantiseGravity(const std::array<float, 3>& gravity);
// The model's name in the reply cache: the text after the last "/" of the path when it is a
// plain file name; "unspecified" for an empty name, ".", "..", or a name holding a backslash or
// a control character.
std::string maskingModelName(const std::string& modelPath);
// Grows a binary 8-bit mask in place: sampled at every fourth pixel of every fourth row, dilated
// twice there with the cross-shaped 3 x 3 neighbourhood, and written back by nearest neighbour
// (pixels past the last whole quarter cell take the last cell). A mask smaller than 4 x 4 is
// left as it is.
void growPersonMask(CameraImage& mask);

// The mask of an 8-bit image (kMaskedPixel on persons, kFreePixel elsewhere); null when
// maskingMode is not 1 or no usable reply came (logged).
std::shared_ptr<CameraImage> computePersonMask(const SparseConfig& config, const CameraImage& image,
                                               const std::array<float, 3>& gravity);

// Keeps a candidate at (x, y) (truncated to whole pixels) when the mask is free there; positions
// outside the mask are kept.
bool isUnmasked(const CameraImage& mask, float x, float y);

} // namespace slam
} // namespace bv
