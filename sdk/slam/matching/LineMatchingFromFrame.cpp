/*
 * Carries the line landmarks named by a list of matches over into the live frame, or into one of
 * its camera records. The entry point resolves each match to its line, building a candidate list
 * and a record list of equal length and order. The configured method then matches the candidates,
 * either by projection or by votes between the two images, and yields claims whose query is a
 * position in both lists. Those claims are finally written as match records onto the target's own
 * line match list.
 */
#include "slam/matching/LineMatchingFromFrame.h"

#include "slam/matching/KeyframeLineMatching.h"
#include "slam/matching/LineProfileMatcher.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>
#include <unordered_map>

namespace bv {
namespace slam {

namespace {

// Values of the configuration's lineMatchMethod handled here; with another value
// matchLinesFromFrame returns without matching.
constexpr int32_t kProjectionMethod = 0;
constexpr int32_t kVoteMethod = 1;

bool finite(const BVVector3<double>& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Lets each line vote for a target segment by comparing the holder's image with the target's, and
// keeps the cheapest line per segment.
template <typename Target>
bool voteLines(float threshold, const std::vector<LineLandmarkCandidate>& candidates,
               const Target& target, LineProfileMatcher& matcher,
               std::vector<KeypointPairMatch>& results)
{
    // Voting compares image content, so a target without an image ends the search; the results are
    // then left as passed in.
    if (!target.primaryImage)
        return false;
    std::unordered_map<uint64_t, KeypointPairMatch> best;
    const int32_t labelCount = int32_t(target.lineSegments.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        const LineLandmarkCandidate& candidate = candidates[i];
        // The holder's image is needed as well. Skipping a candidate does not shift the positions
        // of those after it.
        if (!candidate.frame || !candidate.line || !candidate.frame->primaryImage)
            continue;
        const Frame& frame = *candidate.frame;
        LineFeature& line = *candidate.line;
        // Through uint32_t a detection of -1 becomes 4294967295, so the one range check below
        // refuses negative values too.
        const size_t detection = size_t(uint32_t(line.ref.detection));
        if (detection >= frame.lineSegments.size())
            continue;
        const ImageLineSegment& segment = frame.lineSegments[detection];
        // The detected 2D endpoints are carried onto the 3D line, in the holder frame's
        // coordinates, so that a and b bound the part of the line this segment covers.
        const BVVector3<double> a = backProjectOntoLine(segment.start.x, segment.start.y,
                                                        frame.primaryIntrinsics, line.start(),
                                                        line.end());
        const BVVector3<double> b = backProjectOntoLine(segment.end.x, segment.end.y,
                                                        frame.primaryIntrinsics, line.start(),
                                                        line.end());
        // One degenerate candidate must not cost the frame its other line matches.
        if (!finite(a) || !finite(b))
            continue;
        // Takes points from the holder frame to the world and on into the target's camera,
        // matching the coordinates a and b are given in.
        const Pose3d relative = search_access::cameraFromWorld(target) * frame.pose;
        KeypointPairMatch vote;
        const int result = matcher.voteForSegment(labelCount, vote, line.ref, segment, a, b,
                                                  *target.primaryImage, *frame.primaryImage,
                                                  relative, threshold, nullptr, nullptr);
        // A line that was looked for but found no good segment gains in valueA alone; a successful
        // vote raises both counters, and other outcomes leave them as they are.
        if (result == LineProfileMatcher::kNoSegmentGoodEnough) {
            ++line.valueA;
        } else if (result == LineProfileMatcher::kVoted) {
            ++line.valueA;
            ++line.valueB;
            // The lower cost wins and a tie keeps the earlier line: costs 0.3, 0.3 and 0.2 on one
            // segment leave the third candidate.
            const auto found = best.find(vote.index);
            if (found == best.end())
                best.emplace(vote.index, KeypointPairMatch{uint64_t(i), vote.index, vote.cost});
            else if (vote.cost < found->second.cost)
                found->second = {uint64_t(i), vote.index, vote.cost};
        }
    }
    results.clear();
    results.reserve(best.size());
    for (const auto& entry : best)
        results.push_back(entry.second);
    return !results.empty();
}

// Writes one record per claim: landmark and provisional flag from the source match, the rest from
// the target. keypointIndex holds a segment index here.
template <typename Target>
void appendLineMatches(const std::vector<KeypointPairMatch>& results,
                       const std::vector<FeatureMatch>& records, const Target& target,
                       std::vector<FeatureMatch>& out)
{
    for (const KeypointPairMatch& pair : results) {
        // Holds because the records were pushed in step with the candidates; at() throws if the
        // lists have come apart.
        const FeatureMatch& source = records.at(size_t(pair.query));
        FeatureMatch match;
        match.frameId = search_access::frameId(target);
        match.feature = source.feature;
        match.cameraIndex = search_access::cameraIndex(target);
        match.keypointIndex = int32_t(pair.index);
        match.provisional = source.provisional;
        match.outlier = 0;
        match.matchTag = 0;
        match.depthState = target.lineDepthState(size_t(pair.index));
        out.push_back(match);
    }
}

template <typename Target>
void matchInto(const SparseConfig& config, World& world,
               const std::vector<LineLandmarkCandidate>& candidates,
               const std::vector<FeatureMatch>& records, const Target& target,
               std::vector<FeatureMatch>& out)
{
    std::vector<KeypointPairMatch> results;
    if (config.lineMatchMethod == kVoteMethod) {
        // The copied pointer keeps the matcher alive for the whole search, even if the World's own
        // is replaced.
        const std::shared_ptr<LineProfileMatcher> matcher = world.lineProfileMatcher;
        if (!matcher)
            return;
        matchLinesByEpipolarVotes(kFirstSearchVoteThreshold, candidates, target, *matcher,
                                  results);
    } else if (config.lineMatchMethod == kProjectionMethod) {
        matchLineLandmarks(firstSearchLineParams(), candidates, target, results);
    } else {
        return;
    }
    appendLineMatches(results, records, target, out);
}

} // namespace

LineMatchParams firstSearchLineParams()
{
    LineMatchParams params;
    // A cosine of 0.94 corresponds to an angle of about 20 degrees.
    params.minAbsCosine = 0.94f;
    params.maxLineDistance = 10.0f;
    params.initialCost = 100.0f;
    params.maxSideDistance = 50.0f;
    params.useSideWeights = false;
    return params;
}

void matchLinesFromFrame(const SparseConfig& config, const Frame& /*source*/, int32_t camera,
                         const std::vector<FeatureMatch>& sourceMatches, World& world)
{
    if (config.lineMatchMethod != kProjectionMethod && config.lineMatchMethod != kVoteMethod)
        return;
    // Holding the slot by shared pointer keeps the live frame's match list valid until the results
    // are appended.
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    // Both methods place the lines through the target's pose, so with NaN in it no match could be
    // computed.
    if (live.pose.hasNaN())
        return;
    Frame::ImageData* record = nullptr;
    if (camera != Frame::kFrameCamera) {
        // Here the camera number is a position in the list; at() throws for one outside it.
        record = &live.cameras.at(size_t(uint32_t(camera)));
        if (record->cameraPose.hasNaN())
            return;
    }
    std::vector<LineLandmarkCandidate> candidates;
    std::vector<FeatureMatch> records;
    candidates.reserve(sourceMatches.size());
    records.reserve(sourceMatches.size());
    for (const FeatureMatch& match : sourceMatches) {
        // Matches whose frame or line no longer exists drop out of both lists together. The
        // candidate's shared pointer keeps the frame, and with it the line slot, alive during the
        // search.
        std::shared_ptr<Frame> frame = world.findFrame(match.feature.frame);
        if (!frame)
            continue;
        LineFeature* line = frame->lineFeature(match.feature);
        if (!line)
            continue;
        // Moving the shared pointer leaves the frame where it is, so the line pointer fetched
        // above stays good. The two pushes belong together: a later skip between them would assign
        // matches to the wrong landmarks.
        candidates.push_back({std::move(frame), line});
        records.push_back(match);
    }
    // New matches are added behind those already in the list; a camera record has its own, while
    // the frame-level ones are kept in the slot.
    if (record)
        matchInto(config, world, candidates, records, *record, record->matchListC);
    else
        matchInto(config, world, candidates, records, live, slot->matchesC);
}

bool matchLinesByEpipolarVotes(float threshold, const std::vector<LineLandmarkCandidate>& candidates,
                               const Frame& target, LineProfileMatcher& matcher,
                               std::vector<KeypointPairMatch>& results)
{
    return voteLines(threshold, candidates, target, matcher, results);
}

bool matchLinesByEpipolarVotes(float threshold, const std::vector<LineLandmarkCandidate>& candidates,
                               const Frame::ImageData& target, LineProfileMatcher& matcher,
                               std::vector<KeypointPairMatch>& results)
{
    return voteLines(threshold, candidates, target, matcher, results);
}

} // namespace slam
} // namespace bv
