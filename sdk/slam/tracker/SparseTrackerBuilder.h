#pragma once

// Builds the sparse tracker of a tracker configuration whose kind is the sparse tracker's word:
// fills a sparse configuration from the configuration's sparse rows (and two optional members of
// the engine options), constructs the tracker and hands it the IMU bias priors.
//
// Errors are the option framework's: a missing or null row raises OptionMissingValueException,
// a float row holding a text other than "nan" (any capitalisation), a word outside its row's
// accepted words, a grid size of fewer than two numbers, a bias prior or reference triple of
// fewer than three, a non-numeric element, a frame count that is no finite 32-bit number or
// a sparse configuration group that is no object raise OptionInvalidValueException naming the key
// (and the text).

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include "tracking/dense/config/MultiTrackerBuilder.h"

#include <json/Json.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// Engine options (outside the tracker option catalogue) that the sparse configuration reads when
// present: the reference mesh file (smart-path tokens expanded) and a three-number triple that
// goes with it.
inline constexpr const char* kSparseReferenceMeshPathKey = "sparseReferenceMeshPath";
inline constexpr const char* kSparseReferenceMeshTripleKey = "sparseReferenceMeshTriple";

// Ordered word tables: from (word, value) or (word, callable) pairs, the elements nameCodePair
// and namedFunction make (base/options/EnumValue.h); a later pair does not replace an earlier
// word.
using WordValueMap = std::map<std::string, int32_t>;
using WordCallbackMap = std::map<std::string, KeyframePolicy>;
WordValueMap buildWordValueMap(const std::vector<std::pair<std::string, int32_t>>& pairs);
WordCallbackMap buildWordCallbackMap(
    const std::vector<std::pair<std::string, KeyframePolicy>>& pairs);
// The entry of a word; null when the table does not hold it.
const int32_t* lookupWordValue(const WordValueMap& map, const std::string& word);
const KeyframePolicy* lookupWordCallback(const WordCallbackMap& map, const std::string& word);

// Overwrites the members of `config` that the sparse rows set, in the rows' reading order, and
// applies the sparse configuration group (SparseConfigOptions.h) as its last step; that group's
// errors (an unsupported key, a name outside its table) propagate. The window rows
// sparseMinKeyframes, sparseWindowKeyframes, sparseMarginalise, sparseFixedLag,
// sparseGlobalBundle, sparseRefineStructure, sparseRobustKernel and sparseDepthPoints are stored
// and nothing else: the keyframe window keeps its own settings (SparseConfig.h).
void readSparseConfig(const kvjson::Json& engineOptions, const kvjson::Json& trackerOptions,
                      SparseConfig& config);

// The sparse tracker of a completed tracker configuration; `args.shared` goes to its
// constructor. Given one (the renderer of the scene the tracker tracks in), both scene-depth
// switches are set: the World takes the renderer and the tracker a model-depth source.
std::unique_ptr<SparseTracker> buildSparseTracker(const kvjson::Json& engineOptions,
                                                  const kvjson::Json& trackerOptions,
                                                  const TrackerBuildArgs& args);

} // namespace bv
