#pragma once

// The photometric gain between the World's tracking reference and a frame (or camera record) by
// the configured photometric mode: the ratio of their exposure durations (modes 1 and 2) or of
// their photometric values (mode 3).

#include <cstdint>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// What the gain is measured against: the World's tracking reference frame, read through its
// camera record of the given index when referenceHasCameras is set, else its own fields.
struct ExposureReference {
    const SparseConfig& config;
    bool referenceHasCameras;
    const World& world;
};

// Modes 1 and 2: e_ref / e of the exposure durations (primaryMetadata, seconds), exactly 1.0
// when either is NaN; mode 3: photometricValue of the reference over the frame's, NaN
// propagating; any other mode NaN. A World without tracking reference, or a reference without a
// camera record of that index, reads as NaN on the reference side.
double exposureRatio(const ExposureReference& reference, int32_t cameraIndex, const Frame& frame);
double exposureRatio(const ExposureReference& reference, int32_t cameraIndex,
                     const FrameImageData& record);

} // namespace slam
} // namespace bv
