#pragma once

// How the frame preparation calls a keypoint extractor: one detect call per camera image with the
// extractor's working data of that image, the gravity direction in the camera and the body's
// angular velocity, and the prior: keypoints of the tracking reference with their landmarks'
// descriptors and the positions where they are expected, which the extractor keeps when it finds
// them (empty when the detection asks for none).
// The call replaces the keypoint and descriptor lists; the timing output, when given, receives two
// values (detection and description, milliseconds) and is left alone otherwise.

#include "slam/geometry/CameraProjection.h"
#include "slam/records/FrameParts.h"
#include "slam/records/KeypointSet.h"

#include "features/extractor/KeypointExtractor.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {
namespace slam {

struct FrameImageData;

// Detection and description times of one call, milliseconds; NaN until the extractor fills them.
struct DetectionTiming {
    double values[2] = {kNaN, kNaN};
};

using KeypointDetector = std::function<void(
    const CameraImage& image, std::shared_ptr<void>& cache, const Vector3& gravityInCamera,
    const Vector3& angularVelocity, const KeypointPrior& prior,
    std::vector<KeyPoint>& keypoints, std::vector<Descriptor>& descriptors,
    DetectionTiming* timing)>;

// Runs the detector and leaves exactly one descriptor row per keypoint (missing rows zero).
void runKeypointDetector(const KeypointDetector& detector, const CameraImage& image,
                         std::shared_ptr<void>& cache, const Vector3& gravityInCamera,
                         const Vector3& angularVelocity, const KeypointPrior& prior,
                         std::vector<KeyPoint>& keypoints, std::vector<Descriptor>& descriptors,
                         DetectionTiming* timing);

// count descriptors from an extractor's descriptor rows (row k at rows + k · stride, width
// bytes): rows beyond height, and bytes beyond width, stay zero.
void copyDescriptorRows(const uint8_t* rows, int64_t stride, int32_t width, int32_t height,
                        size_t count, std::vector<Descriptor>& descriptors);

} // namespace slam
} // namespace bv
