#pragma once

// Choosing the sparse frame decision policies, the keyframe policies by name and the recovery
// policies by code, as the tracker configuration does. An unknown name or code raises
// OptionInvalidValueException naming the option key given by the caller and the value.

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
inline constexpr const char* kInterval = "interval";
inline constexpr const char* kTimestamp = "timestamp";
inline constexpr const char* kFirstMatch = "firstMatch";

} // namespace policynames

KeyframePolicy keyframePolicyByName(const std::string& name, const std::string& key);
// Recovery-reference policies by code: 0 chooses none (an empty policy); 1 to 7 interval, match,
// coverage, motion, brightness, timestamp, first match; other codes are invalid.
RecoveryPolicy recoveryPolicyByCode(int32_t code, const std::string& key);

} // namespace bv
