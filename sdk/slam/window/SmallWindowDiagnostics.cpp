// The small window's optional diagnostics: the positive-definiteness check of the window
// covariance, the factor graph as DOT text, and the report of each frame's parameter changes and
// factor costs over a solve. None of them changes the estimate.

#include "slam/window/SmallWindowRefiner.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/records/SparseConfig.h"

#include "base/Log.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <sstream>

namespace bv {
namespace slam {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kMillimetresPerMetre = 1000.0;
constexpr double kCentimetresPerMetre = 100.0;

// Length of the difference of two 3-vectors, not the difference of their lengths: (3, 0, 0) to (0,
// 3, 0) gives about 4.24, not 0.
double changeNorm(const double* before, const double* after)
{
    return (Eigen::Vector3d(after[0], after[1], after[2]) -
            Eigen::Vector3d(before[0], before[1], before[2]))
        .norm();
}

bool isVisualKind(int32_t kind)
{
    return kind == kSmallWindowMonoPoint || kind == kSmallWindowTwoCameraPoint ||
           kind == kSmallWindowRectifiedPoint;
}

// Whether the symmetric matrix is positive definite; when it is not, text receives its
// eigenvalues and the matrix.
bool checkPositiveDefinite(const std::string& name, const Eigen::MatrixXd& m, std::string& text)
{
    // Eigen reads only the lower triangle here, so an asymmetric matrix is not noticed.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(m, Eigen::EigenvaluesOnly);
    const Eigen::VectorXd l = eigen.eigenvalues();
    // A failed decomposition, a NaN or an eigenvalue of exactly zero all count as not positive
    // definite. Finiteness is tested first because minCoeff gives no dependable answer with NaN
    // present.
    if (eigen.info() == Eigen::Success && l.allFinite() && l.minCoeff() > 0.0)
        return true;
    std::ostringstream out;
    out << name << ": not positive definite\neigenvalues: " << l.transpose() << "\n" << m << "\n";
    text = out.str();
    return false;
}

const FactorCostSums& sumsOf(const FactorCostTally& tally, const FrameId& id)
{
    // Static because a reference is returned: a frame without an entry reads these default sums,
    // while a found entry lives only as long as its tally.
    static const FactorCostSums none;
    const auto found = tally.perFrame.find(id);
    return found == tally.perFrame.end() ? none : found->second;
}

} // namespace

void SmallWindowGraph::addNode(const std::string& node, const std::string& attributes)
{
    // The attributes are pasted in as DOT text, so the caller supplies any quoting they need.
    m_statements.push_back("\"" + node + "\" [" + attributes + "];");
}

void SmallWindowGraph::addEdge(const std::string& from, const std::string& to,
                               const std::string& attributes)
{
    m_statements.push_back("\"" + from + "\" -> \"" + to + "\" [" + attributes + "];");
}

std::string SmallWindowGraph::dot() const
{
    std::string out = "digraph \"" + m_name + "\" {\n";
    for (const std::string& s : m_statements)
        out += "  " + s + "\n";
    return out + "}\n";
}

std::string graphNodeName(const FrameId& id)
{
    // Pads to at least five digits and never cuts: a w1 of 42 gives Frame00042.
    return formatString("Frame%05llu", static_cast<unsigned long long>(id.w1));
}

void stateCheck(SmallWindowState& state, const SparseConfig& config, const char* label)
{
    // The row test also keeps an empty matrix from the eigenvalue check, whose minCoeff needs at
    // least one value.
    if (!config.smallWindowStateCheck || state.windowCovariance.covariance.matrix.rows() < 1)
        return;
    const std::string name = std::string(label) + "-dumpWindowState";
    std::string text;
    if (!checkPositiveDefinite(name, state.windowCovariance.covariance.matrix, text)) {
        // Written only on failure, so a later check that passes leaves the previous text in place.
        state.lastStateCheck = text;
        BV_LOG_WARNING("%s", text.c_str());
    }
}

// Run once before and once after a solve, it gives the two tallies that composeCostReport
// compares. It evaluates at the parameter blocks' current values, so the moment of the call
// decides what is measured.
FactorCostTally tallyFactorCosts(const ProblemOptimizationData& data, ceres::Problem& problem)
{
    FactorCostTally tally;
    for (const WindowFactor& factor : data.factors) {
        const bool visual = isVisualKind(factor.kind);
        if ((!visual && factor.kind != kSmallWindowInertial) || !factor.residualBlockId)
            continue;
        double cost = 0.0;
        // With true, the loss function is applied, so the cost is half the squared residual norm
        // after the loss: residuals (3, 4) without a loss give 12.5. A factor that cannot be
        // evaluated adds neither cost nor count.
        if (!problem.EvaluateResidualBlock(factor.residualBlockId, true, &cost, nullptr, nullptr))
            continue;
        // Looked up after the skips, so a frame gets an entry only once one of its factors has
        // been counted.
        FactorCostSums& frame = tally.perFrame[factor.frameId];
        // The tally is itself a FactorCostSums holding the window totals, so one pass updates both
        // it and the frame. The cast gives the braced list a single pointer type.
        for (FactorCostSums* sums : {static_cast<FactorCostSums*>(&tally), &frame}) {
            if (visual) {
                ++sums->visualCount;
                sums->visualCost += cost;
            } else {
                ++sums->inertialCount;
                sums->inertialCost += cost;
            }
        }
    }
    return tally;
}

std::string composeCostReport(const FactorCostTally& before, const FactorCostTally& after,
                              const std::vector<FrameOptimizationData>& snapshots,
                              const FrameDataList& frames)
{
    std::string report;
    // Snapshots and frames are paired by position, not by id, so both must keep the same order;
    // the surplus of the longer list is left out.
    for (size_t i = 0; i < frames.size() && i < snapshots.size(); ++i) {
        const FrameOptimizationData& was = snapshots[i];
        const FrameOptimizationData& now = *frames[i];
        // Identity when the pose did not change. The translation reported below is that of this
        // relative transform, not the difference of the two stored translations.
        const Se3Pose<double> relative =
            Se3Pose<double>::fromValues(was.pose) * Se3Pose<double>::fromValues(now.pose).inverse();
        // Through the rotation matrix, so that the angle is that of a unit quaternion.
        const Se3Pose<double> unit = toQuaternionTranslation(poseFromRotation(relative));
        const double* q = unit.values;
        // atan2 stays accurate for the tiny angles expected here, where an arccosine of q[3] would
        // lose digits. For example, a vector part of length 0.0872 with q[3] = 0.9962 gives 10
        // degrees.
        const double angle =
            2.0 * std::atan2(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), q[3]);
        const double translation =
            Eigen::Vector3d(relative.values[4], relative.values[5], relative.values[6]).norm();
        // The bracketed values are the changes of gyro bias, accelerometer bias and gravity, in
        // that order. A translation of 0.0123 prints as 12.3 mm.
        report += formatString(
            "PARAMS: %.1f mm  %.2f deg  %.1f cmps  (%.2f deg  %.3f mps2  %.3f mps2)\n",
            translation * kMillimetresPerMetre, angle * kDegreesPerRadian,
            changeNorm(was.velocity, now.velocity) * kCentimetresPerMetre,
            changeNorm(was.gyroBias, now.gyroBias) * kDegreesPerRadian,
            changeNorm(was.accelBias, now.accelBias), changeNorm(was.gravity, now.gravity));
        const FactorCostSums& b = sumsOf(before, now.frameId);
        const FactorCostSums& a = sumsOf(after, now.frameId);
        // Each side of the arrow lists the inertial cost, then the visual one; the count in
        // brackets is that of the visual factors in the later tally.
        report += formatString("  COST: id=%05llu  %.2f %.2f -> %.2f %.2f  (%d)\n\n",
                               static_cast<unsigned long long>(now.frameId.w1), b.inertialCost,
                               b.visualCost, a.inertialCost, a.visualCost, a.visualCount);
    }
    return report;
}

} // namespace slam
} // namespace bv
