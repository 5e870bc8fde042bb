/*
 * Turns configured names and codes into callable policies through two constant tables. Names are
 * searched for among pairs, while recovery codes index an array directly, so reordering that array
 * changes what a stored code selects. A value that fits neither table ends in an error carrying
 * the caller's key.
 */
#include "tracking/dense/policies/PolicySelection.h"

#include "tracking/dense/policies/KeyframePolicies.h"
#include "tracking/dense/policies/RecoveryPolicies.h"

#include "base/options/OptionErrors.h"

#include <iterator>

namespace bv {

namespace {

template <typename Policy>
struct NamedPolicy {
    const char* name;
    Policy policy;
};

template <typename Policy, std::size_t N>
Policy lookup(const NamedPolicy<Policy> (&table)[N], const std::string& name,
              const std::string& key)
{
    // The comparison is exact and case-sensitive: "Ratio" does not find "ratio".
    for (const NamedPolicy<Policy>& entry : table)
        if (name == entry.name)
            return entry.policy;
    // Control must not come back from this call, as no value is returned after it.
    throwOptionInvalidValue(key, name);
}

using KeyframeFunction = PolicyFrameHandle (*)(const SparsePolicyContext&);

const NamedPolicy<KeyframeFunction> kKeyframePolicies[] = {
    {policynames::kNever, neverKeyframe},
    {policynames::kRatio, ratioKeyframePolicy},
    {policynames::kCriteria, criteriaKeyframePolicy},
    {policynames::kInterval, intervalKeyframePolicy},
    {policynames::kWindow, windowKeyframePolicy},
    {policynames::kTimestamp, timestampKeyframePolicy},
    {policynames::kFirstMatch, firstMatchKeyframePolicy},
};

// Recovery-reference policies by code: 1 interval, 2 match, 3 coverage, 4 motion, 5 brightness,
// 6 timestamp, 7 first match.
const KeyframeFunction kRecoveryPolicies[] = {
    intervalReferencePolicy,   matchReferencePolicy,     coverageReferencePolicy,
    motionReferencePolicy,     brightnessReferencePolicy, timestampReferencePolicy,
    firstMatchReferencePolicy,
};

} // namespace

KeyframePolicy keyframePolicyByName(const std::string& name, const std::string& key)
{
    return lookup(kKeyframePolicies, name, key);
}

RecoveryPolicy recoveryPolicyByCode(int32_t code, const std::string& key)
{
    constexpr int32_t kCount = static_cast<int32_t>(std::size(kRecoveryPolicies));
    // An empty function is a valid result; firstMatchReferencePolicy skips such members.
    if (code == 0)
        return RecoveryPolicy();
    // Codes start at 1 and the array at 0, so code 3 reads element 2, and the upper bound follows
    // the array's size.
    if (code < 1 || code > kCount)
        throwOptionInvalidValue(key, std::to_string(code));
    return kRecoveryPolicies[code - 1];
}

} // namespace bv
