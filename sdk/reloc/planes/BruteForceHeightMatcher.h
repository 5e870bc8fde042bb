#pragma once

// The brute-force mode of the plane-height matcher. For a fixed pattern of sample pixels about
// the image centre it sweeps candidate horizontal planes below the camera and compares the patch
// around each sample with every recent keyframe through each plane; the heights where that
// comparison has a pronounced minimum vote into a per-frame height histogram. The per-frame
// histograms of the last few seconds add up to a global one whose strongest peak is a plane; the
// samples that voted near it are its inliers, and their heights, triangulated under jittered
// camera centres, refine a per-bin height estimate. It reports nothing to the plane sink: its
// results are the per-bin estimates and the debug views.
//
// Poses are camera to world in a gravity-aligned world with y down; heights are world y in
// metres; keys are frame times in whole milliseconds. Not locked: one caller at a time.

#include "reloc/planes/ColorSamplingRecords.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace bv {
namespace planes {

// Window labels of the mode's views.
namespace bruteForceViewLabel {
constexpr const char* kPlanes = "Horizontal Planes";
constexpr const char* kSearch = "Brute Force Search";
constexpr const char* kInliers = "Inlier Samples";
constexpr const char* kGlobalHistogram = "Global Histogram";
constexpr const char* kFrameHistogram = "Current Frame Histogram";
constexpr const char* kInlierStd = "Inlier Samples Height Std";
constexpr const char* kPlaneStd = "Global Planes Height Std";
} // namespace bruteForceViewLabel

// A sample pixel (integer position; rays go through its centre).
using SamplePixel = std::array<int32_t, 2>;

// The height estimate of one global bin.
struct BinHeightEstimate {
    float mean;
    float variance;
};

// A sample that voted near a plane: its pixel and candidate height.
struct InlierSample {
    int32_t x, y;
    float height;
};

// Candidate sets order their minima from the largest residual to the smallest.
using CandidateMinima = std::map<float, float, std::greater<float>>; // residual → height

class BruteForceHeightMatcher
{
public:
    using Config = PlaneHeightMatcher::Config;
    using Keyframes = std::map<int64_t, std::shared_ptr<FrameData>>;

    explicit BruteForceHeightMatcher(const Config& config);

    void setPlaneSink(PlaneSink* sink) { m_sink = sink; }
    // One grey frame with its pose (mask unused). Frames are skipped until one carries a set
    // pose; an image whose buffer does not hold its rows is skipped.
    void processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage& mask);

    // State for the owner and tests.
    const Keyframes& keyframes() const { return m_keyframes; }
    const std::map<int64_t, HeightHistogram>& frameHistograms() const { return m_frameHistograms; }
    const HeightHistogram* globalHistogram() const { return m_globalHistogram.get(); }
    const std::vector<SamplePixel>& samplePoints() const { return m_samplePoints; }
    const std::vector<BinHeightEstimate>& planeEstimates() const { return m_planeEstimates; }
    // Of the last frame: the peak bins and the inlier samples.
    const std::vector<int32_t>& lastPeaks() const { return m_lastPeaks; }
    const std::vector<InlierSample>& lastInliers() const { return m_lastInliers; }

private:
    std::vector<CostAtHeight> computeResidualCurve(size_t j, CameraImage* searchImage) const;
    float patchResidual(size_t j, float height) const;
    int64_t updateKeyframes();
    std::vector<InlierSample> extractPlanesAndInliers(const std::vector<CandidateMinima>& candidates);
    void refineInlierHeights(const std::vector<InlierSample>& inliers);
    void storeFrameVotes(const HeightHistogram& votes);
    void showInlierViews(const std::vector<InlierSample>& inliers, const std::vector<int32_t>& peakBins) const;

    PlaneSink* m_sink = nullptr; // not used by this mode
    Keyframes m_keyframes;
    bool m_hasLastKeyframe = false;
    int64_t m_lastKeyframe = 0;
    std::map<int64_t, HeightHistogram> m_frameHistograms;
    std::unique_ptr<HeightHistogram> m_globalHistogram;
    std::vector<SamplePixel> m_samplePoints;
    std::shared_ptr<FrameData> m_current;
    // The current frame's patch around each sample: grey values, row by row.
    std::vector<std::vector<float>> m_currentPatches;
    std::mt19937 m_random;
    std::vector<BinHeightEstimate> m_planeEstimates;
    std::vector<int32_t> m_lastPeaks;
    std::vector<InlierSample> m_lastInliers;
    Config m_config;
};

// The sample pattern about the centre (trunc(W/2), trunc(H/2)) for 1, 9, 16 or 25 points (row by
// row, 60 pixels across and 40 down), none for other counts; points whose patch of patchSize
// would leave the image are dropped.
std::vector<SamplePixel> bruteForceSamplePattern(int32_t width, int32_t height, int32_t count,
                                                 int32_t patchSize);
// The candidate heights of a camera at height ty: from ty + searchNearOffset in steps of
// searchStep (summed in single precision) while below ty + searchFarOffset.
std::vector<float> bruteForceCandidateHeights(float ty, const PlaneHeightMatcher::Config& config);
// The voting minima of a residual curve (pairs in increasing height), each pair i with
// 2 ≤ i < n − 2 that rises over two steps on both sides, lies within 1.5 times and 16 above
// the curve's smallest residual, at most 0.9 times the largest of its five, and inside
// [lowest, highest).
std::vector<CurveVote> bruteForceCurveVotes(const std::vector<CostAtHeight>& curve, float lowest,
                                            float highest);
// The candidate set of a sample: its minima (unique residuals), largest residual first, cut after
// max(1, candidatesPerSample) entries.
CandidateMinima bruteForceCandidates(const std::vector<CurveVote>& votes, int32_t candidatesPerSample);
// The starting estimates of the global bins: (uniform in [−100, 100) from MTRand seeded 7, 10⁴).
std::vector<BinHeightEstimate> bruteForceStartEstimates(size_t bins);

} // namespace planes
} // namespace bv
