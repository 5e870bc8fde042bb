/*
 * Builds ceres residuals that hold a list of frame states to a stored linearisation point through
 * one dense matrix. Each constructor sets the two flags, stores the states and then checks its
 * matrices against rows(); that order matters, because storing reads the flags and rows() reads
 * both. During evaluation stackedDifference fills the difference vector from the parameter blocks,
 * and the functor multiplies it by its matrix. Both makeCostFunction methods pass through
 * dynamicCostFunction, which declares to ceres the layout the functor reports.
 */
#include "slam/inertial/DenseStatePriors.h"

#include "slam/geometry/InverseSqrt.h"

#include <ceres/dynamic_autodiff_cost_function.h>
#include <ceres/jet.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace bv {
namespace slam {

namespace {

// Derivative components per evaluation pass of the dynamic cost functions.
constexpr int kDenseStrideJets = 4;
using DenseStateJet = ceres::Jet<double, kDenseStrideJets>;

constexpr int kDensePoseRows = 6;
constexpr int kDenseVectorRows = 3;
constexpr int kDenseBiasRows = 9; // velocity, gyroscope bias, accelerometer bias
// A pose block holds 7 parameters but gives 6 rows, so block sizes and row counts must not be
// swapped. The vector blocks have 3 of each.
constexpr int kDensePoseBlockSize = 7;

void requireSize(const char* what, Eigen::Index rows, Eigen::Index cols, Eigen::Index wantRows,
                 Eigen::Index wantCols)
{
    if (rows == wantRows && cols == wantCols)
        return;
    throw std::invalid_argument(std::string(what) + " is " + std::to_string(rows) + " x " +
                                std::to_string(cols) + ", the states need " +
                                std::to_string(wantRows) + " x " + std::to_string(wantCols));
}

// Takes over the functor and throws on null, before anything is read from it.
template <typename Functor>
std::shared_ptr<ceres::CostFunction> dynamicCostFunction(std::unique_ptr<Functor> functor)
{
    if (!functor)
        throw std::invalid_argument("dense state prior: no functor");
    // Sizes and row count are read while the functor is still owned here; release() below empties
    // the pointer and leaves the cost function as owner.
    const std::vector<int> sizes = functor->blockSizes();
    const int rows = functor->rows();
    auto cost =
        std::make_shared<ceres::DynamicAutoDiffCostFunction<Functor, kDenseStrideJets>>(
            functor.release());
    // Ceres hands over parameters[] in the order the blocks are added, so this order has to match
    // the walk in stackedDifference. One full state has 7 + 4 × 3 = 19 parameters, which takes 5
    // derivative passes at 4 per pass when no block is constant.
    for (int size : sizes)
        cost->AddParameterBlock(size);
    cost->SetNumResiduals(rows);
    return cost;
}

} // namespace

int denseStateRows(bool includePose, bool includeGravity)
{
    return (includePose ? kDensePoseRows : 0) + kDenseBiasRows +
           (includeGravity ? kDenseVectorRows : 0);
}

int denseStateBlockCount(bool includePose, bool includeGravity)
{
    return (includePose ? 1 : 0) + 3 + (includeGravity ? 1 : 0);
}

int DenseStatePrior::rows() const
{
    return denseStateRows(includePose, includeGravity) * int(stateMeans.size());
}

std::vector<int> DenseStatePrior::blockSizes() const
{
    std::vector<int> sizes;
    sizes.reserve(size_t(denseStateBlockCount(includePose, includeGravity)) * stateMeans.size());
    for (size_t i = 0; i < stateMeans.size(); ++i) {
        if (includePose)
            sizes.push_back(kDensePoseBlockSize);
        sizes.insert(sizes.end(), {kDenseVectorRows, kDenseVectorRows, kDenseVectorRows});
        if (includeGravity)
            sizes.push_back(kDenseVectorRows);
    }
    return sizes;
}

// Replaces any earlier states. A part switched off keeps its default from StateMeanRecord, and its
// input is not read.
void DenseStatePrior::storeStates(const std::vector<MarginalStateMean>& states)
{
    stateMeans.assign(states.size(), StateMeanRecord{});
    for (size_t i = 0; i < states.size(); ++i) {
        const MarginalStateMean& in = states[i];
        StateMeanRecord& out = stateMeans[i];
        // Inverted once here, so an evaluation needs just one composition per pose.
        if (includePose)
            out.inversePose = Se3Pose<double>::fromValues(in.pose).inverse();
        out.velocity = Eigen::Vector3d(in.velocity);
        out.gyroBias = Eigen::Vector3d(in.gyroBias);
        out.accelBias = Eigen::Vector3d(in.accelBias);
        if (includeGravity)
            out.gravity = Eigen::Vector3d(in.gravity);
    }
}

// Two cursors run side by side, since a pose advances block by 1 but row by 6. With everything
// included, the first state uses block 0 for rows 0–5, then blocks 1 to 4 for rows 6–8, 9–11,
// 12–14 and 15–17; the second state starts at block 5, row 18.
template <typename T>
void DenseStatePrior::stackedDifference(T const* const* parameters, T* difference) const
{
    int block = 0;
    int row = 0;
    const auto vectorDifference = [&](const Eigen::Vector3d& mean) {
        const T* x = parameters[block++];
        for (int k = 0; k < 3; ++k)
            difference[row++] = x[k] - mean[k];
    };
    for (const StateMeanRecord& mean : stateMeans) {
        if (includePose) {
            // The first four values are scaled to unit length on a copy, as the method is const
            // and the stored record stays as it was.
            Se3Pose<double> inverse = mean.inversePose;
            const double* q = inverse.values;
            const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            for (int k = 0; k < 4; ++k)
                inverse.values[k] /= n;
            // The cast turns the stored values into constants with zero derivatives, so
            // derivatives come from the parameter block alone.
            const Se3Pose<T> delta =
                inverse.cast<T>() * Se3Pose<T>::fromValues(parameters[block++]);
            delta.log(difference + row);
            row += kDensePoseRows;
        }
        vectorDifference(mean.velocity);
        vectorDifference(mean.gyroBias);
        vectorDifference(mean.accelBias);
        if (includeGravity)
            vectorDifference(mean.gravity);
    }
}

CovariancePriorFunctor::CovariancePriorFunctor(const std::vector<MarginalStateMean>& states,
                                               const MarginalCovariance& covariance)
{
    includePose = covariance.includePose;
    includeGravity = covariance.includeGravity;
    storeStates(states);
    requireSize("the state covariance", covariance.matrix.rows(), covariance.matrix.cols(), rows(),
                rows());
    // Computed after the size check and kept, which leaves a plain matrix-vector product for each
    // evaluation.
    sqrtInformation = inverseSqrtDynamic(covariance.matrix);
}

template <typename T>
bool CovariancePriorFunctor::operator()(T const* const* parameters, T* residuals) const
{
    const int n = rows();
    std::vector<T> difference(size_t(n), T(0.0));
    stackedDifference(parameters, difference.data());
    for (int r = 0; r < n; ++r) {
        T sum(0.0);
        // The whole row is summed, so every state value can influence every residual; one full
        // state costs 18 × 18 = 324 products.
        for (int c = 0; c < n; ++c)
            sum += sqrtInformation(r, c) * difference[size_t(c)];
        residuals[r] = sum;
    }
    return true;
}

std::shared_ptr<ceres::CostFunction>
CovariancePriorFunctor::makeCostFunction(std::unique_ptr<CovariancePriorFunctor> functor)
{
    return dynamicCostFunction(std::move(functor));
}

MarginalizationPriorFunctor::MarginalizationPriorFunctor(
    const std::vector<MarginalStateMean>& states, const WindowMatrix& amIn,
    const WindowMatrix& bmIn)
{
    includePose = true;
    includeGravity = true;
    storeStates(states);
    requireSize("the marginalisation prior's Am", amIn.rows(), amIn.cols(), rows(), rows());
    requireSize("the marginalisation prior's Bm", bmIn.rows(), bmIn.cols(), rows(), 1);
    am = amIn;
    bm = bmIn;
}

template <typename T>
bool MarginalizationPriorFunctor::operator()(T const* const* parameters, T* residuals) const
{
    const int n = rows();
    std::vector<T> difference(size_t(n), T(0.0));
    stackedDifference(parameters, difference.data());
    for (int r = 0; r < n; ++r) {
        // The sum starts from the constant term: at the linearisation point the difference is zero
        // and, with finite Am, the residual equals Bm.
        T sum(bm(r, 0));
        for (int c = 0; c < n; ++c)
            sum += am(r, c) * difference[size_t(c)];
        residuals[r] = sum;
    }
    return true;
}

std::shared_ptr<ceres::CostFunction>
MarginalizationPriorFunctor::makeCostFunction(std::unique_ptr<MarginalizationPriorFunctor> functor)
{
    return dynamicCostFunction(std::move(functor));
}

// The operator bodies live in this source file, so other sources can link only against the types
// instantiated here: double for plain residuals and the jet for derivatives. The jet follows
// kDenseStrideJets, so the stride is changed in one place.
template bool CovariancePriorFunctor::operator()<double>(double const* const*, double*) const;
template bool CovariancePriorFunctor::operator()<DenseStateJet>(DenseStateJet const* const*,
                                                                DenseStateJet*) const;
template bool MarginalizationPriorFunctor::operator()<double>(double const* const*,
                                                              double*) const;
template bool MarginalizationPriorFunctor::operator()<DenseStateJet>(DenseStateJet const* const*,
                                                                     DenseStateJet*) const;

} // namespace slam
} // namespace bv
