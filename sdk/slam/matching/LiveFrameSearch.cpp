/*
 * Gives the live frame its first matches to map landmarks, for the frame as a whole or for one of
 * its camera records. Two dispatchers read the live slot from the World, derive the descriptor
 * limits and hand over to one strategy, whose matches land in the slot's lists or the record's
 * own. The World carries the shared state, so the slots, the reference keyframe and the
 * observation index have to be set before a call. The projection search is worked out here from
 * projection to rotation filter, whereas the other strategies gather their inputs and pass them
 * on.
 */
#include "slam/matching/LiveFrameSearch.h"

#include "features/matching/HammingDistance.h"
#include "slam/matching/BorrowedScratch.h"
#include "slam/matching/LandmarkImageSearch.h"
#include "slam/matching/LineMatchingFromFrame.h"
#include "slam/matching/ReferenceDescriptorMatching.h"
#include "slam/matching/ReferenceProjection.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kHintMaxDistance = 35;
constexpr float kHintRatio = 0.5f;
constexpr int32_t kWithdrawnKeyframe = 3;
constexpr int32_t kDescriptorReference = 1;
constexpr int32_t kHintSearch = 2;
constexpr int32_t kStereoKind = 2;
constexpr int32_t kPointsOnly = 1;
constexpr int32_t kPointsAndLines = 3;
constexpr int32_t kProjectionMethod = 0;
constexpr int32_t kVoteMethod = 1;
constexpr uint32_t kDescriptorBits = 256;
constexpr uint32_t kProjectionMaxDistance = 100;
constexpr size_t kDescriptorBytes = 32;
constexpr int32_t kRotationBins = 30;
constexpr float kRotationBinFactor = 0.033333335f;
constexpr float kFullTurn = 360.0f;

// hintsOf throws this text itself and does not leave it to a map's at(), whose wording differs
// between standard libraries.
const char* const kMissingHint = "invalid unordered_map<K, T> key";

// The kinds are compared as whole values, not as bit flags: 1 and 3 include points, while 2 or 5
// do not.
bool includesPoints(int32_t featureKinds)
{
    return featureKinds == kPointsOnly || featureKinds == kPointsAndLines;
}

// Returns a reference into the World's own map, so it must not be used after that camera's entry
// is erased. An unknown camera throws and gets no empty entry.
const std::vector<SearchHint>& hintsOf(const World& world, int32_t camera)
{
    const auto found = world.perCameraMatchSets.find(camera);
    if (found == world.perCameraMatchSets.end())
        throw std::out_of_range(kMissingHint);
    return found->second;
}

float orientationOf(const KeyPoint& k, bool useSecondOrientation)
{
    return useSecondOrientation ? k.relativeAngle : k.angle;
}

// The rotation bin of a previous keypoint and a live keypoint: their orientation difference in
// degrees, brought to [0, 360), times 1/30, rounded; bin 30 is bin 0.
int32_t rotationBin(const KeyPoint& previous, const KeyPoint& live, bool useSecondOrientation)
{
    // One added turn is enough only while both orientations lie in [0, 360). Previous 10 and live
    // 350 give -340, then 20, which scales to 0.67 and rounds to bin 1.
    float rot = orientationOf(previous, useSecondOrientation) - orientationOf(live, useSecondOrientation);
    if (rot < 0.0f)
        rot += kFullTurn;
    const float scaled = rot * kRotationBinFactor;
    // std::lround has no defined result for NaN or infinity, so such orientations end here with
    // -1, which both call sites skip.
    if (!std::isfinite(scaled))
        return -1;
    int32_t bin = int32_t(std::lround(scaled));
    if (bin == kRotationBins)
        bin = 0;
    // The range test protects the arrays indexed by the bin: a difference of 1200 degrees would
    // scale to 40, and is reported as -1.
    return bin >= 0 && bin < kRotationBins ? bin : -1;
}

// The start value of each live keypoint's table entry. The index of -1 is what later tells an
// untouched keypoint from a matched one.
LiveAssociation unsetAssociation()
{
    LiveAssociation entry;
    entry.keypointIndex = -1;
    entry.distance = -1;
    entry.match = unsetFeatureMatch();
    return entry;
}

bool isValid(const LiveAssociation& entry)
{
    return entry.keypointIndex >= 0 && holdsMatch(entry.match);
}

// The upper edges are outside, so u equal to hi.x is refused. NaN fails each comparison and
// infinity fails one of them, which lets the projection search use this test for depths of zero
// and for poses with NaN.
bool insideGrid(const FeatureGrid& grid, float u, float v)
{
    const FeatureGrid::Corner lo = grid.minCorner();
    const FeatureGrid::Corner hi = grid.maxCorner();
    return u >= lo.x && u < hi.x && v >= lo.y && v < hi.y;
}

// The descriptor search of the reference keyframe's landmarks (the observations of `camera`, or
// of all its cameras), its one-entry reference list borrowed from the World's pools.
template <typename Target>
void matchReferenceKeyframeByDescriptor(const SparseConfig& config, World& world,
                                        const IndexMatchParams& params, int32_t camera,
                                        const Target& target, std::vector<FeatureMatch>& out)
{
    // The entry is appended without clearing first, so the borrowed vector has to arrive empty.
    // The reference is valid only as long as the borrowing object lives.
    BorrowedScratch<std::vector<ReferenceCamera>> borrowed(world.scratchPools.get());
    std::vector<ReferenceCamera>& references = borrowed.get();
    references.push_back({world.referenceKeyframeId, camera});
    matchReferencePointsByDescriptor(config, world, params, references, target, out);
}

} // namespace

// Only the descriptor strategies use these values. The rotation check stays off in both cases, so
// a frame of status 3 changes just the distance and the ratio.
IndexMatchParams hintSearchParams(const SparseConfig& config, const Frame& live)
{
    IndexMatchParams params;
    params.maxDistance = kHintMaxDistance;
    params.ratio = kHintRatio;
    params.rotationCheck = false;
    params.useSecondOrientation = false;
    if (live.keyframeStatus == kWithdrawnKeyframe) {
        params.maxDistance = config.keyframeMatchDistance;
        params.ratio = float(config.keyframeMatchRatio);
    }
    return params;
}

// Tests searchMode first. referenceSearchMode counts only under searchMode 0, where a value other
// than 0 or 1 leaves the frame without new matches, and projectionTracking counts only when
// searchMode is neither 0 nor 2. The local copy of the slot pointer keeps the slot alive until the
// search returns.
void searchLiveMatches(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    const IndexMatchParams params = hintSearchParams(config, live);
    if (config.searchMode == 0) {
        if (config.referenceSearchMode == 0) {
            searchAroundReferenceKeyframe(config, world, Frame::kFrameCamera, Frame::kFrameCamera);
        } else if (config.referenceSearchMode == kDescriptorReference) {
            matchReferenceKeyframeByDescriptor(config, world, params, Frame::kFrameCamera, live,
                                               slot->matchesA);
        }
    } else if (config.searchMode == kHintSearch) {
        const std::vector<SearchHint>& hints = hintsOf(world, Frame::kFrameCamera);
        matchReferencePointsByDescriptor(config, world, params, hints, live, slot->matchesA);
    } else if (config.projectionTracking) {
        searchByProjectionFromPrevious(config, world, kPreviousProjectionRadius);
    } else {
        searchAroundPreviousMatches(config, world, Frame::kFrameCamera);
    }
}

void searchLiveMatches(const SparseConfig& config, World& world, size_t imageIndex,
                       int32_t referenceImageIndex)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return;
    Frame& live = *slot->frame;
    // A bad index throws here, before a strategy has started, so no list has been changed.
    Frame::ImageData& record = live.cameras.at(imageIndex);
    const IndexMatchParams params = hintSearchParams(config, live);
    // Two numbers name the camera here: the position in live.cameras, which the searches around a
    // keyframe or the previous frame take, and the record's cameraIndex, which is the key of the
    // hints. They need not be equal, so they must not be swapped.
    const int32_t camera = int32_t(imageIndex);
    if (config.searchMode == 0) {
        if (config.referenceSearchMode == 0) {
            searchAroundReferenceKeyframe(config, world, camera, referenceImageIndex);
        } else if (config.referenceSearchMode == kDescriptorReference) {
            matchReferenceKeyframeByDescriptor(config, world, params,
                                               ReferenceCamera::kAllCameras, record,
                                               record.matchListA);
        }
    } else if (config.searchMode == kHintSearch) {
        const std::vector<SearchHint>& hints = hintsOf(world, record.cameraIndex);
        matchReferencePointsByDescriptor(config, world, params, hints, record, record.matchListA);
    } else {
        searchAroundPreviousMatches(config, world, camera);
    }
}

void searchAroundPreviousMatches(const SparseConfig& config, World& world, int32_t camera)
{
    const std::shared_ptr<LiveFrameSlot> previous = world.previousFrameSlot;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!previous || !previous->frame || !slot || !slot->frame)
        return;
    // matchesA feeds the point search and matchesC the line search, so there is nothing to do only
    // when both are empty. A previous frame that matched nothing but lines still goes on.
    if (previous->matchesA.empty() && previous->matchesC.empty())
        return;
    Frame& before = *previous->frame;
    Frame& live = *slot->frame;
    if (includesPoints(world.trackedFeatureKinds)) {
        if (camera == Frame::kFrameCamera) {
            searchReferencePointsByProjection(config, world, previous->matchesA,
                                              Frame::kFrameCamera,
                                              before.detectedKeypoints.keypoints, live,
                                              slot->matchesA, true);
        } else {
            // A negative index other than kFrameCamera becomes a very large one through the casts,
            // so at() throws for it. Both records are fetched before the search, so a throw leaves
            // the target list as it was.
            const Frame::ImageData& source = before.cameras.at(size_t(uint32_t(camera)));
            Frame::ImageData& target = live.cameras.at(size_t(uint32_t(camera)));
            searchReferencePointsByProjection(config, world, previous->matchesA, source.cameraIndex,
                                              source.detectedKeypoints.keypoints, target,
                                              target.matchListA, true);
        }
    }
    // The line step does not depend on trackedFeatureKinds. When the camera records are searched
    // one after another, only record 0 runs it, so the previous frame's lines are not searched
    // again for each further record.
    if (config.trackLines &&
        (config.lineMatchMethod == kProjectionMethod || config.lineMatchMethod == kVoteMethod) &&
        (camera == Frame::kFrameCamera || camera == 0))
        matchLinesFromFrame(config, before, camera, previous->matchesC, world);
}

// Collects the keyframe's point observations from the index and searches for them in the live
// frame or record, then does the same for lines. Unlike the search around the previous frame, it
// does not ask trackedFeatureKinds before the point step.
void searchAroundReferenceKeyframe(const SparseConfig& config, World& world, int32_t camera,
                                   int32_t referenceCamera)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame || !world.referenceKeyframeId.isValid())
        return;
    const FrameId reference = world.referenceKeyframeId;
    Frame& live = *slot->frame;
    const ObservationIndex& index = world.observationIndex;
    std::vector<FeatureMatch> observations;
    // The count is asked first, so the observation list is read only for a keyframe that has
    // entries. Otherwise the vector stays empty.
    if (index.pointGraph->frameObservationCount(reference) > 0)
        for (const auto& entry : index.pointFrameObservations(reference))
            observations.push_back(entry.second);
    if (const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(reference)) {
        if (camera == Frame::kFrameCamera) {
            searchReferencePointsByProjection(config, world, observations, Frame::kFrameCamera,
                                              keyframe->detectedKeypoints.keypoints, live,
                                              slot->matchesA, true);
        } else {
            // The two indices address different frames: referenceCamera picks the record in the
            // keyframe, camera the one in the live frame. Either being out of range throws before
            // the search writes.
            const Frame::ImageData& source = keyframe->cameras.at(size_t(uint32_t(referenceCamera)));
            Frame::ImageData& target = live.cameras.at(size_t(uint32_t(camera)));
            searchReferencePointsByProjection(config, world, observations, source.cameraIndex,
                                              source.detectedKeypoints.keypoints, target,
                                              target.matchListA, true);
        }
    }
    if (!config.referenceLineSearch)
        return;
    // With method 0 the line step is left out when the reference is a record other than 0 and the
    // live camera is not 0. Reference 2 with camera 1 returns here, while reference 2 with camera
    // 0 goes on, and with the other methods each pair goes on.
    if (!(config.lineMatchMethod != kProjectionMethod || referenceCamera == Frame::kFrameCamera ||
          referenceCamera == 0 || camera == 0))
        return;
    std::vector<FeatureMatch> lines;
    if (index.lineGraph->frameObservationCount(reference) > 0)
        for (const auto& entry : index.lineFrameObservations(reference))
            lines.push_back(entry.second);
    if (const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(reference))
        matchLinesFromFrame(config, *keyframe, referenceCamera, lines, world);
}

// Works in three passes. Each landmark is projected with the live pose and claims at most one
// keypoint in a table, a histogram counts the orientation changes of these claims, and only claims
// in the strongest bins become matches. The live pose has to hold a prediction beforehand, because
// the windows are centred on it.
void searchByProjectionFromPrevious(const SparseConfig& config, World& world, float threshold)
{
    const std::shared_ptr<LiveFrameSlot> previous = world.previousFrameSlot;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!previous || !previous->frame || !slot || !slot->frame || previous->matchesA.empty())
        return;
    const Frame& before = *previous->frame;
    Frame& live = *slot->frame;
    const KeypointSet& set = live.detectedKeypoints;
    const std::vector<KeyPoint>& sourceKeypoints = before.detectedKeypoints.keypoints;

    const bool stereo = live.cameraKind == kStereoKind;
    const float baseline = std::abs(float(live.secondaryFromPrimary.m[9]));
    // Dividing this by a depth gives the column shift between the two cameras. Baseline 0.1 and fx
    // 500 give 50, so a point at depth 2 is expected 25 pixels to the left in the second camera.
    const float mbf = stereo ? baseline * live.primaryIntrinsics.fx : std::nanf("");
    // The product places the live camera in the previous camera's coordinates, so a positive tz is
    // a move along the viewing direction. With baseline 0.1, tz 0.3 counts as forward, -0.3 as
    // backward and 0.05 as neither.
    const double tz = (before.inversePose * live.pose).translation().z;
    const bool forward = stereo && tz > double(baseline);
    const bool backward = stereo && -tz > double(baseline);

    std::vector<LiveAssociation> table(set.keypoints.size(), unsetAssociation());
    // Landmarks compete for keypoints in the order they are visited. Sorting a copy by camera and
    // keypoint ties that order to the previous keypoints and leaves the previous slot's list
    // untouched.
    std::vector<FeatureMatch> sorted = previous->matchesA;
    std::sort(sorted.begin(), sorted.end(), [](const FeatureMatch& a, const FeatureMatch& b) {
        return a.cameraIndex < b.cameraIndex ||
               (a.cameraIndex == b.cameraIndex && a.keypointIndex < b.keypointIndex);
    });
    std::array<int32_t, kRotationBins> histogram{};
    std::vector<KeyPoint> found;
    std::vector<uint64_t> indices;
    const KV::Intrinsics& k = live.primaryIntrinsics;
    const int32_t levelCount = int32_t(live.levelScales.size());

    for (const FeatureMatch& match : sorted) {
        const std::shared_ptr<Frame> holder = world.findFrame(match.feature.frame);
        if (!holder)
            continue;
        const PointFeature* point = holder->pointFeature(match.feature);
        if (!point)
            continue;
        // The cast turns an index of -1 into 4294967295, so the bound check below also drops
        // negative indices. The rotation pass reads sourceKeypoints unchecked because only matches
        // that passed here reach the table.
        const size_t sourceIndex = size_t(uint32_t(match.keypointIndex));
        if (sourceIndex >= sourceKeypoints.size())
            continue;
        const BVVector3<double> worldPoint =
            holder->pose * BVVector3<double>{point->position()[0], point->position()[1],
                                             point->position()[2]};
        // The landmark's position is stored relative to its holder frame, so it goes through the
        // holder's pose into the world and then through the live inverse pose into the camera.
        const BVVector3<double> x = live.inversePose * worldPoint;
        if (x.z < 0.0)
            continue;
        const float u = float(double(k.fx) * x.x / x.z + double(k.cx));
        const float v = float(double(k.fy) * x.y / x.z + double(k.cy));
        if (!insideGrid(live.featureGrid, u, v))
            continue;
        const KeyPoint& sourceKeypoint = sourceKeypoints[sourceIndex];
        const int32_t level = sourceKeypoint.octave;
        // The octave comes from the previous frame but indexes the live frame's scales, so a level
        // the live frame lacks must be dropped before the lookup.
        if (level < 0 || level >= levelCount)
            continue;
        // The window grows with the level the point was seen at: threshold 15 and a scale of 1.44
        // give 21.6 pixels.
        const float radius = threshold * float(live.levelScales[size_t(level)]);
        // Without a clear move along the axis the octave may change by one, so level 3 asks for 2
        // to 4 and level 0 starts at 0. For level 3 a forward move passes 3 and -1, a backward
        // move 0 and 3, because a point looks larger from nearer and smaller from farther away.
        int32_t minLevel = std::max(level - 1, 0);
        int32_t maxLevel = level + 1;
        if (forward) {
            minLevel = level;
            maxLevel = -1;
        } else if (backward) {
            minLevel = 0;
            maxLevel = level;
        }
        live.featureGrid.featuresInArea(u, v, radius, minLevel, maxLevel, found, indices);
        uint32_t bestDistance = kDescriptorBits;
        int64_t best = -1;
        for (const uint64_t i : indices) {
            // A keypoint whose entry counts as established stays with its landmark. Other entries
            // can still be replaced by a later landmark, so the results are read from the finished
            // table and not collected in this loop.
            if (table.at(i).isEstablished())
                continue;
            // A second-camera partner gives a further check: its column must lie within the same
            // radius of the predicted one. Keypoints without a partner, marked by a size that is
            // not positive, are judged by descriptor alone.
            if (stereo && i < set.secondaryKeypoints.size()) {
                const KeyPoint& partner = set.secondaryKeypoints[i];
                if (partner.size > 0.0f &&
                    std::abs(u - mbf / float(x.z) - partner.x) > radius)
                    continue;
            }
            const uint32_t d = hammingDistance(point->descriptor.data(),
                                               set.descriptors.at(i).data(), kDescriptorBytes);
            // On equal distances the later candidate wins, so with 40, 52 and 40 the third one is
            // taken. Changing the comparison would change which keypoint is matched.
            if (d <= bestDistance) {
                bestDistance = d;
                best = int64_t(i);
            }
        }
        // The limit is inclusive: 100 differing bits are accepted and 101 are not. A window
        // without usable candidates leaves best at -1.
        if (best < 0 || bestDistance > kProjectionMaxDistance)
            continue;
        table[size_t(best)] = {best, int64_t(bestDistance), match};
        const int32_t bin = rotationBin(sourceKeypoint, set.keypoints[size_t(best)],
                                        config.useSecondOrientation);
        if (bin >= 0)
            ++histogram[size_t(bin)];
    }

    // The lists hold pointers into the table, so the table must not be resized from here on.
    std::array<std::vector<const LiveAssociation*>, kRotationBins> lists;
    for (const LiveAssociation& entry : table) {
        if (!isValid(entry))
            continue;
        const int32_t bin =
            rotationBin(sourceKeypoints[size_t(uint32_t(entry.match.keypointIndex))],
                        set.keypoints[size_t(entry.keypointIndex)], config.useSecondOrientation);
        if (bin >= 0)
            lists[size_t(bin)].push_back(&entry);
    }
    std::vector<int32_t> bins;
    strongestRotationBins(histogram.data(), kRotationBins, bins);
    // Correct matches share the camera's roll between the two frames and gather in few bins, so
    // claims outside the chosen bins are dropped as unlikely. The rest are appended bin by bin,
    // and in keypoint order within a bin, after whatever the list already holds.
    for (const int32_t bin : bins) {
        for (const LiveAssociation* entry : lists[size_t(bin)]) {
            FeatureMatch out;
            out.frameId = live.id;
            out.feature = entry->match.feature;
            out.cameraIndex = Frame::kFrameCamera;
            out.keypointIndex = int32_t(entry->keypointIndex);
            out.provisional = entry->match.provisional;
            out.outlier = 0;
            out.matchTag = 0;
            // The depth state belongs to the keypoint, so it is read from the live frame, while
            // the landmark and the provisional flag carry over from the previous match.
            out.depthState = live.pointDepthState(size_t(entry->keypointIndex));
            slot->matchesA.push_back(out);
        }
    }
}

} // namespace slam
} // namespace bv
