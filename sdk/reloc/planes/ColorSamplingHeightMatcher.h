#pragma once

// The reference-sampling mode of the plane-height matcher (the one the engine runs). Every frame
// may become a reference keyframe, which gets a fixed set of sample points with small intensity
// patches. In later frames that have moved far enough, each sample is searched along the image
// segment that a window of candidate heights sweeps out, and refined between full searches;
// repeated observations are fused per sample into height bins. Samples whose height has
// converged vote, with their horizontal position, into a global height histogram whose peaks
// become planes, reported to the sink once and updated by id afterwards.
//
// Poses are camera to world in a gravity-aligned world with y down; heights are world y in
// metres. Not locked: one caller at a time.

#include "base/metrics/MetricsRegistry.h"
#include "reloc/planes/ColorSamplingRecords.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "tracking/dense/variants/planes/HistogramDistances.h"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bv {
namespace planes {

// Names of the per-frame timing series (milliseconds) that recordTimings fills.
namespace planeTimingSeries {
constexpr const char* kPreparation = "plane_height_preparation_ms";
constexpr const char* kReferences = "plane_height_reference_ms";
constexpr const char* kPeakSearch = "plane_height_peak_search_ms";
constexpr const char* kPlaneUpdate = "plane_height_plane_update_ms";
} // namespace planeTimingSeries

class ColorSamplingHeightMatcher
{
public:
    using Config = PlaneHeightMatcher::Config;
    using References = std::map<int64_t, std::shared_ptr<ReferenceKeyframe>>;

    // Raises bv::exception naming the field for a costFunction outside 0-3 or a
    // histogramWeighting other than 0 or 1.
    explicit ColorSamplingHeightMatcher(const Config& config);

    void setPlaneSink(PlaneSink* sink) { m_sink = sink; }
    void processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage& mask);
    void processMultiCameraFrame(const MultiCameraColorFrame& frame, const Pose3f& pose,
                                 const CameraImage& mask);
    // The per-frame body; secondImage (with the second camera's pose in its metadata) is empty
    // for a single camera. Frames are skipped until one carries a set pose.
    void processImages(const CameraImage& image, const CameraImage& secondImage, const Pose3f& pose,
                       const CameraImage& mask);

    // State for the owner and tests.
    bool hasHistogram() const { return m_histogram != nullptr; }
    const EntryHistogram* histogram() const { return m_histogram.get(); }
    const References& references() const { return m_references; }
    bool lastFrameWasFullSearch() const { return m_lastFullSearch; }
    MetricsRegistry& timings() { return m_timings; }

private:
    friend struct ColorSamplingSearch;
    friend struct ColorSamplingSearcher;

    void updateReferences();
    void addReference();
    void matchReference(ReferenceKeyframe& reference, const SamplingFrame& current, bool full);
    void matchSecondCamera(ReferenceKeyframe& reference);
    void showViews(const ReferenceKeyframe& reference, const SamplingFrame& frame, bool full) const;
    void findHistogramPeaks(std::vector<int32_t>& peaks);
    void updatePlanesFromPeaks(const std::vector<int32_t>& peaks);
    bool isPeakElongated(int32_t bin) const;
    void commitPlaneInliers(int32_t bin, float planeHeight);
    std::vector<std::array<WorldPoint, 4>> collectPatchFootprints(int32_t bin) const;
    void removeReferenceEntries(int64_t referenceKey);

    PlaneSink* m_sink = nullptr;
    int32_t m_frameCounter = 0;
    bool m_histogramChanged = false;
    References m_references;
    References::iterator m_latestReference;
    std::unique_ptr<EntryHistogram> m_histogram;
    int64_t m_planeIdCounter = -1;
    std::vector<DetectedPlane> m_planes;
    std::shared_ptr<SamplingFrame> m_current;
    std::mt19937 m_random;
    HistogramDistance m_patchDistance = nullptr;
    Config m_config;
    MetricsRegistry m_timings;
    bool m_lastFullSearch = false;
};

// The sample placements and the rules of a cost curve, shared by the mode and its tests.
// Fixed pattern about the image centre for 1, 9, 16 or 25 points, else none.
std::vector<PixelPoint> fixedSamplePattern(int32_t width, int32_t height, int32_t count);
// The strongest-gradient pixel of each cell of a 5 × 5 grid over the central 70 % of the image
// (count 25 only, else none); with a mask only masked pixels take part and an empty cell gives
// no point, without one an empty cell gives (−0.5, −0.5).
std::vector<PixelPoint> gradientGridSamples(const CameraImage& image, const CameraImage* mask,
                                            int32_t count);
// Whether step k of a cost curve is an accepted local minimum, u being the curve's smallest
// cost and halfWindow the steps each side that must rise. With lenientWalls a rise compared
// with a NaN cost passes and the wall height starts from 0 (the reference-patch modes);
// otherwise a NaN in the walls fails.
bool isLocalCostMinimum(const std::vector<CostAtHeight>& results, size_t k, float u,
                        int32_t halfWindow, int32_t costFunction, bool lenientWalls = false);
// The refined candidate: (NaN, NaN) once the sideways shift reaches 2 pixels.
CostAtHeight refinedResult(float cost, float height, float shift);
// The peak among the inner bins not yet taken (the first and last bins never are): the largest
// smoothed value when at least threshold; ties go to the bin whose widening neighbourhood sums
// most, and to the first tied bin once the neighbourhood covers the histogram. −1 for none.
int32_t selectPeakBin(const std::vector<float>& smoothed, const std::vector<bool>& taken, float threshold);
// Up to count peaks by selectPeakBin, each taken before the next is chosen.
std::vector<int32_t> selectPeakBins(const std::vector<float>& smoothed, int32_t count, float threshold);

} // namespace planes
} // namespace bv
