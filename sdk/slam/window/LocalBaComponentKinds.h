#pragma once

// The component classes of the local bundle adjustment besides the pose component
// (LocalBaPoseComponent.h). Each class has its own pool; the depth and stereo point classes
// derive the point class and report kind 1.
//
// These kinds take no part in a problem yet: they gather nothing (gatherFromWorld accepts the
// run), add no block or residual and write nothing back. Runs composed with them solve the poses
// and whatever other components hold.

#include "slam/window/LocalBaComponent.h"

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

class LocalBaPointComponent : public LocalBaPassiveComponent
{
public:
    int32_t kind() const override { return kLocalBaPointKind; }
};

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

class LocalBaInertialComponent : public LocalBaPassiveComponent
{
public:
    static constexpr uint8_t kDefaultFactorOption = 1;

    int32_t kind() const override { return kLocalBaInertialKind; }
    void reset() override { factorOption = kDefaultFactorOption; }

    // Handed to the inertial factor builders; a global run may clear it before preparing.
    uint8_t factorOption = kDefaultFactorOption;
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
