#pragma once

// The sampled-patch mode of the plane-height matcher. Whenever the camera has moved or turned
// enough, the frame becomes a reference keyframe with a small set of sample points and their
// patches. In every later frame each sample is swept through candidate heights; the clear
// minima of its cost curve are turned into heights with a variance by jittered triangulation and
// fused into the sample's height profile. Samples whose fused height is certain enough enter a
// global histogram of converged sample heights; whenever it changes, its best supported bins
// become planes. A plane that is new (not within 2 cm of a known one) joins the plane list,
// claims its samples and is reported once to the sink.
//
// Poses are camera to world in a gravity-aligned world with y down; heights are world y in
// metres. Not locked: one caller at a time.

#include "reloc/planes/ReferencePatchSweep.h"

#include <memory>
#include <random>
#include <vector>

namespace bv {
namespace planes {

class SamplingHeightMatcher
{
public:
    using Config = PlaneHeightMatcher::Config;

    // Raises bv::exception naming the field for a costFunction outside 0-2.
    explicit SamplingHeightMatcher(const Config& config);

    void setPlaneSink(PlaneSink* sink) { m_sink = sink; }
    // One grey frame with its pose (mask unused). Frames are skipped until one carries a set
    // pose; an image whose buffer does not hold its rows is skipped.
    void processFrame(const CameraImage& image, const Pose3f& pose, const CameraImage& mask);

    // State for the owner and tests.
    const PatchReferences& references() const { return m_references; }
    const EntryHistogram* histogram() const { return m_histogram.get(); }
    const std::vector<DetectedPlane>& planes() const { return m_planes; }

    // The steps behind processFrame, for tests: the sample's height observations at one
    // candidate, the bins a frame's changes select and the planes they make.
    bool addCandidateHeight(PatchReference& reference, size_t i, const FrameData& current, float h,
                            HeightEstimate estimate);
    std::vector<int32_t> selectPlaneBins() const;
    void commitPlanes(const std::vector<int32_t>& bins);
    // Keeps a converged sample in the global histogram (or its better estimate); true on a change.
    bool insertConvergedSample(const HistogramEntry& entry);
    PatchReferences& mutableReferences() { return m_references; }
    // Anchors the global histogram at the camera height ty (the first frame does this).
    void anchorHistogram(float ty);

private:
    void updateReferences(bool& changed);
    void matchReference(PatchReference& reference, const FrameData& current, bool& changed);
    void assignSamplesToPlane(int32_t bin, const DetectedPlane& plane);
    void showReferenceViews(const PatchReference& reference, const FrameData& current,
                            const std::vector<std::vector<CostAtHeight>>& curves,
                            const std::vector<std::vector<CostAtHeight>>& taken) const;

    PlaneSink* m_sink = nullptr;
    PatchReferences m_references;
    std::unique_ptr<EntryHistogram> m_histogram;
    int64_t m_planeCounter = -1;
    std::vector<DetectedPlane> m_planes;
    std::shared_ptr<FrameData> m_current;
    std::mt19937 m_random;
    ReferencePatchSweep m_sweep;
    Config m_config;
};

} // namespace planes
} // namespace bv
