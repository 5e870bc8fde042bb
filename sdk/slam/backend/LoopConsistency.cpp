/*
 * Turns each loop constraint into the correction it would apply to the map, groups constraints
 * whose corrections nearly coincide, and picks the one group with the most inlier support.
 * Selection runs the grouping first and works on its index lists, which refer to positions in the
 * caller's constraint list. The World is only read, and the corrections rest on the frame poses it
 * holds at the time of the call.
 */
#include "slam/backend/LoopConsistency.h"

#include "slam/geometry/Sim3.h"
#include "slam/records/Frame.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;

// C(c), false when a frame of the constraint is not in the map.
bool loopCorrection(const World& world, const LoopConstraint& c, Sim3<double>& out)
{
    const std::shared_ptr<Frame> a = world.map.findFrameShared(c.frameA);
    const std::shared_ptr<Frame> b = world.map.findFrameShared(c.frameB);
    if (!a || !b)
        return false;
    // Read right to left: world into B, B into A by the loop's measurement, A back into the world.
    // With unrotated frames, A at x = 0, B at x = 10 and a relative placing B at 9 in A, the world
    // point 10 goes to 0, 9 and 9: a correction of -1.
    out = Sim3<double>::compose(Sim3<double>::compose(Sim3<double>::fromPose(a->pose), c.relative),
                                Sim3<double>::fromPose(b->inversePose));
    return true;
}

} // namespace

bool loopFramesShareObservations(const World& world, const FrameId& a, const FrameId& b)
{
    return a == b ||
           world.observationIndex.sharedObservationCount(ObservationIndex::kPointKind, a, b) != 0;
}

std::vector<std::vector<int32_t>> groupConsistentLoops(const LoopConstraintList& constraints,
                                                       const World& world,
                                                       const SparseConfig& config)
{
    const int32_t n = static_cast<int32_t>(constraints.size());
    std::vector<std::vector<int32_t>> groups(constraints.size());
    // Ten constraints with a recent count of 3 start at index 7; the groups before it stay empty,
    // so indices still match the input list.
    const int32_t start =
        config.loopGroupRecentOnly() ? std::max(0, n - config.loopGroupRecentCount()) : 0;
    std::vector<Sim3<double>> corrections(constraints.size());
    std::vector<bool> present(constraints.size(), false);
    for (int32_t i = start; i < n; ++i)
        present[i] = constraints[i] && loopCorrection(world, *constraints[i], corrections[i]);

    const double maxAngle = double(config.loopGroupMaxAngle()) * kDegreesToRadians;
    for (int32_t i = start; i < n; ++i) {
        if (!present[i])
            continue;
        const LoopConstraint& ci = *constraints[i];
        std::vector<int32_t>& group = groups[i];
        // The owner joins untested, and the others are compared with it alone, not with each
        // other. For pure shifts of 0, 0.8 and 1.6 under a distance limit of 1, the middle one's
        // group holds all three, each end's only two.
        group.push_back(i);
        for (int32_t j = start; j < n; ++j) {
            if (j == i || !present[j])
                continue;
            const LoopConstraint& cj = *constraints[j];
            // Two constraints on one keyframe are compared too.
            if (!loopFramesShareObservations(world, ci.frameA, cj.frameA) &&
                !loopFramesShareObservations(world, ci.frameB, cj.frameB))
                continue;
            const Sim3<double> d = Sim3<double>::compose(corrections[i], corrections[j].inverse());
            const double distance = d.translationNorm();
            const double angle = d.rotationAngle().angle;
            const double scaleDifference =
                std::fabs(corrections[j].scale() - corrections[i].scale());
            // The limits are strict, and a NaN in any measure keeps the pair apart.
            if (distance < config.loopGroupMaxDistance() && angle < maxAngle &&
                scaleDifference < config.loopGroupMaxScaleDifference())
                group.push_back(j);
        }
    }
    return groups;
}

LoopConstraintList selectConsistentLoopGroup(const SparseConfig& config, const World& world,
                                             const LoopConstraintList& constraints)
{
    if (constraints.empty())
        return {};
    const std::vector<std::vector<int32_t>> groups =
        groupConsistentLoops(constraints, world, config);
    const std::vector<int32_t>* chosen = nullptr;
    int64_t bestSum = 0;
    for (const std::vector<int32_t>& group : groups) {
        if (static_cast<int64_t>(group.size()) < config.loopGroupMinSize())
            continue;
        int64_t sum = 0;
        for (int32_t index : group)
            sum += constraints[index]->inlierCount;
        // Starting from 0, this also passes over the empty groups, which a minimum size of 0 would
        // let through.
        if (sum > bestSum) {
            bestSum = sum;
            chosen = &group;
        }
    }
    if (!chosen)
        return {};
    LoopConstraintList result;
    result.reserve(chosen->size());
    for (int32_t index : *chosen)
        result.push_back(constraints[index]);
    const int32_t cap = config.loopGroupMaxSize();
    // A negative cap turns truncation off. Sorting happens only here, so an uncut group stays
    // owner first; inlier counts 40, 90, 60, 90 with a cap of 2 keep the two 90s in their order
    // and drop the owner.
    if (config.loopGroupTruncate() && cap >= 0 && static_cast<int32_t>(result.size()) > cap) {
        std::stable_sort(result.begin(), result.end(),
                         [](const std::shared_ptr<LoopConstraint>& x,
                            const std::shared_ptr<LoopConstraint>& y) {
                             return x->inlierCount > y->inlierCount;
                         });
        result.resize(static_cast<size_t>(cap));
    }
    return result;
}

} // namespace slam
} // namespace bv
