#pragma once

// The option sections of the sparse configuration: the engine options' sparse group (the tracker
// configuration's sparse overrides member) applied to a SparseConfig. The main section
// "SparseConfig" holds the record's options with two nested sections, "LoopClosingConfig" and
// "GraphRelaxationConfig"; three members are read afterwards by sections of their own (the
// global bundle adjustment, "SmallWindowRefinement" and "SemanticSegmentation"). Keys and
// value names are entries of the text table (base/options/TextTable.h).
//
// Every option found in the JSON overwrites its field; absent options leave fields as they are.
// Errors leave the fields written before them in place:
//  - a key a section does not know: OptionNotRecognizedException;
//  - a value name outside its table (or not a string): OptionInvalidValueException;
//  - a policy name of the three policy lists outside its table: std::out_of_range
//    ("invalid unordered_map<K, T> key");
//  - a pose-prior member that is not an array of at least three elements: std::out_of_range
//    ("invalid vector<T> subscript").

#include "slam/records/SemanticSegmentationSettings.h"
#include "slam/records/SparseConfig.h"

#include <json/Json.h>

namespace bv {

// Applies `options` (an object; null changes nothing but the consistency steps) to `config`,
// derives the policy, list and flag members, copies the second extractor's shared settings from
// the first, and runs the three sub-sections. True (each sub-section answers true).
bool applySparseConfigOptions(const kvjson::Json& options, SparseConfig& config);

// The sub-sections, each applied from the member the main section captured.
bool applyGlobalBundleAdjustmentOptions(const kvjson::Json& options, SparseConfig& config);
bool applySmallWindowRefinementOptions(const kvjson::Json& options, SparseConfig& config);
bool applySemanticSegmentationOptions(const kvjson::Json& options,
                                      slam::SemanticSegmentationSettings& settings);

// Every option of the sections over `config` with the field's current value: the main
// section's JSON form, in which the three captured members hold the sub-sections' JSON forms.
kvjson::Json sparseConfigOptionsJson(SparseConfig& config);

} // namespace bv
