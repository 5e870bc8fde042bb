#pragma once

// The texts of the tracker section of the live back end's options and of its tracker list: the
// section's keys, its preset and chooser names, the tracker kinds the tracker factory builds and
// the words of the options it reads that the tracker catalogue does not give. Each is an entry of
// the library's text table (base/options/TextTable.h), fetched by number.

#include "base/options/TextTable.h"

#include <string>

namespace bv {
namespace trackersettext {

// Keys of the tracker section.
inline constexpr int kSetFlagA = 519;
inline constexpr int kConcurrentTracking = 505;
inline constexpr int kChooserName = 510;
inline constexpr int kSetPreset = 678;
inline constexpr int kKeyframeModels = 748; // also a switch of every tracker list element
inline constexpr int kPriorityStickiness = 765;
inline constexpr int kKeyframeModelSettings = 224;
inline constexpr int kTrackerList = 728;

// Keys of the keyframe-model settings object.
inline constexpr int kModelFrameLimit = 376;
inline constexpr int kModelHandoverMode = 226;
inline constexpr int kModelExportMode = 227;
inline constexpr int kModelFirstMapperDistance = 223;
inline constexpr int kModelDepthLimit = 94;
inline constexpr int kModelShareScene = 720;
inline constexpr int kModelPyramid = 749;

// Tracker-set preset names; the no-preset name.
inline constexpr int kSetPresetDepthAndSparse = 647;
inline constexpr int kSetPresetDepthAndCompact = 648;
inline constexpr int kSetPresetDepthAndStereo = 649;
inline constexpr int kNoPreset = 337;

// Tracker presets the set presets name (the tracker option resolution knows them).
inline constexpr int kDepthTrackerPreset = 486;
inline constexpr int kSparseTrackerPreset = 464;
inline constexpr int kCompactTrackerPreset = 472;

// Chooser names: votes, votes refined by the gyroscope, votes refined by agreement.
inline constexpr int kChooseByVotes = 407;
inline constexpr int kChooseByVotesAndRotation = 408;
inline constexpr int kChooseByVotesAndAgreement = 300;

// The priority of a tracker list element (mandatory there; not a tracker option).
inline constexpr int kPriority = 717;

// Tracker kinds, in the order the factory tests them.
inline constexpr int kModelKeyframeKind = 721;
inline constexpr int kModelKeyframeKindAlternate = 723;
inline constexpr int kDepthKind = 725;
inline constexpr int kDepthKindAlternate = 726;
inline constexpr int kLiveIntensityKind = 724;
inline constexpr int kRgbdKind = 689;
inline constexpr int kMeshIcpKind = 697;
inline constexpr int kMeshIcpKindAlternate = 701;
inline constexpr int kMeshDenseKind = 699;
inline constexpr int kMeshDenseKindAlternate = 700;
inline constexpr int kImuOrientationKind = 704;
inline constexpr int kMultiKind = 679;
inline constexpr int kSparseKind = 736;

// Words of the lookup switch: on and off.
inline constexpr int kLookupOn = 36;
inline constexpr int kLookupOff = 327;
// Words of the reference selector, giving 0, 1 and 2.
inline constexpr int kSelectorWords[] = {336, 780, 160};
// Words of the six-way weighting mode, giving 0 to 5.
inline constexpr int kWeightingWords[] = {789, 178, 651, 179, 180, 26};

// Engine options the tracker creation reads: the inertial unit switched off, and available
// (optional, true when absent).
inline constexpr int kEngineImuDisabled = 71;
inline constexpr int kEngineImuAvailable = 72;
// Engine option handed to the keyframe models: the visible camera in place of the infrared one.
inline constexpr const char* kEngineUseVisibleCamera = "useVisibleInsteadOfIOS";

inline std::string key(int text) { return textTableEntry(text); }

} // namespace trackersettext
} // namespace bv
