#pragma once

// The dense-mapper section of a back end's options: every key it accepts with its default, its
// named presets, the engine settings the mapper creation reads beside it, and the settings
// records handed to the four mapper kinds. Keys, preset names and enumerated values are entries
// of the text table, named here by number; the kind name "Dense" and the float text "NAN" are
// plain texts.

#include "mapping/MapperOptions.h"
#include "mapping/TsdfBlocks.h"
#include "mapping/densegrid/DenseGridTsdfMapper.h"
#include "mapping/multires/MultiResBlocks.h"

#include <json/Json.h>

#include <string>
#include <vector>

namespace bv {

// The record every mapper kind receives, and the kind records: the dense grid's (kind "Dense"),
// the block TSDF mapper's (16-bit and 32-bit kinds) and the multi-resolution mapper's.
using DenseMapperSettings = MapperOptions;
using DenseTsdfMapperKindSettings = DenseGridOptions;
using TsdfMapperKindSettings = TsdfOptions;
using SecondVolumetricMapperSettings = MultiResOptions;

namespace densemapper {

constexpr int kSectionKey = 230; // the section's key in a back end's options
constexpr int kPresetKey = 248;
constexpr int kKindKey = 251;    // mandatory: no default

// Values of the kind option.
constexpr const char* kDenseKind = "Dense"; // text 76
constexpr int kTsdf16Kind = 540;
constexpr int kTsdf32Kind = 541;
constexpr int kMultiResKind = 542;

// Keys of the engine settings.
constexpr int kEngineVoxelSizeKey = 843;
constexpr int kVolumeBoundsInVoxelsKey = 842;
constexpr int kVolumeBoundsInMetersKey = 841;
constexpr int kVerticalExtensionKey = 157; // switches the vertical extension on
constexpr int kCutTopKey = 70;             // read only with the extension on
constexpr int kCutRowsKey = 362;           // read only with the extension on

// The fraction added to the volume's height when the engine's vertical extension is on.
constexpr float kVerticalExtension = 0.3f;

} // namespace densemapper

// The record as the mapper creation starts it before reading: the mapper options' initialisers,
// except that the voxel size, the depth-noise coefficient and the largest depth are unset (NaN)
// and the lens distortion and face normals are off until their options say otherwise.
DenseMapperSettings denseMapperSettingsDefaults();

// Every key of the section with its default (the kind null: mandatory). A new object each call.
kvjson::Json denseMapperDefaults();

// The preset names in the order the resolution tests them (the no-preset name not included).
const std::vector<std::string>& denseMapperPresetNames();

// The overlay of the preset called `name` (exact comparison), built anew: an empty object for the
// no-preset name, null for a name no preset bears.
kvjson::Json denseMapperPresetOverlay(const std::string& name);

} // namespace bv
