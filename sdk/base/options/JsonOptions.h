#pragma once

// JSON documents of the configuration code: loading files, merging user documents over defaults,
// reading mandatory entries and turning JSON arrays into vectors. Failures are the option errors
// (base/options/OptionErrors.h), except for file loading, which reports through its results.

#include "base/geometry/Pose3.h"

#include <json/Json.h>

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// Reads and parses a JSON file (every caller uses the lenient mode: comments and trailing
// commas). On failure the result is null and `error` says why: "Could not open file", or the
// parser's message.
kvjson::Json readJsonFile(const std::string& path, std::string& error,
                          kvjson::Json::ParseMode mode =
                              kvjson::Json::ParseMode::CommentsAndTrailingCommas);

// Reads a file whose object members are keyed by increasing decimal numbers ("0.5", "1", ...),
// in key text order, into (value, number) pairs. A missing or empty file gives true and no
// pairs; a document that is not a non-empty object gives false, and so does a key not greater
// than the one before (the pairs read so far stay). A key that is not a finite number throws
// OptionInvalidValueException.
bool readNumberKeyedJsonFile(const std::string& path,
                             std::vector<std::pair<kvjson::Json, double>>& list);

// Merges `overrides` over `base`: a null side gives the other; otherwise an object with base's
// members, where each member of overrides replaces base's, except that objects are merged member
// by member and arrays with mergeJsonArrays. A non-object never replaces an object.
kvjson::Json mergeJson(const kvjson::Json& base, const kvjson::Json& overrides);
// Object: mergeJson; array: mergeJsonArrays with next's elements; anything else: next.
kvjson::Json mergeJsonValue(const kvjson::Json& current, const kvjson::Json& next);
// An empty base, or one with any element that is not an object: next's elements. Otherwise
// base's length, element i merged with next's element i (kept as it is where next is shorter).
kvjson::Json mergeJsonArrays(const kvjson::Json& base, const kvjson::Json& next);

// Checks a user document against a document of defaults and merges it over them. Every member
// of user must exist in defaults (else OptionNotRecognizedException). With requireMandatory, the
// members whose default is null must have a non-null user value (else the list form of
// OptionMissingValueException, in the key order of defaults).
kvjson::Json applyJsonDefaults(const kvjson::Json& user, const kvjson::Json& defaults,
                               bool requireMandatory);

// Mandatory members of a JSON object; absent or null gives OptionMissingValueException.
// The boolean is the JSON boolean conversion (1 is true, 1.0 is false).
bool requireBoolOption(const kvjson::Json& object, const std::string& key);
// A number, or any capitalisation of "nan" for NaN; another string gives
// OptionInvalidValueException.
float requireFloatOption(const kvjson::Json& object, const std::string& key);

// Readers of numbers and numeric arrays. A string element that is "nan" in any capitalisation
// gives NaN (sign bit set); another string gives OptionInvalidValueException naming `key`.
float jsonToFloat(const kvjson::Json& value, const std::string& key);
// Exactly three numbers; another length or a non-array gives OptionInvalidValueException.
Eigen::Vector3f jsonToVector3f(const kvjson::Json& array, const std::string& key = "unknown");
// A pose from six numbers: angles about x, y and z in degrees, then the translation tx, ty, tz;
// R = Rz·Ry·Rx. Another length or a non-array gives OptionInvalidValueException.
Pose3f jsonToPose(const kvjson::Json& array, const std::string& key = "unknown");
// One entry per array element (none for a non-array).
std::vector<double> jsonToDoubleVector(
    const kvjson::Json& array, const std::string& key = "unknown");
std::vector<float> jsonToFloatVector(const kvjson::Json& array, const std::string& key = "unknown");
// Integer conversion of every element, without a text check.
std::vector<int> jsonToIntVector(const kvjson::Json& array);

// Readers of one member (name, value) of an options object into the destination that a table
// gives for its name; true when the name is in the table (and the value was stored), false when
// not. Strings take a string; numbers take a number, narrowed to the destination's type;
// booleans take a JSON boolean or a number (non-zero is true); objects take an object. A value
// of another kind raises OptionInvalidValueException naming the member.
bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, std::string*>& table);
bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, float*>& table);
bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, double*>& table);
bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, bool*>& table);
bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, kvjson::Json*>& table);
// A named enumeration: the member's string value is looked up in words (word -> integer) and the
// integer stored; a word not in it, or a value that is not a string, raises
// OptionInvalidValueException naming the member.
bool readOptionMember(const std::string& name, const kvjson::Json& value,
                      const std::map<std::string, int32_t*>& table,
                      const std::map<std::string, int32_t>& words);

// Array of three numbers.
kvjson::Json vector3fToJson(const Eigen::Vector3f& vector);
// The six numbers of jsonToPose (angles in degrees, then the translation).
kvjson::Json poseToJson(const Pose3f& pose);

} // namespace bv
