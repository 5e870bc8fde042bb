#pragma once

// Finds horizontal planes (the floor, table tops) and their heights from a stream of 8-bit grey
// camera images whose camera-to-world poses are known in a gravity-aligned world with y down.
// It sweeps horizontal planes: for a candidate height it maps image patches between the current
// frame and recent reference frames through the plane, measures how well they agree, and
// accumulates the heights that agree best in a height histogram whose peaks are the planes. The
// matcher is a front over interchangeable algorithms (modes); the configuration picks one.
//
// Not locked: its owner calls it from one thread at a time and reads the plane sink between
// calls.

#include "reloc/planes/PlaneHeightGeometry.h"
#include "tracking/dense/variants/planes/PlaneMatchingSettings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class MultiCameraColorFrame;

namespace planes {

class BruteForceHeightMatcher;
class ColorSamplingHeightMatcher;
class HistogramHeightMatcher;
class SamplingHeightMatcher;

// One reported plane.
struct PlaneRecord {
    uint64_t id = 0; // the reporting mode's running plane number, from 0
    // a·x + b·y + c·z + d = 0 in the world; a horizontal plane at height h is (0, −1, 0, h).
    std::array<double, 4> plane{{0, 0, 0, 0}};
    // The plane's frame in the world (camera-to-world convention): its rectangle is spanned by
    // the local x and y axes around the origin.
    Pose3f pose;
    float extent1 = 0; // metres along local x; NaN when unknown
    float extent2 = 0; // metres along local y
    // Patch footprints: four world points each.
    std::vector<std::array<WorldPoint, 4>> footprints;
};

// Where a mode reports planes: add for a new plane, addOrUpdate for a changed one (remove is
// never called by the matcher).
class PlaneSink
{
public:
    virtual void add(const PlaneRecord& record) = 0;
    virtual void addOrUpdate(const PlaneRecord& record) = 0;
    virtual void remove(uint64_t id) = 0;
    virtual ~PlaneSink();
};

class PlaneHeightMatcher
{
public:
    using Config = PlaneMatchingSettings;
    enum Mode : int32_t {
        BruteForce = 1,
        ReferenceHistograms = 2,
        ReferenceSampling = 3,
        ColorReferenceSampling = 4,
    };

    // Builds the mode that config.mode names; any other mode value gives a matcher that ignores
    // every call. A configuration the mode cannot run raises bv::exception naming the field: a
    // costFunction outside 0-2 (modes 2, 3) or 0-3 (mode 4), or in mode 4 a histogramWeighting
    // other than 0 or 1. (Mode 1 compares by mean-free differences for costFunction 1 and by
    // absolute differences for any other value.)
    explicit PlaneHeightMatcher(const Config& config);
    ~PlaneHeightMatcher();
    PlaneHeightMatcher(const PlaneHeightMatcher&) = delete;
    PlaneHeightMatcher& operator=(const PlaneHeightMatcher&) = delete;

    // One grey frame with its pose; mask (same size, non-zero = floor) may be empty.
    void processFrame(const CameraImage& image, const Pose3f& cameraPose, const CameraImage& mask);
    // A two-camera colour frame (mode 4 only; other modes ignore it).
    void processMultiCameraFrame(const MultiCameraColorFrame& frame, const Pose3f& cameraPose,
                                 const CameraImage& mask);
    // Not owned: the caller keeps the sink alive for the matcher's lifetime.
    void setPlaneSink(PlaneSink* sink);
    // True when the caller should compute a floor mask for each frame (mode 4, samplingMode 2).
    bool wantsSegmentationMask() const;
    // True once the active mode has a height histogram anchored by a posed frame.
    bool isReady() const;

    const Config& config() const { return m_config; }
    // The active mode's algorithm; null in the other modes.
    const BruteForceHeightMatcher* bruteForce() const { return m_bruteForce.get(); }
    const HistogramHeightMatcher* referenceHistograms() const { return m_referenceHistograms.get(); }
    const SamplingHeightMatcher* referenceSampling() const { return m_referenceSampling.get(); }
    const ColorSamplingHeightMatcher* colorSampling() const { return m_colorSampling.get(); }

private:
    Config m_config;
    // One slot per mode, in mode order (destroyed from mode 4 down); only config.mode's is set.
    std::unique_ptr<BruteForceHeightMatcher> m_bruteForce;
    std::unique_ptr<HistogramHeightMatcher> m_referenceHistograms;
    std::unique_ptr<SamplingHeightMatcher> m_referenceSampling;
    std::unique_ptr<ColorSamplingHeightMatcher> m_colorSampling;
};

} // namespace planes
} // namespace bv
