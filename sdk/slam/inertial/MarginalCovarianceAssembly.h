#pragma once

// Reading the marginal covariance of frames' inertial states out of a solved window into one
// dense symmetric matrix, the MarginalCovariance that a later window turns into a dense prior.
//
// Layout: per state the blocks pose (6, tangent space, when included), velocity 3, gyroscope bias
// 3, accelerometer bias 3, gravity (3, when included), at offset i·stride for state i with
// stride = (6) + 9 + (3). The bias and gravity blocks may be shared by several states (the
// window's shared blocks); a pair of two such shared blocks is then left out of the pair list.

#include "slam/inertial/InertialStateBlocks.h"
#include "slam/window/MarginalRecords.h"
#include "slam/window/WindowCovariance.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// One block of the layout.
struct StateBlockEntry {
    double* block = nullptr;
    int32_t offset = 0; // first row and column of the block in the dense matrix
    int32_t size = 0;   // tangent size
    bool shared = false;
};

// The layout of the states, state after state, within a state in the order above. shared marks
// the gyroscope-bias, accelerometer-bias and gravity entries.
std::vector<StateBlockEntry> buildStateBlockLayout(const InertialBlockSelection& selection,
                                                   const std::vector<InertialStateBlocks>& states,
                                                   bool shared);

// Rows (and columns) of the layout: stride × the number of states.
int stateLayoutRows(const InertialBlockSelection& selection, size_t stateCount);

// Appends the pairs (entry i, entry j), j ≤ i in layout order, that the covariance estimator is
// to compute: every pair except those of two shared entries.
void collectCovarianceBlockPairs(const InertialBlockSelection& selection,
                                 const std::vector<InertialStateBlocks>& states,
                                 CovariancePairList& pairs, bool shared);

// Sizes target square to the layout and fills it from the covariance source: every block at or
// below the diagonal is read, the upper triangle mirrors the lower one, so the result is exactly
// symmetric. A block the source does not answer (a pair the estimator was not asked for or
// could not compute) is written as NaN, and the result is false; true when every block was read.
// The source's own error for a block it does not know (std::out_of_range) passes through.
bool assembleMarginalCovariance(const InertialBlockSelection& selection,
                                const std::vector<InertialStateBlocks>& states,
                                const WindowCovariance& covariance, WindowMatrix& target);

} // namespace slam
} // namespace bv
