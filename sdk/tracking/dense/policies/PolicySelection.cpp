#include "tracking/dense/policies/PolicySelection.h"

#include "tracking/dense/policies/KeyframePolicies.h"
#include "tracking/dense/policies/RecoveryPolicies.h"
#include "tracking/dense/policies/StatusPolicies.h"

#include "base/options/OptionErrors.h"

#include <utility>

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
    for (const NamedPolicy<Policy>& entry : table)
        if (name == entry.name)
            return entry.policy;
    throwOptionInvalidValue(key, name);
}

using KeyframeFunction = PolicyFrameHandle (*)(const SparsePolicyContext&);
using StatusFunction = int32_t (*)(const SparsePolicyContext&);

const NamedPolicy<KeyframeFunction> kKeyframePolicies[] = {
    {policynames::kNever, neverKeyframe},
    {policynames::kRatio, ratioKeyframePolicy},
    {policynames::kCriteria, criteriaKeyframePolicy},
    {policynames::kInterval, intervalKeyframePolicy},
    {policynames::kWindow, windowKeyframePolicy},
    {policynames::kTimestamp, timestampKeyframePolicy},
    {policynames::kFirstMatch, firstMatchKeyframePolicy},
};

// In code order 1 to 7.
const NamedPolicy<KeyframeFunction> kRecoveryPolicies[] = {
    {policynames::kInterval, intervalReferencePolicy},
    {policynames::kMatch, matchReferencePolicy},
    {policynames::kCoverage, coverageReferencePolicy},
    {policynames::kMotion, motionReferencePolicy},
    {policynames::kBrightness, brightnessReferencePolicy},
    {policynames::kTimestamp, timestampReferencePolicy},
    {policynames::kFirstMatch, firstMatchReferencePolicy},
};

const NamedPolicy<StatusFunction> kStatusPolicies[] = {
    {policynames::kWindow, windowStatusPolicy},
    {policynames::kTime, timeStatusPolicy},
    {policynames::kMatch, matchStatusPolicy},
    {policynames::kCoverage, coverageStatusPolicy},
    {policynames::kFirstMatch, firstChangeStatusPolicy},
};

} // namespace

KeyframePolicy keyframePolicyByName(const std::string& name, const std::string& key)
{
    return lookup(kKeyframePolicies, name, key);
}

RecoveryPolicy recoveryPolicyByName(const std::string& name, const std::string& key)
{
    return lookup(kRecoveryPolicies, name, key);
}

RecoveryPolicy recoveryPolicyByCode(int32_t code, const std::string& key)
{
    constexpr int32_t kCount = static_cast<int32_t>(std::size(kRecoveryPolicies));
    if (code == 0)
        return RecoveryPolicy();
    if (code < 1 || code > kCount)
        throwOptionInvalidValue(key, std::to_string(code));
    return kRecoveryPolicies[code - 1].policy;
}

StatusPolicy statusPolicyByName(const std::string& name, const std::string& key)
{
    if (name == policynames::kNoStatusPolicy)
        return StatusPolicy();
    return lookup(kStatusPolicies, name, key);
}

KeyframePolicy installedKeyframePolicy(const KeyframePolicy& chosen,
                                       const SparsePolicySettings& settings)
{
    if (!settings.forcedKeyframeTimestamps.empty())
        return timestampKeyframePolicy;
    return chosen;
}

RecoveryPolicy installedRecoveryPolicy(const RecoveryPolicy& chosen,
                                       const SparsePolicySettings& settings)
{
    if (!settings.forcedReferenceTimestamps.empty())
        return timestampReferencePolicy;
    return chosen;
}

} // namespace bv
