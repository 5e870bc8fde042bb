/*
 * Folds the camera records' match lists into the live slot, walking the records once with two
 * landmark sets, one for points and one for lines. Both sets live across the whole walk, so an
 * earlier record takes a landmark from later ones. The records' lists are shortened in place, and
 * a final pass may empty them, which leaves the slot's copies untouched.
 */
#include "slam/backend/CameraMatchMerge.h"

#include "base/pools/ObjectPool.h"
#include "base/pools/PoolRegistry.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/FrameImageData.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace bv {
namespace slam {

namespace {

// Drops from `own` every match whose landmark `seen` already holds (recording the others'
// landmarks), keeping the order of the rest, then appends what is left to `combined`.
void takeNewLandmarks(std::vector<FeatureMatch>& own, FeatureRefSet& seen,
                      std::vector<FeatureMatch>& combined)
{
    // Compacts in place: landmarks 7, 3, 7, 5 with an empty set become 7, 3, 5 and kept ends at 3.
    size_t kept = 0;
    for (size_t i = 0; i < own.size(); ++i) {
        if (!seen.insert(own[i].feature).second)
            continue;
        if (kept != i)
            own[kept] = own[i];
        ++kept;
    }
    own.resize(kept);
    combined.insert(combined.end(), own.begin(), own.end());
}

void emptyRecordMatches(FrameImageData& record)
{
    record.matchListA.clear();
    record.matchListB.clear();
    record.matchListC.clear();
    record.matchListD.clear();
    record.matchCountersAB[0] = record.matchCountersAB[1] = 0;
    record.matchCountersCD[0] = record.matchCountersCD[1] = 0;
}

} // namespace

void mergeCameraMatches(const SparseConfig&, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot)
        return;
    if (!world.scratchPools)
        throw std::logic_error("mergeCameraMatches: the World has no scratch pools");

    // Cleared before the frame check, so a slot without a frame does not keep matches from an
    // earlier merge.
    slot->matchesA.clear();
    slot->matchesB.clear();
    slot->countA = slot->countB = 0;
    PooledHandle<FeatureRefSet> points = world.scratchPools->acquire<FeatureRefSet>();
    slot->matchesC.clear();
    slot->matchesD.clear();
    slot->countC = slot->countD = 0;
    PooledHandle<FeatureRefSet> lines = world.scratchPools->acquire<FeatureRefSet>();
    if (!slot->frame)
        return;

    std::vector<FrameImageData>& records = slot->frame->cameras;
    // Stays false when no record takes part, so the records are emptied in that case too.
    bool lastWasReference = false;
    for (FrameImageData& record : records) {
        if (record.cameraRole == FrameImageData::kDefaultRole)
            continue;
        lastWasReference = record.cameraRole == FrameImageData::kReferenceRole;

        // List A goes before list B with the same set, so a landmark in both stays only in A.
        takeNewLandmarks(record.matchListA, *points, slot->matchesA);
        takeNewLandmarks(record.matchListB, *points, slot->matchesB);
        // The counts come from the record's counters, not from the shortened lists' sizes.
        slot->countA += record.matchCountersAB[0];
        slot->countB += record.matchCountersAB[1];

        takeNewLandmarks(record.matchListC, *lines, slot->matchesC);
        takeNewLandmarks(record.matchListD, *lines, slot->matchesD);
        slot->countC += record.matchCountersCD[0];
        slot->countD += record.matchCountersCD[1];
    }
    if (!lastWasReference)
        for (FrameImageData& record : records)
            emptyRecordMatches(record);
}

} // namespace slam
} // namespace bv
