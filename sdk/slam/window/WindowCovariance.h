#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ceres {
class Covariance;
class Problem;
} // namespace ceres

// Marginal covariances of selected parameter blocks of a solved window problem, in the blocks'
// tangent spaces: either from the inverse of the information matrix H = JᵀJ by a sparse LDLᵀ
// factorisation (only the columns of the wanted blocks are solved), or from Ceres' covariance
// estimator. The inertial component keeps such covariances with the frames and turns them into
// priors of later solves, so a result that is not a covariance is never handed out.

namespace bv {

// Block kinds of the covariance lists and their tangent sizes.
constexpr int32_t kPoseBlockKind = 0;        // 6
constexpr int32_t kFirstVectorBlockKind = 1; // 1 to 5: 3
constexpr int32_t kLandmarkBlockKind = 5;    // a landmark's 3-vector, ordered last
// 0 → 6, 1 to 5 → 3, any other kind → 0.
int covarianceTangentSize(int32_t blockKind);

// One parameter block of the window as the covariance step sees it. A block's kind must match
// its tangent size in the problem (its manifold's, or its full size without one).
struct CovarianceBlockEntry {
    double* block = nullptr;
    uint8_t queried = 0; // 1: its covariance is wanted
    int32_t blockKind = 0;
};

// Pairs of blocks whose covariance Ceres' estimator is asked for.
using CovariancePairList = std::vector<std::pair<const double*, const double*>>;

struct WindowCovariance {
    struct Slot {
        int32_t offset = 0; // first row and column of the block in matrix
        int32_t size = 0;   // its tangent size
    };

    explicit WindowCovariance(bool fromSolver);
    ~WindowCovariance();
    WindowCovariance(const WindowCovariance&) = delete;
    WindowCovariance& operator=(const WindowCovariance&) = delete;

    // The size(a) x size(b) covariance between two queried blocks, row-major, into out. From
    // the estimator when useSolverCovariance (false when its computation failed or the pair was
    // not asked for); otherwise from matrix, true. A block that is not a queried entry throws
    // std::out_of_range("invalid unordered_map<K, T> key").
    bool block(const double* a, const double* b, double* out) const;

    // The estimator, present when the covariance comes from it.
    std::unique_ptr<ceres::Covariance> solverCovariance;
    bool solverComputed = false;
    std::set<std::pair<const double*, const double*>> solverPairs;
    // n x m, n the tangent size of all listed blocks, m that of the queried ones: columns of H⁻¹.
    Eigen::MatrixXd matrix;
    std::unordered_map<const double*, Slot> index;
    bool useSolverCovariance;
};

// Fills matrix and index from the problem at its current values: blocks ordered queried entries
// first, then unqueried non-landmark entries, then landmarks (each group in list order; a block
// listed twice counts once, at its first entry; kind-size-0 entries are held constant and add no
// column), J evaluated with the loss applied, H = JᵀJ factored by a simplicial LDLᵀ with AMD
// ordering, and H·X = the first m unit columns solved. False, leaving matrix and index empty,
// when a listed block (of non-zero size) is not in the problem, is held constant or has a kind
// that does not match its tangent size, or when H is singular: a zero or relatively negligible
// pivot, or a condition estimate max|H|·max|X| beyond 1e14 (a window whose gauge or scale
// nothing fixes).
bool computeWindowCovariance(ceres::Problem& problem,
                             const std::vector<CovarianceBlockEntry>& blocks,
                             WindowCovariance& covariance);

// Ceres' estimator for the pairs (SPARSE_QR on EIGEN_SPARSE, SuiteSparse when Eigen's sparse
// support is missing; condition bound 1e-14, the loss applied); its result is kept for block().
void computeSolverCovariance(ceres::Problem& problem, const CovariancePairList& pairs,
                             WindowCovariance& covariance);

// The window step: no covariance when the pair list is empty or the own computation fails; with
// fromSolver the estimator's, otherwise the own route's.
std::unique_ptr<WindowCovariance>
makeWindowCovariance(ceres::Problem& problem, const CovariancePairList& pairs,
                     const std::vector<CovarianceBlockEntry>& blocks, bool fromSolver);

} // namespace bv
