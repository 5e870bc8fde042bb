#pragma once

// Fixtures of the local bundle adjustment tests: a scripted component that journals the slots the
// driver calls (a test double of the component interface) and a small window World: keyframes of
// one session on an arc, an IMU interval chain through them and a covisibility table linking
// neighbours.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/LocalBaComponent.h"
#include "slam/world/World.h"

#include "base/geometry/Pose3.h"

#include <ceres/cost_function.h>
#include <ceres/problem.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace localba {

using Journal = std::vector<std::string>;

// One residual x − target on the component's own block; or, when failing, a residual whose
// evaluation always fails (the solve then ends with FAILURE).
class OffsetCost : public ceres::CostFunction
{
public:
    OffsetCost(double target, bool failing) : m_target(target), m_failing(failing)
    {
        set_num_residuals(1);
        mutable_parameter_block_sizes()->push_back(1);
    }
    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override
    {
        if (m_failing)
            return false;
        residuals[0] = parameters[0][0] - m_target;
        if (jacobians && jacobians[0])
            jacobians[0][0] = 1.0;
        return true;
    }

private:
    double m_target;
    bool m_failing;
};

struct ScriptedSettings {
    int32_t kind = 0;
    bool gatherResult = true;
    bool failingSolve = false;
    bool throwInPrepare = false;
    std::function<void()> inPrepare; // runs first in prepareProblemData (a gate, say)
};

class ScriptedComponent : public bv::slam::LocalBaComponent
{
public:
    ScriptedComponent(std::string name, std::shared_ptr<Journal> journal,
                      ScriptedSettings settings = {})
        : m_name(std::move(name)), m_journal(std::move(journal)), m_settings(std::move(settings)),
          m_cost(1.5, m_settings.failingSolve)
    {
    }

    void reset() override { log("reset", 0); }
    int32_t kind() const override { return m_settings.kind; }
    bool gatherFromWorld(const bv::slam::LocalBaComponentList& previous,
                         bv::slam::LocalBaRequest& request, const bv::SparseConfig&,
                         bv::slam::World&) override
    {
        log("gather", previous.size());
        lastRequest = request;
        return m_settings.gatherResult;
    }
    void prepareProblemData(const bv::SparseConfig&,
                            const bv::slam::LocalBaComponentList& previous) override
    {
        if (m_settings.inPrepare)
            m_settings.inPrepare();
        if (m_settings.throwInPrepare)
            throw std::out_of_range("invalid unordered_map<K, T> key");
        log("prepare", previous.size());
    }
    void listCovarianceBlocks(const bv::slam::LocalBaComponentList& previous, ceres::Problem&,
                              bv::CovariancePairList&,
                              std::vector<bv::CovarianceBlockEntry>&) override
    {
        log("covariance", previous.size());
    }
    void visitParameterBlocks(const bv::slam::LocalBaComponentList&,
                              const bv::slam::LocalBaBlockVisitor&) override
    {
        log("visit", 0);
    }
    void addToProblem(int32_t round, const bv::slam::LocalBaComponentList& previous,
                      ceres::Problem& problem) override
    {
        log("add" + std::to_string(round), previous.size());
        problem.AddResidualBlock(&m_cost, nullptr, &value);
    }
    void afterRound(const bv::slam::LocalBaComponentList& previous, ceres::Problem&,
                    bv::slam::LocalBaRoundStats&, const bv::WindowCovariance*) override
    {
        log("after", previous.size());
    }
    void applyToWorld(const bv::slam::LocalBaComponentList& previous,
                      bv::slam::LocalBaRoundStats&, const bv::SparseConfig&,
                      bv::slam::World&) override
    {
        log("apply", previous.size());
        appliedValue = value;
    }

    double value = 0.0;
    double appliedValue = std::nan("");
    bv::slam::LocalBaRequest lastRequest;

private:
    // "name.slot/earlier components".
    void log(const std::string& slot, size_t previous)
    {
        m_journal->push_back(m_name + "." + slot + "/" + std::to_string(previous));
    }

    std::string m_name;
    std::shared_ptr<Journal> m_journal;
    ScriptedSettings m_settings;
    OffsetCost m_cost;
};

inline bv::slam::FrameId frameId(uint64_t session, uint64_t index)
{
    return bv::slam::FrameId{session, index};
}

// World from body of keyframe i of the arc: turned by 0.1·i rad about +Y, on a circle of 2 m.
inline Pose3d arcPose(int i)
{
    const double angle = 0.1 * i;
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = std::cos(angle);
    pose.r(0, 2) = std::sin(angle);
    pose.r(2, 0) = -std::sin(angle);
    pose.r(2, 2) = std::cos(angle);
    pose.m[9] = 2.0 * std::sin(angle);
    pose.m[10] = 0.05 * i;
    pose.m[11] = 2.0 - 2.0 * std::cos(angle);
    return pose;
}

// Keyframes (session, 0 .. count − 1) on the arc, chained by IMU intervals one second apart and
// linked by covisibility edges between neighbours (table 0).
class WindowWorld
{
public:
    static constexpr uint64_t kSession = 1;

    explicit WindowWorld(int count, const bv::SparseConfig& config = bv::SparseConfig());

    std::shared_ptr<bv::slam::Frame> addKeyframe(const bv::slam::FrameId& id, const Pose3d& pose);

    void link(const bv::slam::FrameId& a, const bv::slam::FrameId& b)
    {
        world.observationIndex.table(0).addEdge(a, b);
    }

    std::shared_ptr<bv::slam::Frame> frame(uint64_t index) const
    {
        return world.map.findFrameShared(frameId(kSession, index));
    }

    bv::slam::World world;
};

} // namespace localba
