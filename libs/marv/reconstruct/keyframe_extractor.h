#pragma once

// marv::KeyframeExtractor: chooses the keyframes of a scan, the colour frames whose camera poses
// (stored by the reconstruction in the frames' info records) are spread out in translation and
// orientation, for colouring, texturing and export.

#include <marv/scan/scan_payloads.h>

#include <vector>

namespace marv {

class RgbdSequence;
class Scan;

class KeyframeExtractor
{
public:
    static constexpr float kDefaultMinDistance = 0.2f;      // metres
    static constexpr float kDefaultMinAngle = 0.17453292f;  // radians (10 degrees)
    static constexpr int kMaxKeyframes = 100;

    KeyframeExtractor();
    virtual ~KeyframeExtractor();

    // The names of the keyframes, in the order they were chosen. Candidates are the colour frames
    // with an estimated pose; one is kept when its pose cell (translation by minDistance, Euler
    // angles by minAngle) holds no keyframe yet and every keyframe is at least minDistance away or
    // turned at least minAngle from it. No pixels are loaded.
    virtual ntk::Ptr<RgbdSequenceSubset> computeKeyframes(const RgbdSequence& sequence) const;

    // Appends the scan's keyframes, loaded, with their poses to `out` (never cleared). The subset
    // is computed and stored in the scan when the scan has none; an empty subset is not stored,
    // so that a scan whose frames get poses later is not left without keyframes. Names that no
    // longer load are skipped.
    void extractKeyframes(Scan& scan, std::vector<FrameWithPose>& out) const;

    float minDistance = kDefaultMinDistance;
    float minAngle = kDefaultMinAngle;
};

} // namespace marv
