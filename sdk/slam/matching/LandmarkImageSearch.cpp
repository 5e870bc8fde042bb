/*
 * Projects map landmarks into one target, lets them compete for its keypoints or segments, and
 * turns the winners into match records. The public overloads for a whole frame and for a camera
 * record forward to shared templates, which read the target's pose and ids through search_access.
 * The list-driven search gathers candidates and scratch, then runs the point search on them; lines
 * go through a claim loop of their own. Throughout, the query of a claim is the candidate's
 * position in the input list, which is how a winner is traced back to its landmark.
 */
#include "slam/matching/LandmarkImageSearch.h"

#include "slam/matching/PointProjectionSearch.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>

namespace bv {
namespace slam {

namespace {

// The list-driven search's Hamming limit; its window half-size is the configuration's live search
// radius (15 pixels by default), which the tracking steps' retry doubles.
constexpr uint32_t kReferenceMaxDistance = 100;

// Enters a claim of keypoint (or segment) `index`: a second claim replaces the first only when
// strictly cheaper.
void claim(ClaimedKeypointMap& claims, const KeypointPairMatch& entry)
{
    // The key is the target index, so the map holds at most one claim per keypoint. With costs 40,
    // 40 and 35 arriving for one keypoint, the second is refused as a tie and the third takes
    // over.
    const auto found = claims.find(entry.index);
    if (found == claims.end())
        claims.emplace(entry.index, entry);
    else if (entry.cost < found->second.cost)
        found->second = entry;
}

// Turns claims into match records aimed at the target. Frame id, camera index and depth state come
// from the target; the landmark reference and provisional flag come from the candidate.
template <typename Target>
void appendClaims(const std::vector<KeypointPairMatch>& claims,
                  const std::vector<CandidateLandmark>& landmarks, const Target& target,
                  std::vector<FeatureMatch>& out)
{
    out.reserve(out.size() + claims.size());
    for (const KeypointPairMatch& m : claims) {
        // The query indexes the landmark list, which therefore has to run parallel to the keypoint
        // list the search walked; at() throws if it is shorter.
        const CandidateLandmark& landmark = landmarks.at(size_t(m.query));
        FeatureMatch match;
        match.frameId = search_access::frameId(target);
        match.feature = landmark.landmark;
        match.cameraIndex = search_access::cameraIndex(target);
        match.keypointIndex = int32_t(m.index);
        match.provisional = int32_t(landmark.provisional);
        match.outlier = 0;
        match.matchTag = 0;
        match.depthState = target.pointDepthState(size_t(m.index));
        out.push_back(match);
    }
}

// Runs in two phases: first each candidate is projected and may claim a keypoint, then the
// surviving claims are filtered, cut and appended. The phases cannot be interleaved, because a
// cheaper candidate later in the list may still take a keypoint away.
template <typename Target>
bool searchPoints(const SparseConfig& config, const PointSearchCandidates& candidates,
                  const Target& target, ScratchSets& scratch, std::vector<FeatureMatch>& out,
                  bool countSightings)
{
    // Without the candidate lists or the scratch containers there is nothing to work in; the call
    // reports no match and leaves the output list as it was.
    if (!candidates.keypoints || !candidates.landmarks || !scratch.matches || !scratch.claims ||
        !scratch.projection)
        return false;
    const std::vector<CandidateKeypoint>& sources = *candidates.keypoints;
    ClaimedKeypointMap& claims = *scratch.claims;
    ProjectionScratch& grid = *scratch.projection;
    const NearestCandidateParams params{candidates.radius, candidates.maxDescriptorDistance};
    const KV::Intrinsics& k = target.primaryIntrinsics;
    // The map is reused between searches, so a leftover claim would compete with the candidates of
    // this one.
    claims.clear();
    for (size_t i = 0; i < sources.size(); ++i) {
        const CandidateKeypoint& source = sources[i];
        // Skipped entries still use up their position i, which keeps the queries aligned with the
        // landmark list.
        if (!source.frame || !source.feature)
            continue;
        PointFeature& landmark = *source.feature;
        // The landmark's position is stored relative to the frame holding it, so it goes through
        // that frame's pose into the world and from there into the target's camera.
        const BVVector3<double> world = source.frame->pose * search_access::toBV(landmark.position());
        const BVVector3<double> p = search_access::cameraFromWorld(target) * world;
        // Written as a negation so that a NaN depth is rejected together with zero and negative
        // ones, before the divisions below.
        if (!(p.z > 0.0))
            continue;
        // Pinhole projection without distortion: with fx 500, cx 320, p.x 0.2 and p.z 2, u is 500
        // * 0.2 / 2 + 320 = 370.
        const float u = float(double(k.fx) * p.x / p.z + double(k.cx));
        const float v = float(double(k.fy) * p.y / p.z + double(k.cy));
        const int32_t octave = source.keypoint.octave;
        // The octave range is one to either side of the source keypoint's, with the lower end held
        // at 0: octave 3 searches 2 to 4, octave 0 searches 0 to 1.
        target.featureGrid.featuresInArea(u, v, candidates.radius, std::max(octave - 1, 0),
                                          octave + 1, grid.keypoints, grid.indices);
        if (grid.indices.empty())
            continue;
        KeypointPairMatch found;
        if (!chooseNearestCandidate(params, target, landmark, search_access::toArray(p),
                                    grid.keypoints, grid.indices, found))
            continue;
        // Counted before the claim is settled, so a landmark that loses its keypoint to a cheaper
        // one still has the sighting on its record.
        if (countSightings) {
            ++landmark.projectedCount;
            ++landmark.trackedCount;
        }
        claim(claims, {uint64_t(i), found.index, found.cost});
    }
    grid.clear();

    std::vector<KeypointPairMatch>& kept = *scratch.matches;
    kept.clear();
    // The filter needs the complete set of claims, as it judges each rotation against the others.
    // Without it the claims are taken over in the map's iteration order, which is not the
    // candidates' order.
    if (candidates.rotationCheck)
        filterByRotationConsistency(candidates.useSecondOrientation,
                                    target.detectedKeypoints.keypoints, claims, sources, kept);
    else
        for (const auto& entry : claims)
            kept.push_back(entry.second);
    claims.clear();
    // Reached when nothing was found or the rotation filter left nothing; the output list is
    // untouched.
    if (kept.empty())
        return false;
    // The cut leaves the kept entries in increasing cost.
    if (config.maxProjectionMatches < kept.size())
        keepCheapestCandidates(kept, size_t(config.maxProjectionMatches));
    appendClaims(kept, *candidates.landmarks, target, out);
    // Read before the scratch list is emptied for its next user, since the answer depends on what
    // was left after the cut.
    const bool any = !kept.empty();
    kept.clear();
    return any;
}

// Builds the candidates from a match list and runs the point search with fixed settings. The
// result of that search is dropped; callers see what was found by the growth of their list.
template <typename Target>
void searchReferencePoints(const SparseConfig& config, World& world,
                           const std::vector<FeatureMatch>& sourceMatches, int32_t camera,
                           const std::vector<KeyPoint>& sourceKeypoints, const Target& target,
                           std::vector<FeatureMatch>& out, bool countSightings)
{
    // Both directions of the pose are tested before any list is gathered, so a target without a
    // usable pose costs nothing and changes no counter.
    if (search_access::cameraFromWorld(target).hasNaN() ||
        search_access::worldFromCamera(target).hasNaN())
        return;
    PointSearchCandidates candidates;
    gatherObservedPointCandidates(config, world, sourceKeypoints, camera, sourceMatches,
                                  candidates);
    candidates.radius = float(config.liveSearchRadius());
    candidates.maxDescriptorDistance = kReferenceMaxDistance;
    candidates.rotationCheck = false;
    candidates.useSecondOrientation = false;
    ScratchSets scratch;
    acquireScratchSets(config, world, scratch);
    // Overload resolution on Target picks the frame or the camera record form, both declared in
    // the header.
    searchPointsByProjection(config, candidates, target, scratch, out, countSightings);
    // Lists go back to their pools emptied.
    candidates.keypoints->clear();
    candidates.landmarks->clear();
}

// The line counterpart of the point search, without rotation filter or cut. It returns bare
// claims, leaving it to the caller to build match records from the query positions.
template <typename Target>
bool matchLines(const LineMatchParams& params, const std::vector<LineLandmarkCandidate>& candidates,
                const Target& target, std::vector<KeypointPairMatch>& out)
{
    ClaimedKeypointMap claims;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const LineLandmarkCandidate& candidate = candidates[i];
        if (!candidate.frame || !candidate.line)
            continue;
        LineFeature* line = candidate.line;
        KeypointPairMatch found;
        if (!matchLineByProjection(params, *candidate.frame, line, target, found, false))
            continue;
        // Raised for each successful match, including one whose segment is then kept by a cheaper
        // line.
        ++candidate.line->valueA;
        ++candidate.line->valueB;
        claim(claims, {uint64_t(i), found.index, found.cost});
    }
    // Cleared even when no line matched, so the caller never reads claims of an earlier call.
    out.clear();
    out.reserve(claims.size());
    for (const auto& entry : claims)
        out.push_back(entry.second);
    return !out.empty();
}

} // namespace

bool searchPointsByProjection(const SparseConfig& config, const PointSearchCandidates& candidates,
                              const Frame& target, ScratchSets& scratch,
                              std::vector<FeatureMatch>& out, bool countSightings)
{
    return searchPoints(config, candidates, target, scratch, out, countSightings);
}

bool searchPointsByProjection(const SparseConfig& config, const PointSearchCandidates& candidates,
                              const Frame::ImageData& target, ScratchSets& scratch,
                              std::vector<FeatureMatch>& out, bool countSightings)
{
    return searchPoints(config, candidates, target, scratch, out, countSightings);
}

void searchReferencePointsByProjection(const SparseConfig& config, World& world,
                                       const std::vector<FeatureMatch>& sourceMatches,
                                       int32_t camera, const std::vector<KeyPoint>& sourceKeypoints,
                                       const Frame& target, std::vector<FeatureMatch>& out,
                                       bool countSightings)
{
    searchReferencePoints(config, world, sourceMatches, camera, sourceKeypoints, target, out,
                          countSightings);
}

void searchReferencePointsByProjection(const SparseConfig& config, World& world,
                                       const std::vector<FeatureMatch>& sourceMatches,
                                       int32_t camera, const std::vector<KeyPoint>& sourceKeypoints,
                                       const Frame::ImageData& target,
                                       std::vector<FeatureMatch>& out, bool countSightings)
{
    searchReferencePoints(config, world, sourceMatches, camera, sourceKeypoints, target, out,
                          countSightings);
}

bool matchLineLandmarks(const LineMatchParams& params, const std::vector<LineLandmarkCandidate>& candidates,
                        const Frame& target, std::vector<KeypointPairMatch>& out)
{
    return matchLines(params, candidates, target, out);
}

bool matchLineLandmarks(const LineMatchParams& params, const std::vector<LineLandmarkCandidate>& candidates,
                        const Frame::ImageData& target, std::vector<KeypointPairMatch>& out)
{
    return matchLines(params, candidates, target, out);
}

} // namespace slam
} // namespace bv
