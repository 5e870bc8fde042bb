/*
 * Stateless scans over point matches, timestamps and camera records; the camera searches give an
 * index or -1, which callers test before indexing.
 */
#include "tracking/dense/policies/PolicyHelpers.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace policy {

int32_t keptPointMatches(const SparsePolicyContext& context)
{
    const std::vector<PolicyPointMatch>& matches = context.pointMatches();
    return static_cast<int32_t>(std::count_if(
        matches.begin(), matches.end(), [](const PolicyPointMatch& m) { return !m.rejected; }));
}

bool nearForcedTimestamp(const std::vector<double>& timestamps, double timestamp)
{
    // The bound is inclusive, an empty list gives false, and a NaN timestamp matches nothing.
    return std::any_of(timestamps.begin(), timestamps.end(), [timestamp](double forced) {
        return std::fabs(forced - timestamp) <= kForcedTimestampTolerance;
    });
}

int32_t firstActiveCamera(const PolicyFrame& frame)
{
    for (size_t i = 0; i < frame.cameras.size(); ++i)
        if (!frame.cameras[i].skip)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t lastActiveCamera(const PolicyFrame& frame)
{
    // The test reads i before the decrement, so two cameras are visited as 1, then 0, without
    // unsigned wrap-around.
    for (size_t i = frame.cameras.size(); i-- > 0;)
        if (!frame.cameras[i].skip)
            return static_cast<int32_t>(i);
    return -1;
}

} // namespace policy
} // namespace bv
