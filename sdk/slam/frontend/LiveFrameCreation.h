#pragma once

// The live-frame creation step, the World's default frame callback: it gives the new frame its
// FrameId in the current session (opening a session when there is none), takes a fresh live slot
// from the World's slot pool (reset and returned when its last holder lets go), takes the
// post-tracking filter's pose as the camera-to-IMU extrinsics while the device rests, has the
// frame assembled from the World's input (LiveFrameAssembly.h) and, on first use, builds the
// table that maps camera intensities to linear ones. Runs on the World's queue.

#include "slam/world/WorldTask.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

// Transfer functions of camera intensities (the image metadata's tone-curve kind).
constexpr int32_t kIntensityTransferBt709 = 1;
constexpr int32_t kIntensityTransferSrgb = 2;
// SparseConfig::intensityMode that asks for the intensity table.
constexpr int32_t kIntensityModeLinearTable = 2;

// Throws std::invalid_argument for a null World; errors of the assembly propagate.
void createLiveFrame(const SparseConfig& config, World* world);

// The 256 entries mapping an 8-bit camera intensity through the inverse of the transfer
// function (BT.709 or sRGB) to a linear intensity above the black level (0..255): entry i is
// v'·(255 − L) + L for v' the linear value of i/255, clamped to [0, 255] and rounded halves away
// from zero, in single precision. False (table untouched) for another kind.
bool buildIntensityTable(int32_t transferKind, int32_t blackLevel, std::vector<uint8_t>& table);

// With intensityMode 2, once per World (while intensityTransferKind is −1): takes the transfer
// kind and black level of the live frame's image metadata (its first camera record's, or its
// own), stores both, and builds the table when the kind has one. A kind without a table is
// stored all the same, so it is not tried again.
void initialiseIntensityTable(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
