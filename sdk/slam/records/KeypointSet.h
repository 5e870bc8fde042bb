#pragma once

// The keypoints, binary descriptors and depths detected on one camera or one stereo pair. A frame
// holds two (as detected, and gathered in grid order) for its frame-level camera, and every camera
// record the same pair. Copies deep-copy the vectors and share the four handles; a moved-from set
// is left with empty vectors and null handles.

#include "features/keypoints/KeyPoint.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// One 32-byte binary descriptor.
using Descriptor = std::array<uint8_t, 32>;

struct KeypointSet {
    std::vector<KeyPoint> keypoints;           // first (or only) camera, pixels
    std::vector<Descriptor> descriptors;       // one per keypoint, same order
    std::vector<double> depths;                // metres per keypoint, NaN where none
    std::vector<KeyPoint> secondaryKeypoints;  // second camera of a stereo pair
    std::vector<Descriptor> secondaryDescriptors; // one per secondary keypoint
    // Further shared buffers that travel with the set (an index over its descriptors among them);
    // opaque here.
    std::shared_ptr<void> handleA;
    std::shared_ptr<void> handleB;
    std::shared_ptr<void> handleC;
    std::shared_ptr<void> handleD;

    KeypointSet() = default;
    KeypointSet(const KeypointSet&) = default;
    KeypointSet& operator=(const KeypointSet&) = default;
    KeypointSet(KeypointSet&& other) noexcept;
    KeypointSet& operator=(KeypointSet&& other) noexcept;
    ~KeypointSet() = default;

    // Empties the vectors (keeping their capacity) and releases the handles.
    void clear();
    bool empty() const { return keypoints.empty() && secondaryKeypoints.empty(); }
};

} // namespace slam
} // namespace bv
