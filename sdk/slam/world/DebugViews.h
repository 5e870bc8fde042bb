#pragma once

// The World's four debug views and their displayed values. Each view's title is its base name,
// followed by " MCCFId: <index>" when the World is built for camera `multiCameraIndex` other than
// 0 of a multi-camera rig, so that the Worlds of one rig show distinct windows.

#include "slam/world/DebugViewRecords.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace bv {
namespace slam {

struct DebugViews {
    static constexpr size_t kViewValues = 36;

    std::unique_ptr<LiveFrameView> liveFrameView;
    std::unique_ptr<LiveMatchesView> liveMatchesView;
    std::unique_ptr<SparseMapView> sparseMapView;
    std::unique_ptr<SparseStateView> sparseStateView;
    std::array<double, kViewValues> viewValues;

    // The four views titled for multiCameraIndex, the values NaN.
    explicit DebugViews(int32_t multiCameraIndex);
    // Deep copies of the four views and the values.
    DebugViews(const DebugViews& other);
    DebugViews& operator=(const DebugViews&) = delete;
    // Frees the state, map, matches and frame views, in that order.
    ~DebugViews();

    // Resets the four views (titles kept); the values are the World reset's.
    void reset();
    void clearValues();
};

// "<base>" for camera 0, else "<base> MCCFId: <index>".
std::string debugViewTitle(const char* base, int32_t multiCameraIndex);

} // namespace slam
} // namespace bv
