// What the line landmark write-back does to the World's lines: removal, re-anchoring, the
// window's end points and the refresh request of the background line job.

#include "slam/window/LocalBaLineComponent.h"

#include "slam/matching/LineUncertainty.h"

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/LineFeatureMaintenance.h"
#include "slam/world/World.h"

#include <vector>

namespace bv {
namespace slam {

namespace {

// Moves a line landmark from its host keyframe to another one, removes it when no other host is
// left, and hands solved end points on to the extent refit. Line geometry is held in the host's
// body coordinates, so a move goes out through the old host's pose and in through the new host's
// inverse pose. The move runs in a fixed order: copy the feature, rebuild the observation index,
// delete the old slot, then redirect references still naming the old line.
Vector3 bodyPointToWorld(const Frame& frame, const Vector3& body)
{
    Vector3 out;
    for (int k = 0; k < 3; ++k)
        out[k] = frame.pose.r(k, 0) * body[0] + frame.pose.r(k, 1) * body[1] +
                 frame.pose.r(k, 2) * body[2] + frame.pose.m[9 + k];
    return out;
}

Vector3 worldPointToBody(const Frame& frame, const double* world)
{
    Vector3 out;
    for (int k = 0; k < 3; ++k)
        out[k] = frame.inversePose.r(k, 0) * world[0] + frame.inversePose.r(k, 1) * world[1] +
                 frame.inversePose.r(k, 2) * world[2] + frame.inversePose.m[9 + k];
    return out;
}

} // namespace

void removeLine(World& world, const FeatureRef& line)
{
    dropLineFeature(world, line);
}

void reanchorLine(World& world, const FeatureRef& line, const FrameId& leaving,
                  LocalBaLineComponent::Redirects& redirects)
{
    const std::shared_ptr<Frame> oldAnchor = world.map.findFrameShared(line.frame);
    const LineFeature* feature = oldAnchor ? oldAnchor->lineFeature(line) : nullptr;
    std::vector<Observation> observations;
    // Read before anything is removed: this list is later the source for rebuilding the index,
    // after the old landmark's entries are gone.
    world.observationIndex.lineGraph->observationsOfLandmark(line, observations);
    // The new anchor: the newest other keyframe of the map that observes the line.
    const Observation* own = nullptr;
    std::shared_ptr<Frame> anchor;
    for (const Observation& o : observations) {
        // The third test keeps the highest frame id found so far. With host 10 leaving and
        // observers 10, 14 and 20, frame 14 is taken first and 20 replaces it.
        if (o.frameId == leaving || o.frameId == line.frame || (own && o.frameId < own->frameId))
            continue;
        if (std::shared_ptr<Frame> candidate = world.map.findFrameShared(o.frameId)) {
            // Set only once the candidate is found in the map, so a newer frame that has left the
            // map cannot displace an older usable one. The pointer goes into observations, which
            // must not change while it is in use.
            own = &o;
            anchor = std::move(candidate);
        }
    }
    // Without the old feature there is no geometry to carry over, and without another observer no
    // frame to hold it, so the line goes entirely.
    if (!feature || !own) {
        removeLine(world, line);
        return;
    }

    const LineFeature moved = *feature;
    const FeatureRef target = anchor->addLineFeature(
        own->cameraIndex, own->keypointIndex, moved.kind,
        bodyPointToWorld(*oldAnchor, moved.start()), bodyPointToWorld(*oldAnchor, moved.end()),
        &moved.descriptor);
    LineFeature& copy = *anchor->lineFeature(target);
    // The segment parameters, flags, values and samples are not arguments of addLineFeature, so
    // they are carried over one by one. A field added to LineFeature that should survive a move
    // needs a line here as well.
    copy.assignSegmentParameters(moved.segmentParameters()[0], moved.segmentParameters()[1]);
    copy.extentRefined = moved.extentRefined;
    copy.flagB = moved.flagB;
    copy.valueA = moved.valueA;
    copy.valueB = moved.valueB;
    for (const Vector3& sample : moved.samplePoints) {
        const Vector3 inWorld = bodyPointToWorld(*oldAnchor, sample);
        const double w[3] = {inWorld[0], inWorld[1], inWorld[2]};
        copy.addSamplePoint(worldPointToBody(*anchor, w));
    }

    // The old landmark is taken out first, then the remaining observations are entered again under
    // the new reference.
    world.observationIndex.removeLineLandmark(line);
    for (Observation o : observations) {
        if (o.frameId == leaving)
            continue; // the rejected observation
        o.feature = target;
        world.observationIndex.addLineObservation(o);
    }
    world.map.removeLineFeature(line);
    // Entries are replaced in place, so the line keeps its position in the recent list.
    for (FeatureRef& entry : world.recentLineFeatures)
        if (entry == line)
            entry = target;
    redirects[line] = target;
}

bool updateLineFeatureFromWindow(const SparseConfig& config, World& world, LineFeature& feature,
                                 Frame& keyframe, const double* a, const double* b,
                                 double firstParameter, double secondParameter)
{
    // Stored quietly before the refit (which may remove the line); a successful refit tells the
    // listeners once, with the new end points.
    feature.assignSegmentParameters(firstParameter, secondParameter);
    return refitLineFeatureExtent(config, world, feature, keyframe, Vector3{a[0], a[1], a[2]},
                                  Vector3{b[0], b[1], b[2]}, firstParameter, secondParameter);
}

void scheduleLineRefinement(const SparseConfig& config, World& world)
{
    ++world.localBa.lineRefreshRequests;
    requestLineSegmentRefresh(config, world);
}

} // namespace slam
} // namespace bv
