/*
 * Lists the parameter blocks of a sequence of inertial states with their places in a dense matrix,
 * then uses that list both to request covariance blocks and to copy them out.
 * buildStateBlockLayout is the common source of order and offsets, so the requested pairs and the
 * assembled matrix agree as long as both calls get the same selection and states.
 * collectCovarianceBlockPairs has to run before the covariance is computed, and
 * assembleMarginalCovariance after it.
 */
#include "slam/inertial/MarginalCovarianceAssembly.h"

#include <limits>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kLayoutPoseSize = 6;
constexpr int32_t kLayoutVectorSize = 3;

// With pose and gravity the stride is 6 + 9 + 3 = 18, without both it is 9. It must equal the sum
// of the sizes appended per state in buildStateBlockLayout, or neighbouring states would overlap
// or leave gaps.
int32_t layoutStride(const InertialBlockSelection& selection)
{
    return (selection.includePose ? kLayoutPoseSize : 0) + 3 * kLayoutVectorSize +
           (selection.includeGravity ? kLayoutVectorSize : 0);
}

} // namespace

int stateLayoutRows(const InertialBlockSelection& selection, size_t stateCount)
{
    return layoutStride(selection) * int(stateCount);
}

std::vector<StateBlockEntry> buildStateBlockLayout(const InertialBlockSelection& selection,
                                                   const std::vector<InertialStateBlocks>& states,
                                                   bool shared)
{
    const int32_t stride = layoutStride(selection);
    const size_t perState =
        3 + (selection.includePose ? 1 : 0) + (selection.includeGravity ? 1 : 0);
    std::vector<StateBlockEntry> layout;
    layout.reserve(perState * states.size());
    int32_t start = 0;
    for (const InertialStateBlocks& state : states) {
        int32_t offset = start;
        // Captures offset by reference, so each call moves the next block along. With everything
        // included, the second state has its pose at 18, velocity at 24, biases at 27 and 30 and
        // gravity at 33, ending at 36.
        const auto append = [&](double* block, int32_t size, bool isShared) {
            layout.push_back({block, offset, size, isShared});
            offset += size;
        };
        if (selection.includePose)
            append(state.pose, kLayoutPoseSize, false);
        append(state.velocity, kLayoutVectorSize, false);
        append(state.gyroBias, kLayoutVectorSize, shared);
        append(state.accelBias, kLayoutVectorSize, shared);
        if (selection.includeGravity)
            append(state.gravity, kLayoutVectorSize, shared);
        start += stride;
    }
    return layout;
}

void collectCovarianceBlockPairs(const InertialBlockSelection& selection,
                                 const std::vector<InertialStateBlocks>& states,
                                 CovariancePairList& pairs, bool shared)
{
    const std::vector<StateBlockEntry> layout = buildStateBlockLayout(selection, states, shared);
    const size_t n = layout.size();
    pairs.reserve(pairs.size() + n * n / 2);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j)
            if (!layout[i].shared || !layout[j].shared)
                pairs.emplace_back(layout[i].block, layout[j].block);
}

bool assembleMarginalCovariance(const InertialBlockSelection& selection,
                                const std::vector<InertialStateBlocks>& states,
                                const WindowCovariance& covariance, WindowMatrix& target)
{
    // Sharing is irrelevant here, because every block is read whatever its flag.
    const std::vector<StateBlockEntry> layout = buildStateBlockLayout(selection, states, false);
    const int rows = stateLayoutRows(selection, states.size());
    target.resize(rows, rows);
    bool complete = true;
    std::vector<double> buffer;
    for (size_t k = 0; k < layout.size(); ++k) {
        for (size_t l = 0; l <= k; ++l) {
            const StateBlockEntry& a = layout[k];
            const StateBlockEntry& b = layout[l];
            buffer.assign(size_t(a.size) * size_t(b.size),
                          std::numeric_limits<double>::quiet_NaN());
            if (!covariance.block(a.block, b.block, buffer.data())) {
                // Whatever the source left there is not a covariance.
                buffer.assign(buffer.size(), std::numeric_limits<double>::quiet_NaN());
                // The loop goes on after a failure, so the remaining blocks are still filled in.
                complete = false;
            }
            // The buffer is row-major with b.size columns. For a velocity row block against a pose
            // column block, element (1, 2) is at 1·6 + 2 = 8.
            for (int32_t r = 0; r < a.size; ++r)
                for (int32_t c = 0; c < b.size; ++c)
                    target(a.offset + r, b.offset + c) = buffer[size_t(r * b.size + c)];
        }
    }
    // Also overwrites the upper half of each diagonal block, which removes any rounding asymmetry,
    // and carries NaN entries across.
    for (int j = 1; j < rows; ++j)
        for (int i = 0; i < j; ++i)
            target(i, j) = target(j, i);
    return complete;
}

} // namespace slam
} // namespace bv
