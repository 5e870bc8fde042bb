#pragma once

// The component classes of the local bundle adjustment besides the pose component
// (LocalBaPoseComponent.h). Each class has its own pool; the depth and stereo point classes
// derive the point class and report kind 1.
//
// The passive kinds take no part in a problem yet: they gather nothing (gatherFromWorld accepts
// the run), add no block or residual and write nothing back. The depth and stereo point kinds use
// the point kind's residuals as they are.

#include "slam/window/LocalBaComponent.h"
#include "slam/window/LocalBaInertialComponent.h"
#include "slam/window/LocalBaPointData.h"

#include "base/pools/PooledHashContainers.h"

#include <memory>
#include <vector>

namespace bv {
namespace slam {

// Every slot a no-op; kind() is the class's.
class LocalBaPassiveComponent : public LocalBaComponent
{
public:
    void reset() override {}
    bool gatherFromWorld(const LocalBaComponentList&, LocalBaRequest&, const SparseConfig&,
                         World&) override
    {
        return true;
    }
    void prepareProblemData(const SparseConfig&, const LocalBaComponentList&) override {}
    void listCovarianceBlocks(const LocalBaComponentList&, ceres::Problem&, CovariancePairList&,
                              std::vector<CovarianceBlockEntry>&) override
    {
    }
    void visitParameterBlocks(const LocalBaComponentList&, const LocalBaBlockVisitor&) override {}
    void addToProblem(int32_t, const LocalBaComponentList&, ceres::Problem&) override {}
    void afterRound(const LocalBaComponentList&, ceres::Problem&, LocalBaRoundStats&,
                    const WindowCovariance*) override
    {
    }
    void applyToWorld(const LocalBaComponentList&, LocalBaRoundStats&, const SparseConfig&,
                      World&) override
    {
    }
};

// The point landmarks of the window (kind 0): the map points the run's frames host, one block of
// three doubles each, and one reprojection residual per observation made in a frame of the run
// (LocalBaPointComponent.cpp gathers, LocalBaPointRounds.cpp builds, classifies and writes back).
// Round 0 uses level-scaled Huber losses, round 1 plain losses without round 0's outliers; a point
// with a single residual in a round stays out of it. The write-back moves the points, confirms
// accepted observations and removes rejected observations, or the whole point when its host frame
// rejected it or too little support is left.
class LocalBaPointComponent : public LocalBaComponent
{
public:
    using FrameMap = PooledHashMap<FrameId, PointBaFrame, FrameIdHash>;

    LocalBaPointComponent();
    ~LocalBaPointComponent() override;

    void reset() override;
    int32_t kind() const override { return kLocalBaPointKind; }
    bool gatherFromWorld(const LocalBaComponentList& previous, LocalBaRequest& request,
                         const SparseConfig& config, World& world) override;
    void prepareProblemData(const SparseConfig& config,
                            const LocalBaComponentList& previous) override;
    void listCovarianceBlocks(const LocalBaComponentList& previous, ceres::Problem& problem,
                              CovariancePairList& pairs,
                              std::vector<CovarianceBlockEntry>& blocks) override;
    void visitParameterBlocks(const LocalBaComponentList& previous,
                              const LocalBaBlockVisitor& visitor) override;
    void addToProblem(int32_t round, const LocalBaComponentList& previous,
                      ceres::Problem& problem) override;
    void afterRound(const LocalBaComponentList& previous, ceres::Problem& problem,
                    LocalBaRoundStats& stats, const WindowCovariance* covariance) override;
    void applyToWorld(const LocalBaComponentList& previous, LocalBaRoundStats& stats,
                      const SparseConfig& config, World& world) override;

    FrameMap& frames() { return m_frames; }
    const FrameMap& frames() const { return m_frames; }
    std::vector<PointBaResidual>& residuals() { return m_residuals; }
    const std::vector<PointBaResidual>& residuals() const { return m_residuals; }
    bool holdsFixedHostPoints() const { return m_holdFixedHostPoints; }
    int32_t requestMode() const { return m_requestMode; }

    // The landmark an observation names: its host's slot; null when the host is not in the run
    // or the slot index lies outside the host's slots.
    PointBaLandmark* landmarkOf(const PointObservation& observation);
    // Whether a landmark takes residuals: two free views, a free and a fixed one, or a held host
    // point with a free view.
    bool qualifies(const PointBaLandmark& landmark) const;
    // Whether a landmark's block is held constant (a fixed host's point while those are held).
    bool isHeld(const PointBaLandmark& landmark) const
    {
        return m_holdFixedHostPoints && !landmark.hostFree;
    }

private:
    // Whether the point lies closer than the distance limit to its host camera (the host's pose
    // node when it has one, else its pose at gathering).
    bool passesDistanceTest(const LocalBaPoseComponent& poses, const PointBaLandmark& landmark);

    FrameMap m_frames;
    std::unique_ptr<PointBaLossBlock> m_losses;
    std::vector<PointBaResidual> m_residuals;
    bool m_holdFixedHostPoints = false;
    int32_t m_requestMode = kLocalBaLocalWindow;
};

// The flag that asks local-window runs to append -1.0 to the metric series of the same name.
extern const char* const kLocalBaRunMarkerFlag;
// A point at this distance or farther from its host camera is no longer trusted.
constexpr double kLocalBaMaxPointDistance = 30.0;

// Removes a point landmark from the World: its observations, its feature slot and its entries in
// the list of recent point features.
void removeMapPoint(World& world, const FeatureRef& ref);

class LocalBaDepthPointComponent : public LocalBaPointComponent
{
public:
    int32_t kind() const override { return kLocalBaDepthOrStereoPointKind; }
};

class LocalBaStereoPointComponent : public LocalBaPointComponent
{
public:
    int32_t kind() const override { return kLocalBaDepthOrStereoPointKind; }
};

class LocalBaLineComponent : public LocalBaPassiveComponent
{
public:
    int32_t kind() const override { return kLocalBaLineKind; }
};

class LocalBaRelativePoseComponent : public LocalBaPassiveComponent
{
public:
    int32_t kind() const override { return kLocalBaRelativePoseKind; }
};

} // namespace slam
} // namespace bv
