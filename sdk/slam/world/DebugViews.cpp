/*
 * Owns a World's debug views and takes them through creation, deep copy, reset and destruction by
 * way of the generic view helpers. Titles are fixed at construction, and copies and resets keep
 * them. reset leaves viewValues alone, so a caller that wants those blank too has to call
 * clearValues.
 */
#include "slam/world/DebugViews.h"

#include <limits>

namespace bv {
namespace slam {

namespace {

template <typename View>
std::unique_ptr<View> copyOrEmpty(const std::unique_ptr<View>& source)
{
    // copyView needs an object to read, so an empty pointer is handled here and stays empty in the
    // copy.
    return source ? copyView(*source) : nullptr;
}

} // namespace

std::string debugViewTitle(const char* base, int32_t multiCameraIndex)
{
    if (multiCameraIndex == 0)
        return base;
    // Index 2 turns "liveFrame" into "liveFrame MCCFId: 2".
    return std::string(base) + " MCCFId: " + std::to_string(multiCameraIndex);
}

DebugViews::DebugViews(int32_t multiCameraIndex)
    : liveFrameView(createView<LiveFrameView>(debugViewTitle("liveFrame", multiCameraIndex))),
      liveMatchesView(createView<LiveMatchesView>(debugViewTitle("liveMatches", multiCameraIndex))),
      sparseMapView(createView<SparseMapView>(debugViewTitle("Sparse Map", multiCameraIndex))),
      sparseStateView(createView<SparseStateView>(debugViewTitle("Sparse State", multiCameraIndex)))
{
    // The array has no initialiser of its own and would otherwise hold indeterminate values.
    clearValues();
}

DebugViews::DebugViews(const DebugViews& other)
    : liveFrameView(copyOrEmpty(other.liveFrameView)),
      liveMatchesView(copyOrEmpty(other.liveMatchesView)),
      sparseMapView(copyOrEmpty(other.sparseMapView)),
      sparseStateView(copyOrEmpty(other.sparseStateView)), viewValues(other.viewValues)
{
}

DebugViews::~DebugViews()
{
    destroyView(sparseStateView);
    destroyView(sparseMapView);
    destroyView(liveMatchesView);
    destroyView(liveFrameView);
}

void DebugViews::reset()
{
    resetView(liveFrameView);
    resetView(liveMatchesView);
    resetView(sparseMapView);
    resetView(sparseStateView);
}

void DebugViews::clearValues() { viewValues.fill(std::numeric_limits<double>::quiet_NaN()); }

} // namespace slam
} // namespace bv
