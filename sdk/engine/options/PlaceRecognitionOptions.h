#pragma once

// The place-recognition section of a back end's options: every key it accepts with its default,
// its named presets, and the four settings records the place recognisers are built from. Keys,
// preset names and enumerated values are entries of the text table, named here by number.
//
// The records are the recognisers' own: the keyframe index (and its multi-session form) takes an
// index record and a match record, the forest relocaliser a training and an estimation record,
// and the passive recogniser two fixed records (SharedRendererSettings::engineDefaults()).

#include "reloc/forest/TrainingOptions.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/relocalizer/PoseEstimation.h"

#include <json/Json.h>

#include <string>
#include <vector>

namespace bv {

// The construction defaults of the two keyframe-index records and of the relocaliser's training
// record are their member initialisers; the estimation record has none (every field is read).
using KeyframeIndexSettings = KeyframeIndex::IndexSettings;
using KeyframeMatchSettings = KeyframeIndex::RelocalizationSettings;
using RelocalizerSettings = reloc::TrainingOptions;
using RelocalizerSecondarySettings = reloc::EstimationOptions;

namespace placerecognition {

constexpr int kSectionKey = 430; // the section's key in a back end's options
constexpr int kPresetKey = 436;
constexpr int kTypeKey = 438;    // mandatory: no default

// Values of the type option.
constexpr int kKeyframeIndexType = 433;
constexpr int kMultiSessionIndexType = 434;
constexpr int kRelocalizerType = 437;
constexpr int kPassiveType = 431;

} // namespace placerecognition

// Every key of the section with its default (the type null: mandatory). A new object each call.
kvjson::Json placeRecognitionDefaults();

// The preset names in the order the resolution tests them (the no-preset name not included).
const std::vector<std::string>& placeRecognitionPresetNames();

// The overlay of the preset called `name` (exact comparison), built anew: an empty object for the
// no-preset name, null for a name no preset bears.
kvjson::Json placeRecognitionPresetOverlay(const std::string& name);

} // namespace bv
