/*
 * Matches a target's keypoints to the point landmarks that reference keyframes observe, using
 * descriptors and no pose. The observation graph yields the distinct landmarks, the map supplies a
 * descriptor for each one it still holds, and a row number then ties descriptor, landmark and
 * match together until the records are appended. The working lists are borrowed from the World's
 * pools and filled by appending, so they must be empty when a search starts. One template body
 * serves both a whole frame and a single camera record, and the public overloads just forward to
 * it.
 */
#include "slam/matching/ReferenceDescriptorMatching.h"

#include "slam/matching/BorrowedScratch.h"
#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <memory>

namespace bv {
namespace slam {

namespace {

// The working lists of one search, borrowed from the World's scratch pools: emptied between
// searches with their room (and the landmark index) kept, so that warm searches do not allocate.
struct ReferenceMatchScratch {
    FeatureRefSet seen;                       // landmarks met so far
    std::vector<DistinctLandmark> gathered;   // in the order first met
    std::vector<DistinctLandmark> landmarks;  // those with a point feature, one per index row
    // Row i describes the same landmark as entry i of `landmarks`; a match's query is such a row.
    KeypointSet landmarkSet;                  // their descriptors (keypoints only counted)
    std::vector<KeypointPairMatch> matches;
    LshMatchScratch lsh;

    // The gathering step inserts and appends without clearing first. An entry left in `seen` would
    // hide that landmark from the next search, and leftover rows would be matched again.
    void clear()
    {
        seen.clear(); // keeps the bucket table
        gathered.clear();
        landmarks.clear();
        landmarkSet.keypoints.clear();
        landmarkSet.descriptors.clear();
        matches.clear();
        lsh.clear();
    }
};

// The landmarks the references observe, each once with its first observation's `provisional`,
// in the order they were first met.
void gatherDistinctLandmarks(const World& world, const std::vector<ReferenceCamera>& references,
                             FeatureRefSet& seen, std::vector<DistinctLandmark>& landmarks)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    for (const ReferenceCamera& reference : references) {
        const auto observed = frames.find(reference.keyframe);
        // A keyframe without an entry in the graph contributes nothing and does not stop the
        // search.
        if (observed == frames.end())
            continue;
        for (const auto& entry : observed->second) {
            const FeatureMatch& o = entry.second;
            if (reference.camera != ReferenceCamera::kAllCameras &&
                reference.camera != o.cameraIndex)
                continue;
            // The insertion succeeds at the first meeting only, so list order decides which
            // `provisional` survives: seen with 0 and later with 1, the landmark keeps 0. Going
            // through uint32_t avoids sign extension, so -1 is held as 4294967295 and narrows back
            // to -1 in the record.
            if (seen.insert(o.feature).second)
                landmarks.push_back({uint64_t(uint32_t(o.provisional)), o.feature});
        }
    }
}

template <typename Target>
void matchReferencePoints(const SparseConfig& config, const World& world,
                          const IndexMatchParams& params,
                          const std::vector<ReferenceCamera>& references, const Target& target,
                          std::vector<FeatureMatch>& out)
{
    if (references.empty())
        return;
    BorrowedScratch<ReferenceMatchScratch> borrowed(world.scratchPools.get());
    ReferenceMatchScratch& scratch = borrowed.get();
    std::vector<DistinctLandmark>& gathered = scratch.gathered;
    gatherDistinctLandmarks(world, references, scratch.seen, gathered);

    // One row per landmark whose point feature still exists; the others have no descriptor.
    std::vector<DistinctLandmark>& landmarks = scratch.landmarks;
    KeypointSet& landmarkSet = scratch.landmarkSet;
    landmarks.reserve(gathered.size());
    landmarkSet.keypoints.reserve(gathered.size());
    landmarkSet.descriptors.reserve(gathered.size());
    for (const DistinctLandmark& entry : gathered) {
        const PointFeature* point = world.map.findPointFeature(entry.landmark);
        // Skipping before any of the lists grows keeps the rows aligned: if the second of three
        // gathered landmarks is gone, the third becomes row 1 everywhere.
        if (!point)
            continue;
        landmarks.push_back(entry);
        // A default keypoint is enough, as it only keeps the keypoint count equal to the
        // descriptor count.
        landmarkSet.keypoints.emplace_back();
        landmarkSet.descriptors.push_back(point->descriptor);
    }

    std::vector<KeypointPairMatch>& matches = scratch.matches;
    matchKeypointSetsThroughLsh(kReferenceLandmarkLsh, params, landmarkSet,
                                target.detectedKeypoints, matches, scratch.lsh);
    const uint64_t limit = config.maxIndexMatches;
    // Above the limit, the cheapest matches move to the front in ascending cost and the rest are
    // dropped: 500 matches with a limit of 300 leave the 300 lowest. Which of several equal costs
    // at the cut survives is unspecified. Within the limit the matcher's order is kept.
    if (matches.size() > limit) {
        const auto cut = matches.begin() + std::ptrdiff_t(limit);
        std::partial_sort(matches.begin(), cut, matches.end(),
                          [](const KeypointPairMatch& x, const KeypointPairMatch& y) {
                              return x.cost < y.cost;
                          });
        matches.erase(cut, matches.end());
    }
    // The type of `target` selects the Frame or the ImageData overload.
    appendDescriptorMatches(matches, landmarks, target, out);
}

template <typename Target>
void appendMatches(const std::vector<KeypointPairMatch>& matches,
                   const std::vector<DistinctLandmark>& landmarks, const Target& target,
                   std::vector<FeatureMatch>& out)
{
    for (const KeypointPairMatch& m : matches) {
        // A bad row throws here, after the records of earlier matches have already been added to
        // `out`.
        const DistinctLandmark& landmark = landmarks.at(size_t(m.query));
        FeatureMatch record;
        // The frame and camera come through accessors because the two target types store them
        // differently, which lets one body serve both.
        record.frameId = search_access::frameId(target);
        record.feature = landmark.landmark;
        record.cameraIndex = search_access::cameraIndex(target);
        record.keypointIndex = int32_t(m.index);
        record.provisional = int32_t(landmark.provisional);
        record.outlier = 0;
        record.matchTag = 0;
        record.depthState = target.pointDepthState(size_t(m.index));
        out.push_back(record);
    }
}

} // namespace

void matchReferencePointsByDescriptor(const SparseConfig& config, const World& world,
                                      const IndexMatchParams& params,
                                      const std::vector<ReferenceCamera>& references,
                                      const Frame& target, std::vector<FeatureMatch>& out)
{
    matchReferencePoints(config, world, params, references, target, out);
}

void matchReferencePointsByDescriptor(const SparseConfig& config, const World& world,
                                      const IndexMatchParams& params,
                                      const std::vector<ReferenceCamera>& references,
                                      const Frame::ImageData& target,
                                      std::vector<FeatureMatch>& out)
{
    matchReferencePoints(config, world, params, references, target, out);
}

void appendDescriptorMatches(const std::vector<KeypointPairMatch>& matches,
                             const std::vector<DistinctLandmark>& landmarks, const Frame& target,
                             std::vector<FeatureMatch>& out)
{
    appendMatches(matches, landmarks, target, out);
}

void appendDescriptorMatches(const std::vector<KeypointPairMatch>& matches,
                             const std::vector<DistinctLandmark>& landmarks,
                             const Frame::ImageData& target, std::vector<FeatureMatch>& out)
{
    appendMatches(matches, landmarks, target, out);
}

} // namespace slam
} // namespace bv
