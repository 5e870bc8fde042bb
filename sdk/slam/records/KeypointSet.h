#pragma once

// The keypoints, binary descriptors and depths detected on one camera or one stereo pair. A frame
// holds two (as detected, and gathered in grid order) for its frame-level camera, and every camera
// record the same pair. Copies deep-copy the vectors and share the index and the three caches; a
// moved-from set is left with empty vectors and null handles.

#include "features/keypoints/KeyPoint.h"
#include "features/lsh/LshIndex.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// A keypoint's position and pyramid level, as the cached position arrays hold them.
struct KeypointPosition {
    float x;
    float y;
    int32_t level;
};
using KeypointPositions = std::vector<KeypointPosition>;

// One 32-byte binary descriptor.
using Descriptor = std::array<uint8_t, 32>;

struct KeypointSet {
    std::vector<KeyPoint> keypoints;           // first (or only) camera, pixels
    std::vector<Descriptor> descriptors;       // one per keypoint, same order
    std::vector<double> depths;                // metres per keypoint, NaN where none
    std::vector<KeyPoint> secondaryKeypoints;  // second camera of a stereo pair
    std::vector<Descriptor> secondaryDescriptors; // one per secondary keypoint
    // Hashing index over `descriptors` for matching and relocalisation, built on demand.
    std::shared_ptr<LshIndex> descriptorIndex;
    // Caches derived from the keypoints on demand: handleB holds the KeypointPositions of
    // `keypoints`, handleC those of `secondaryKeypoints` (keypointPositions and
    // secondImagePositions); handleD is opaque here.
    std::shared_ptr<void> handleB;
    std::shared_ptr<void> handleC;
    std::shared_ptr<void> handleD;

    // The copies and the destructor are the member-wise ones, defined in KeypointSet.cpp so that
    // they compile there only.
    KeypointSet() = default;
    KeypointSet(const KeypointSet&);
    KeypointSet& operator=(const KeypointSet&);
    KeypointSet(KeypointSet&& other) noexcept;
    KeypointSet& operator=(KeypointSet&& other) noexcept;
    ~KeypointSet();

    // Empties the vectors (keeping their capacity) and releases the handles.
    void clear();
    bool empty() const { return keypoints.empty() && secondaryKeypoints.empty(); }
    // Reserves n entries in each of the five vectors.
    void reserve(size_t n);
    // Appends the other set's five vectors to the end of this set's, in order; the descriptor
    // index, built over the old descriptors, is released (the position caches follow the count).
    void append(const KeypointSet& other);
    // Releases the three caches.
    void releaseCaches();
    // The positions {x, y, octave} of `keypoints`, rebuilt into the cache when there is none or
    // its length differs from the keypoint count; the result shares the cache.
    std::shared_ptr<const KeypointPositions> keypointPositions();
    // The same for `secondaryKeypoints`; a keypoint of no positive size gives {NaN, NaN, -1}.
    std::shared_ptr<const KeypointPositions> secondImagePositions();

    // Replaces descriptorIndex by a new index over the descriptor rows with these parameters.
    // Parameters outside LshParameterLimits (or an index that cannot be built) leave the set
    // without an index and give false.
    bool buildDescriptorIndex(int32_t tableNumber, int32_t keySize, int32_t multiProbeLevel,
                              bool useBitset);
};

} // namespace slam
} // namespace bv
