#pragma once

// The line half of the live frame's first search: the line landmarks a source frame (the
// previous frame or the reference keyframe) has matched are searched again among the segments
// of the live frame (or of one of its camera records), by projection or by a vote of intensity
// profiles, and one line FeatureMatch per accepted pair is appended to the live lists. On the
// World's queue.

#include "slam/matching/LandmarkImageSearch.h"
#include "slam/matching/MatchingScratch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
class LineProfileMatcher;

// The epipolar vote threshold (average cost per sample) of the first search.
constexpr float kFirstSearchVoteThreshold = 0.15f;

// The projection matcher's parameters of the first search.
LineMatchParams firstSearchLineParams();

// Matches the source's line matches into the live frame (camera Frame::kFrameCamera, the live
// slot's line-match list) or into the live frame's camera record of index `camera` (its own
// line-match list; std::out_of_range when there is none). Nothing happens without a live frame,
// with a pose that is not finite, or for a lineMatchMethod other than 0 (projection) and 1
// (profile vote, only with the World's LineProfileMatcher). Matches whose landmark frame or line
// is gone are skipped.
void matchLinesFromFrame(const SparseConfig& config, const Frame& source, int32_t camera,
                         const std::vector<FeatureMatch>& sourceMatches, World& world);

// Votes each candidate's observing segment (the candidate frame's segment at the landmark's
// detection index, its ends back-projected onto the landmark's 3-D line) onto the target's
// segments with the matcher (its label image must label the target's segments). A vote below
// the threshold takes the segment unless an earlier candidate holds it at no greater cost; a
// candidate with no segment good enough counts as visible; a landmark behind the target changes
// nothing. A candidate whose back-projected ends are not finite (or whose segment is missing) is
// skipped. `results` is cleared and filled ({candidate, segment, cost}); true when not empty.
bool matchLinesByEpipolarVotes(float threshold, const std::vector<LineLandmarkCandidate>& candidates,
                               const Frame& target, LineProfileMatcher& matcher,
                               std::vector<KeypointPairMatch>& results);
bool matchLinesByEpipolarVotes(float threshold, const std::vector<LineLandmarkCandidate>& candidates,
                               const Frame::ImageData& target, LineProfileMatcher& matcher,
                               std::vector<KeypointPairMatch>& results);

} // namespace slam
} // namespace bv
