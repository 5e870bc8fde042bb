#pragma once

// The vote-histogram mode of the plane-height matcher. Like the sampled-patch mode it keeps
// reference keyframes with a fixed pattern of sample points and sweeps each sample through
// candidate heights, but every clear cost minimum votes at once into a height histogram of its
// (current frame, reference) pair. The pair histograms of the last few seconds add up to a
// global histogram whose strongest local maxima are the frame's plane heights. Samples whose
// candidates agree with one are refined by jittered triangulation until their height
// converges; the converged samples of all references are clustered by mean shift into planes.
// The mode keeps its planes to itself and reports nothing to the sink.
//
// Poses are camera to world in a gravity-aligned world with y down; heights are world y in
// metres. Not locked: one caller at a time.

#include "reloc/planes/ReferencePatchSweep.h"

#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace bv {
namespace planes {

struct EntryKeyLess {
    bool operator()(const EntryKey& a, const EntryKey& b) const
    {
        return a.referenceKey != b.referenceKey ? a.referenceKey < b.referenceKey : a.sample < b.sample;
    }
};

using ConvergedSamples = std::map<EntryKey, HistogramEntry, EntryKeyLess>;

// A plane of converged samples: its members, their inverse-variance weighted height (with the
// variance of that mean) and weighted horizontal position.
struct PlaneCluster {
    std::vector<EntryKey> members;
    float height = 0;
    float heightVariance = 0;
    float x = 0;
    float z = 0;
};

// A mode of the converged heights: how many heights its kernel reaches, and its centre.
struct HeightMode {
    int32_t support;
    float centre;
};

class HistogramHeightMatcher
{
public:
    using Config = PlaneHeightMatcher::Config;
    // (current frame key, reference key) → that pair's votes.
    using PairHistograms = std::map<std::pair<int64_t, int64_t>, HeightHistogram>;

    // Raises bv::exception naming the field for a costFunction outside 0-2.
    explicit HistogramHeightMatcher(const Config& config);

    void setPlaneSink(PlaneSink* sink) { m_sink = sink; }
    // One grey frame with its pose (mask unused). Frames are skipped until one carries a set
    // pose; an image whose buffer does not hold its rows is skipped.
    void processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage& mask);

    // State for the owner and tests.
    const PatchReferences& references() const { return m_references; }
    const PairHistograms& pairHistograms() const { return m_pairHistograms; }
    const HeightHistogram* histogram() const { return m_histogram.get(); }
    const ConvergedSamples& converged() const { return m_converged; }
    const std::vector<PlaneCluster>& planes() const { return m_planes; }
    // The last frame's plane heights: the global histogram's peaks, bin → height.
    const std::map<int32_t, float>& lastPeaks() const { return m_lastPeaks; }

    // The last step of a frame, for tests: rebuilds the planes from every converged sample when
    // at least two samples converged in this frame.
    void clusterPlanes(const std::vector<EntryKey>& newlyConverged);
    ConvergedSamples& mutableConverged() { return m_converged; }

private:
    void updateReferences();
    void voteReference(PatchReference& reference, HeightHistogram& votes, const FrameData& current);
    void storePairVotes(const HeightHistogram& votes, int64_t referenceKey);
    std::map<int32_t, float> findPeaks() const;
    std::vector<std::pair<int32_t, float>> findInlierSamples(const PatchReference& reference,
                                                             const std::map<int32_t, float>& peaks) const;
    void refineInlierSamples(PatchReference& reference, const FrameData& current,
                             const std::vector<std::pair<int32_t, float>>& inliers,
                             std::vector<EntryKey>& newlyConverged);

    PlaneSink* m_sink = nullptr; // not used by this mode
    PatchReferences m_references;
    PairHistograms m_pairHistograms;
    std::unique_ptr<HeightHistogram> m_histogram;
    ConvergedSamples m_converged;
    std::vector<PlaneCluster> m_planes;
    std::map<int32_t, float> m_lastPeaks;
    std::shared_ptr<FrameData> m_current;
    std::mt19937 m_random;
    ReferencePatchSweep m_sweep;
    Config m_config;
};

// The modes of the heights by mean shift with the kernel K(d) = exp(−5000 d²) for |d| ≤ 0.03 m
// (0 beyond): ten climbs from heights drawn with an MT19937 seeded 0 on every call, each at most
// 100 steps; ordered by support, then centre; modes of equal support whose centres are closer
// than 1.09 mm are one (the first kept).
std::vector<HeightMode> meanShiftModes(const std::vector<float>& heights);
// For each mode, in order, the indices of the heights its kernel reaches (within 3 cm).
std::vector<std::vector<int32_t>> collectModeMembers(const std::vector<HeightMode>& modes,
                                                     const std::vector<float>& heights);

} // namespace planes
} // namespace bv
