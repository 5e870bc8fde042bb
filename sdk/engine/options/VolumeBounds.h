#pragma once

// The volume-bounds rule of the dense-mapper creation: the mapper's extent in voxels (and, when
// both bounds are given, its voxel size) from the engine settings' two bounds arrays, the extent
// in voxels (text 842) and in metres (text 841). A bounds array counts as given when it is a
// non-empty array; a missing key, a null, another kind of value and an empty array count as
// absent.

#include "mapping/MapperOptions.h"

#include <json/Json.h>

#include <string>

namespace bv {

// The voxel size the mapper creation starts from: the engine's (text 843, read with the float
// reader, so it must be present), replaced by the section's (text 239) when that is not NaN; a
// value of exactly -1 becomes NaN (unset). key: the key the value came from. Throws the option
// errors of the float reader.
float readMapperVoxelSize(const kvjson::Json& engineSettings, const kvjson::Json& section, std::string& key);

// The SDK errors of the rule, by text-table number: no bounds at all, and both bounds with a
// voxel size.
constexpr int kMissingVolumeBoundsError = 11;
constexpr int kConflictingVolumeBoundsError = 10;

// Sets settings.volumeBoundsInVoxels, and settings.voxelSize when both bounds are given, from
// settings.voxelSize (NaN: unset) and the engine settings:
//   - only voxel bounds: the counts are the bounds truncated toward zero;
//   - only metre bounds: each count is bound / voxel size (single precision), truncated;
//   - both: without a voxel size the counts are the voxel bounds and the voxel size the first
//     metre bound over the first voxel bound; with one, the conflict error.
// A bound of zero gives a count of zero: no bound along that axis, and with all three at zero
// (the engine's default metre bounds [0, 0, 0]) an unbounded volume, which the mapper gives its
// nominal extent.
// Throws bv::exception: "<text 11>: You must specify either volumeBoundsInVoxels ..." when neither
// is given; "<text 10>: Cannot have both volumeBoundsInVoxels and volumeBoundsInMeters";
// OptionInvalidValueException naming the bounds key for an array of fewer than three elements,
// for a bound that is negative or not finite, or positive with a count below one or beyond the
// 32-bit range, and naming voxelSizeKey for a voxel size that is not a positive finite
// number afterwards (an unset one included). A bounds element that is a string other than "nan"
// gives OptionInvalidValueException for "unknown". Only the first three elements are read.
void applyVolumeBounds(const kvjson::Json& engineSettings, const std::string& voxelSizeKey,
                       MapperOptions& settings);

} // namespace bv
