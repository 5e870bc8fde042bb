#include "slam/matching/ReferenceDescriptorMatching.h"

#include "slam/matching/SearchRecordAccess.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <unordered_set>

namespace bv {
namespace slam {

namespace {

constexpr size_t kLandmarkSetBuckets = 8;
constexpr float kLandmarkSetLoadFactor = 1.0f;

// The landmarks the references observe, each once with its first observation's `provisional`,
// in the order they were first met.
void gatherDistinctLandmarks(const World& world, const std::vector<ReferenceCamera>& references,
                             std::vector<DistinctLandmark>& landmarks)
{
    std::unordered_set<FeatureRef, FeatureRefHash> seen(kLandmarkSetBuckets);
    seen.max_load_factor(kLandmarkSetLoadFactor);
    const auto& frames = world.observationIndex.pointGraph->frames();
    for (const ReferenceCamera& reference : references) {
        const auto observed = frames.find(reference.keyframe);
        if (observed == frames.end())
            continue;
        for (const auto& entry : observed->second) {
            const FeatureMatch& o = entry.second;
            if (reference.camera != ReferenceCamera::kAllCameras &&
                reference.camera != o.cameraIndex)
                continue;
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
    std::vector<DistinctLandmark> gathered;
    gatherDistinctLandmarks(world, references, gathered);

    // One row per landmark whose point feature still exists; the others have no descriptor.
    std::vector<DistinctLandmark> landmarks;
    landmarks.reserve(gathered.size());
    KeypointSet landmarkSet;
    landmarkSet.keypoints.reserve(gathered.size());
    landmarkSet.descriptors.reserve(gathered.size());
    for (const DistinctLandmark& entry : gathered) {
        const PointFeature* point = world.map.findPointFeature(entry.landmark);
        if (!point)
            continue;
        landmarks.push_back(entry);
        landmarkSet.keypoints.emplace_back();
        landmarkSet.descriptors.push_back(point->descriptor);
    }

    std::vector<KeypointPairMatch> matches;
    matchKeypointSetsThroughLsh(kReferenceLandmarkLsh, params, landmarkSet,
                                target.detectedKeypoints, matches);
    const uint64_t limit = config.maxIndexMatches;
    if (matches.size() > limit) {
        const auto cut = matches.begin() + std::ptrdiff_t(limit);
        std::partial_sort(matches.begin(), cut, matches.end(),
                          [](const KeypointPairMatch& x, const KeypointPairMatch& y) {
                              return x.cost < y.cost;
                          });
        matches.erase(cut, matches.end());
    }
    appendDescriptorMatches(matches, landmarks, target, out);
}

template <typename Target>
void appendMatches(const std::vector<KeypointPairMatch>& matches,
                   const std::vector<DistinctLandmark>& landmarks, const Target& target,
                   std::vector<FeatureMatch>& out)
{
    for (const KeypointPairMatch& m : matches) {
        const DistinctLandmark& landmark = landmarks.at(size_t(m.query));
        FeatureMatch record;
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
