#pragma once

// Private engine options switched from the capture-session settings file
// ("[AppDocuments]/CaptureSessionSettings.json"): its top-level object "private" sets six flags
// of the engine's private options before the engine is initialised. Each member is read as a
// boolean: a JSON boolean gives its value, an integer is true when not zero, any other non-null
// value is false; a null member is an error.

#include <string>

namespace PE {

// The six keys of "private", each with the flag it sets.
inline constexpr const char* kPrivateOptionsMember = "private";
inline constexpr const char* kPrivateFlag1Key = "private_flag_1";
inline constexpr const char* kPrivateFlag2Key = "private_flag_2";
inline constexpr const char* kSetupFlag1Key = "setup_flag_1";
inline constexpr const char* kSetupFlag7Key = "setup_flag_7";
inline constexpr const char* kPrivateFlag3Key = "private_flag_3";
inline constexpr const char* kSetupFlag12Key = "setup_flag_12";

// Where the six values go, in the order of the keys above (the engine's private options: its
// three private flags, the first and seventh set-up flags and the twelfth set-up flag). Every
// pointer must be valid.
struct PrivateOptionTargets {
    bool* privateFlag1;
    bool* privateFlag2;
    bool* firstSetupFlag;
    bool* seventhSetupFlag;
    bool* privateFlag3;
    bool* setupFlag12;
};

// Reads "private" of the JSON file at `path` into the targets; members it lacks leave their flag
// unchanged. False, with nothing changed, when the file cannot be read, is not a JSON object or
// has no "private"; true otherwise. A null "private" or a null member throws
// OptionMissingValueException (bv::exception) naming it; flags read before it keep their values.
bool readPrivateOptions(const std::string& path, const PrivateOptionTargets& targets);

// The same on the capture-session settings file.
bool loadPrivateOptionsFromJson(const PrivateOptionTargets& targets);

} // namespace PE
