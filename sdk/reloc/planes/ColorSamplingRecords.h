#pragma once

// The records of the reference-sampling plane-height mode: a frame as the mode keeps it, the
// sample points of a reference keyframe with their per-sample height bins, the votes of
// converged samples in the global height histogram, and the planes found from its peaks.
// Heights are world y values in metres (y down); keys are frame times in whole milliseconds.

#include "reloc/planes/PlaneHeightGeometry.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv {
namespace planes {

constexpr float kUnsetHeight = std::numeric_limits<float>::quiet_NaN();

// One frame: the grey image (and, from a two-camera rig, the second camera's image), the mask,
// the pose, and the image gradients (3 × 3 Sobel divided by 8; border pixels 0).
struct SamplingFrame {
    static constexpr int32_t kRigFrame = 1;
    static constexpr int32_t kSingleImage = 2;

    int32_t kind = kSingleImage;
    int64_t key = 0;           // the frame key
    double midExposure = 0;    // seconds
    CameraImage image;
    CameraImage mask;          // non-zero = usable pixel; may be empty
    Pose3f pose;               // camera to world
    Pose3f inversePose;        // world to camera
    Pose3f secondCameraOffset; // rig frames: inverse of the second camera's extrinsic pose
    std::vector<float> gradientX, gradientY; // width × height, row by row; may be empty
    CameraImage secondImage;   // rig frames only

    bool hasGradients() const
    {
        return !gradientX.empty() && gradientX.size() == size_t(image.width) * size_t(image.height);
    }
};

// One height observation of a sample: which reference, frame and sample, and what was seen.
struct HeightObservation {
    int64_t referenceKey = 0;
    int64_t frameKey = 0;
    int32_t sample = 0;
    float height = 0;
    float variance = 0;
};

struct ObservationKey {
    int64_t referenceKey;
    int64_t frameKey;
    int32_t sample;
    bool operator==(const ObservationKey& o) const
    {
        return referenceKey == o.referenceKey && frameKey == o.frameKey && sample == o.sample;
    }
};

struct ObservationKeyHash {
    size_t operator()(const ObservationKey& k) const
    {
        uint64_t h = uint64_t(k.referenceKey) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(k.frameKey) + 0x7F4A7C15ull + (h << 6) + (h >> 2);
        h ^= uint64_t(uint32_t(k.sample)) + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

// The fused height of one bin of a sample: the mean and variance of its observations.
struct HeightBin {
    std::unordered_map<ObservationKey, HeightObservation, ObservationKeyHash> observations;
    float mean = kUnsetHeight;
    float variance = kUnsetHeight;

    // Adds the observation and fuses it into the mean and variance (a bin without variance
    // takes it as it is); false, changing nothing, when the same observation was offered before.
    bool offer(const HeightObservation& observation);
    // The same, fusing (mean, variance) in place of the observation's own height and variance.
    bool offer(const HeightObservation& observation, float mean, float variance);
    void clear();
};

// True when the bin's estimate mean ± 1.65 σ lies within ±3 cm of centre (a height in metres).
bool isTightEstimate(const HeightBin& bin, float centre);

// The height bins of one sample point, on the global histogram's bin layout.
struct ReferenceHeightSamples {
    ReferenceHeightSamples(int64_t key, float lowest, float highest, float binWidth);

    int64_t key = 0; // the reference key
    float lowest = 0, highest = 0, binWidth = 0;
    std::vector<HeightBin> bins;
};

struct HeightCandidate {
    float height = 0;
    float upper = 0; // bounds of the heights the candidate stands for
    float lower = 0;
    float cost = 0;
};

// A sweep step or a refined candidate: the patch cost and the height it was found at.
struct CostAtHeight {
    float cost;
    float height;
};

// A voting minimum of a cost curve.
struct CurveVote {
    float residual; // its cost
    float height;
    float weight; // the curve's smallest cost over this one's (1 for a perfect match)
};

// A sample point of a reference with its patch, its search state and its height bins.
struct SamplePoint {
    PixelPoint position{{0, 0}}; // pixels in the reference image
    std::vector<float> patchValues;
    std::vector<PixelPoint> patchPositions;
    std::vector<CostAtHeight> sweepResults;
    bool swept = false;
    std::vector<HeightCandidate> candidates;
    std::shared_ptr<ReferenceHeightSamples> heights;
    float finalHeight = kUnsetHeight;
    float finalVariance = kUnsetHeight;
    // The search segment of the last full search in the other frame.
    bool hasSegment = false;
    PixelPoint segmentStart{{0, 0}};
    PixelPoint segmentDirection{{0, 0}};
    int32_t stepCount = 0;

    bool isConverged(float convergedSigma) const
    {
        return finalVariance < convergedSigma * convergedSigma;
    }
};

struct ReferenceKeyframe {
    std::shared_ptr<const SamplingFrame> frame;
    std::vector<SamplePoint> samples;
};

// The vote of a converged sample in the global histogram.
struct HistogramEntry {
    int64_t referenceKey = 0;
    int32_t sample = 0;
    float x = 0, z = 0; // world position of the sample on its plane
    float height = 0;
    float variance = 0;
};

struct EntryKey {
    int64_t referenceKey;
    int32_t sample;
    bool operator==(const EntryKey& o) const
    {
        return referenceKey == o.referenceKey && sample == o.sample;
    }
};

// Cantor pairing of (reference key, sample index) in unsigned 64-bit arithmetic.
struct EntryKeyHash {
    size_t operator()(const EntryKey& k) const
    {
        const uint64_t a = uint64_t(k.referenceKey), b = uint64_t(int64_t(k.sample));
        return size_t((a + b) * (a + b + 1) / 2 + b);
    }
};

using EntryBin = std::unordered_map<EntryKey, HistogramEntry, EntryKeyHash>;

// The global height histogram of the mode: one map of votes per bin.
struct EntryHistogram {
    EntryHistogram(float lowest, float highest, float binWidth);

    // The bin of h, or −1 outside [lowest, highest) and beyond the bins.
    int32_t binOf(float h) const;
    // Inserts the entry into the bin of its height, or replaces the entry of the same key when
    // the new variance is smaller; true when the bin changed.
    bool insertEntry(const HistogramEntry& entry);

    int64_t key = 0;
    float highest = 0;
    float lowest = 0;
    float binWidth = 0;
    std::vector<EntryBin> bins;
};

// The inverse-variance weighted mean position and height of a bin's entries and the variance of
// that mean (1 / Σ 1/variance), summed in double.
struct WeightedBinMean {
    float x = 0, height = 0, z = 0;
    float variance = 0;
};
WeightedBinMean weightedBinMean(const EntryBin& bin);
WeightedBinMean weightedEntryMean(const std::vector<const HistogramEntry*>& entries);

// Makes bin the plane's own: it keeps only the entries within band of planeHeight (returned, the
// plane's samples) and those entries leave every other bin.
std::vector<EntryKey> keepPlaneEntries(EntryHistogram& histogram, int32_t bin, float planeHeight,
                                       float band);

// A plane found from a histogram peak.
struct DetectedPlane {
    std::vector<EntryKey> keys; // the contributing samples
    float height = 0;           // inverse-variance weighted mean
    float variance = 0;
    Pose3f frame;               // origin at the weighted mean point, third axis world +y
    float extentX = 0, extentZ = 0;
};

} // namespace planes
} // namespace bv
