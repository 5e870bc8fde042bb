/*
 * Finds a typical scene depth for a frame: each landmark the observation graph lists for it is
 * taken from its anchor frame to world coordinates and on into the frame's own, and the median z
 * is returned, or NaN when no depth can be had.
 */
#include "slam/world/World.h"

#include <algorithm>
#include <vector>

namespace bv {
namespace slam {

namespace {

// Room the depth list starts with; most keyframes observe fewer points.
constexpr size_t kInitialDepthCapacity = 100;

} // namespace

double World::medianDepthInFrame(const Frame& frame) const
{
    if (!observationIndex.pointGraph)
        return kNaN;
    const auto& frames = observationIndex.pointGraph->frames();
    const auto found = frames.find(frame.id);
    if (found == frames.end() || found->second.empty())
        return kNaN;

    std::vector<double> depths;
    depths.reserve(kInitialDepthCapacity);
    for (const auto& entry : found->second) {
        const FeatureRef& landmark = entry.first.landmark;
        const std::shared_ptr<Frame> anchor = findFrame(landmark.frame);
        if (!anchor)
            continue;
        const PointFeature* point = anchor->pointFeature(landmark);
        if (!point)
            continue;
        // The point is stored in its anchor frame's body coordinates.
        const Vector3& p = point->position();
        const BVVector3<double> world = anchor->pose * BVVector3<double>{p[0], p[1], p[2]};
        depths.push_back((frame.inversePose * world).z);
    }
    if (depths.empty())
        return kNaN;
    // With an even count this is the upper of the two middle values, not their mean: depths 4, 1,
    // 3, 2 give index 2 and so 3. nth_element needs a non-empty list, hence the test above.
    const auto middle = depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2);
    std::nth_element(depths.begin(), middle, depths.end());
    return *middle;
}

} // namespace slam
} // namespace bv
