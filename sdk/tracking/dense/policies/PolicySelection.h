#pragma once

// Choosing the sparse frame decision policies by name, as the engine options and the tracker
// configuration do. An unknown name raises OptionInvalidValueException naming the option key
// given by the caller and the name.

#include "tracking/dense/policies/SparsePolicyContext.h"

#include <cstdint>
#include <string>

namespace bv {
namespace policynames {

// Keyframe-selection policies, in the order the tracker configuration lists them (its words are
// tracking/dense/config/TrackerOptionWords.h's keyframe policy words).
inline constexpr const char* kNever = "never";
inline constexpr const char* kRatio = "ratio";
inline constexpr const char* kCriteria = "default";
inline constexpr const char* kWindow = "window";
// Shared by both lists (and, for the first-match name, by the first-change status composite).
inline constexpr const char* kInterval = "interval";
inline constexpr const char* kTimestamp = "timestamp";
inline constexpr const char* kFirstMatch = "firstMatch";
// Recovery-reference policies (codes 1 to 7: interval, match, coverage, motion, brightness,
// timestamp, first match).
inline constexpr const char* kMatch = "match";
inline constexpr const char* kCoverage = "coverage";
inline constexpr const char* kMotion = "motion";
inline constexpr const char* kBrightness = "brightness";
// Status policies; the empty name chooses none.
inline constexpr const char* kTime = "time";
inline constexpr const char* kNoStatusPolicy = "";

} // namespace policynames

KeyframePolicy keyframePolicyByName(const std::string& name, const std::string& key);
RecoveryPolicy recoveryPolicyByName(const std::string& name, const std::string& key);
// Code 0 chooses none (an empty policy); 1 to 7 as listed above; other codes are invalid.
RecoveryPolicy recoveryPolicyByCode(int32_t code, const std::string& key);
// The empty name chooses none (an empty policy: the World then uses status 1).
StatusPolicy statusPolicyByName(const std::string& name, const std::string& key);

// The keyframe policy the World runs: the timestamp policy whenever forced keyframe timestamps
// are configured, else the chosen one.
KeyframePolicy installedKeyframePolicy(const KeyframePolicy& chosen,
                                       const SparsePolicySettings& settings);
// The recovery policy the World runs: the timestamp policy whenever forced reference timestamps
// are configured, else the chosen one.
RecoveryPolicy installedRecoveryPolicy(const RecoveryPolicy& chosen,
                                       const SparsePolicySettings& settings);

} // namespace bv
