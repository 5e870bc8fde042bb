#include "slam/window/WindowCovariance.h"

#include <ceres/covariance.h>
#include <ceres/crs_matrix.h>
#include <ceres/problem.h>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace bv {

namespace {

constexpr int kPoseTangentSize = 6;
constexpr int kVectorTangentSize = 3;
constexpr size_t kInitialIndexBuckets = 8;
// Smallest accepted ratio of the smallest to the largest LDLᵀ pivot magnitude, and the reciprocal
// of the largest accepted condition estimate of H (the bound the solver's estimator is given
// too): beyond them H counts as singular.
constexpr double kMinReciprocalPivotRatio = 1e-14;

const char* const kMissingKey = "invalid unordered_map<K, T> key";

} // namespace

int covarianceTangentSize(int32_t blockKind)
{
    if (blockKind == kPoseBlockKind)
        return kPoseTangentSize;
    if (blockKind >= kFirstVectorBlockKind && blockKind <= kLandmarkBlockKind)
        return kVectorTangentSize;
    return 0;
}

WindowCovariance::WindowCovariance(bool fromSolver) : useSolverCovariance(fromSolver)
{
    index.max_load_factor(1.0f);
    index.rehash(kInitialIndexBuckets);
}

WindowCovariance::~WindowCovariance() = default;

bool WindowCovariance::block(const double* a, const double* b, double* out) const
{
    if (useSolverCovariance) {
        if (!solverCovariance || !solverComputed)
            return false;
        // The estimator only answers the pairs it computed (in either order).
        if (!solverPairs.count({a, b}) && !solverPairs.count({b, a}))
            return false;
        return solverCovariance->GetCovarianceBlockInTangentSpace(a, b, out);
    }
    const auto ia = index.find(a);
    const auto ib = index.find(b);
    if (ia == index.end() || ib == index.end())
        throw std::out_of_range(kMissingKey);
    const Slot& sa = ia->second;
    const Slot& sb = ib->second;
    for (int r = 0; r < sa.size; ++r)
        for (int c = 0; c < sb.size; ++c)
            out[r * sb.size + c] = matrix(sa.offset + r, sb.offset + c);
    return true;
}

bool computeWindowCovariance(ceres::Problem& problem,
                             const std::vector<CovarianceBlockEntry>& blocks,
                             WindowCovariance& covariance)
{
    covariance.matrix.resize(0, 0);
    covariance.index.clear();

    // Step 1: the column order, queried entries first.
    std::vector<double*> order;
    std::unordered_set<const double*> placed;
    int n = 0;
    int m = 0;
    const auto place = [&](const CovarianceBlockEntry& e, bool queried) -> bool {
        const int size = covarianceTangentSize(e.blockKind);
        if (!placed.insert(e.block).second)
            return true; // listed before: its first entry decides
        if (queried)
            covariance.index.emplace(e.block, WindowCovariance::Slot{m, size});
        if (size == 0)
            return true; // no column: held constant in the evaluation
        if (!e.block || !problem.HasParameterBlock(e.block) ||
            problem.ParameterBlockTangentSize(e.block) != size ||
            problem.IsParameterBlockConstant(e.block))
            return false;
        order.push_back(e.block);
        n += size;
        if (queried)
            m += size;
        return true;
    };
    bool ok = true;
    for (const auto& e : blocks)
        if (e.queried)
            ok = ok && place(e, true);
    for (const auto& e : blocks)
        if (!e.queried && e.blockKind != kLandmarkBlockKind)
            ok = ok && place(e, false);
    for (const auto& e : blocks)
        if (!e.queried && e.blockKind == kLandmarkBlockKind)
            ok = ok && place(e, false);
    if (!ok) {
        covariance.index.clear();
        return false;
    }
    if (n == 0)
        return true; // only blocks without columns: an empty matrix

    // Step 2: the Jacobian at the current values.
    ceres::Problem::EvaluateOptions options;
    options.parameter_blocks = order;
    options.apply_loss_function = true;
    options.num_threads = 1;
    ceres::CRSMatrix crs;
    if (!problem.Evaluate(options, nullptr, nullptr, nullptr, &crs) || crs.num_cols != n) {
        covariance.index.clear();
        return false;
    }

    // Step 3: H = JᵀJ.
    using Sparse = Eigen::SparseMatrix<double>;
    const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor>> jRows(
        crs.num_rows, crs.num_cols, int(crs.values.size()), crs.rows.data(), crs.cols.data(),
        crs.values.data());
    const Sparse j = jRows;
    const Sparse h = (j.transpose() * j).pruned();

    // Step 4: LDLᵀ and the m wanted columns of H⁻¹.
    Eigen::SimplicialLDLT<Sparse, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt;
    ldlt.compute(h);
    if (ldlt.info() != Eigen::Success) {
        covariance.index.clear();
        return false;
    }
    const Eigen::VectorXd pivots = ldlt.vectorD().cwiseAbs();
    if (pivots.size() != n || !(pivots.minCoeff() > kMinReciprocalPivotRatio * pivots.maxCoeff())) {
        covariance.index.clear();
        return false;
    }
    const Eigen::MatrixXd unit = Eigen::MatrixXd::Identity(n, m);
    Eigen::MatrixXd x = ldlt.solve(unit);
    // X's columns are columns of H⁻¹, so max|H|·max|X| bounds the condition of H from below: a
    // direction H cannot see (an unfixed gauge, a scale that nothing measures) shows there even
    // when rounding left its pivot far from zero.
    const double conditionBound = h.coeffs().cwiseAbs().maxCoeff() * x.cwiseAbs().maxCoeff();
    if (ldlt.info() != Eigen::Success || !x.allFinite() ||
        !(conditionBound * kMinReciprocalPivotRatio < 1.0)) {
        covariance.index.clear();
        return false;
    }
    covariance.matrix = std::move(x);
    return true;
}

void computeSolverCovariance(ceres::Problem& problem, const CovariancePairList& pairs,
                             WindowCovariance& covariance)
{
    ceres::Covariance::Options options;
    options.sparse_linear_algebra_library_type =
        ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE) ? ceres::EIGEN_SPARSE
                                                                              : ceres::SUITE_SPARSE;
    options.algorithm_type = ceres::SPARSE_QR;
    options.min_reciprocal_condition_number = kMinReciprocalPivotRatio;
    options.null_space_rank = 0;
    options.num_threads = 1;
    options.apply_loss_function = true;
    covariance.solverCovariance = std::make_unique<ceres::Covariance>(options);
    covariance.solverPairs.clear();
    for (const auto& p : pairs)
        covariance.solverPairs.insert(p);
    covariance.solverComputed = covariance.solverCovariance->Compute(pairs, &problem);
}

std::unique_ptr<WindowCovariance>
makeWindowCovariance(ceres::Problem& problem, const CovariancePairList& pairs,
                     const std::vector<CovarianceBlockEntry>& blocks, bool fromSolver)
{
    if (pairs.empty())
        return nullptr;
    auto covariance = std::make_unique<WindowCovariance>(fromSolver);
    if (fromSolver) {
        computeSolverCovariance(problem, pairs, *covariance);
        return covariance;
    }
    if (!computeWindowCovariance(problem, blocks, *covariance))
        return nullptr;
    return covariance;
}

} // namespace bv
