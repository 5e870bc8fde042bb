/*
 * Wraps the pluggable keypoint extractor so that its descriptor list ends up as long as its
 * keypoint list, and packs an extractor's strided descriptor rows into fixed 32-byte descriptors.
 */
#include "slam/records/KeypointDetection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bv {
namespace slam {

void runKeypointDetector(const KeypointDetector& detector, const CameraImage& image,
                         std::shared_ptr<void>& cache, const Vector3& gravityInCamera,
                         const Vector3& angularVelocity, const KeypointPrior& prior,
                         std::vector<KeyPoint>& keypoints, std::vector<Descriptor>& descriptors,
                         DetectionTiming* timing)
{
    if (!detector)
        throw std::logic_error("keypoint detection: no keypoint extractor is set");
    detector(image, cache, gravityInCamera, angularVelocity, prior, keypoints, descriptors,
             timing);
    // Works both ways: 5 keypoints with 3 rows gain two zero rows, while 7 rows are cut to 5.
    descriptors.resize(keypoints.size(), Descriptor{});
}

void copyDescriptorRows(const uint8_t* rows, int64_t stride, int32_t width, int32_t height,
                        size_t count, std::vector<Descriptor>& descriptors)
{
    descriptors.assign(count, Descriptor{});
    // Bounds the copy by source and destination: a width of 64 copies 32 bytes, 16 leaves the last
    // 16 zero, and a negative width copies nothing.
    const size_t bytes = std::min(size_t(std::max(width, 0)), sizeof(Descriptor));
    for (size_t k = 0; k < count && int64_t(k) < int64_t(height); ++k)
        std::memcpy(descriptors[k].data(), rows + int64_t(k) * stride, bytes);
}

} // namespace slam
} // namespace bv
