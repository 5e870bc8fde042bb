/*
 * Searches a keyframe and its neighbours for new point and line candidates, working on reduced
 * copies of the frames. copyFrameForTriangulation fills such a copy with the poses, intrinsics and
 * features the search needs. The job then pairs the keyframe with one neighbour after another,
 * whole frame or camera by camera, and gathers what it finds in a TriangulationResult. Each find
 * is also appended to the keyframe's observation list, so later searches see its feature as taken.
 * The result carries the gauge and the frame list that insertTriangulationResult needs to rescale
 * candidates and release holds.
 */
#include "slam/backend/TriangulationJob.h"

#include "slam/backend/LineCandidates.h"
#include "slam/backend/PointCandidates.h"

#include "base/profiling/SteadyClock.h"

#include <algorithm>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kTriangulationGridSearch = 1;
constexpr int32_t kTriangulationIndexSearch = 2;

// The features a triangulation job reads, alike for a frame and for a camera record: the
// keypoints (their descriptor index only for the index search), the grid for the grid search, the
// line segments when lines are triangulated.
template <typename Record>
void copyTriangulationFeatures(const Record& source, const SparseConfig& config, Record& out)
{
    out.detectedKeypoints = source.detectedKeypoints;
    // The assignment above brought the descriptor index along; the reset drops it from the copy
    // and leaves the source untouched.
    if (config.triangulationSearchMode() != kTriangulationIndexSearch)
        out.detectedKeypoints.descriptorIndex.reset();
    // In any mode but the grid search the copy's grid stays as it was.
    if (config.triangulationSearchMode() == kTriangulationGridSearch)
        out.featureGrid = source.featureGrid;
    // The job reads segments only under this same flag, so copying them otherwise would be wasted
    // work.
    if (config.triangulateLines) {
        out.lineSegments = source.lineSegments;
        out.lineSegmentDepths = source.lineSegmentDepths;
    }
}

// A missing neighbour is an error, not an empty list: a neighbour without observations still needs
// an entry holding an empty vector.
const std::vector<FeatureMatch>& neighbourEntry(const ObservationsByFrame& observations,
                                                const FrameId& id)
{
    const auto found = observations.find(id);
    if (found == observations.end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return found->second;
}

// Marks the new candidates' keyframe features as used and moves the candidates to the result.
template <typename Candidate>
void collectCandidates(const FrameId& keyframe, std::vector<Candidate>& fresh,
                       std::vector<FeatureMatch>& keyframeObservations,
                       std::vector<Candidate>& result)
{
    // If the first neighbour yields a candidate on keypoint 17, the search against the second
    // already finds keypoint 17 among the keyframe's observations. The candidates are then copied
    // into the result, and the caller clears its buffer before the next search.
    for (const Candidate& candidate : fresh)
        keyframeObservations.push_back(pendingObservationOf(keyframe, candidate));
    result.insert(result.end(), fresh.begin(), fresh.end());
}

void copyRecordForTriangulation(const FrameImageData& source, const SparseConfig& config,
                                FrameImageData& out)
{
    out.cameraRole = source.cameraRole;
    out.cameraKind = source.cameraKind;
    out.frameId = source.frameId;
    out.cameraIndex = source.cameraIndex;
    out.primaryMetadata = source.primaryMetadata;
    out.primaryIntrinsics = source.primaryIntrinsics;
    out.secondaryIntrinsics = source.secondaryIntrinsics;
    out.secondaryExtrinsics = source.secondaryExtrinsics;
    out.secondaryFromPrimary = source.secondaryFromPrimary;
    out.bodyFromCamera = source.bodyFromCamera;
    out.cameraPose = source.cameraPose;
    out.inverseCameraPose = source.inverseCameraPose;
    copyTriangulationFeatures(source, config, out);
}

} // namespace

// The feature reference stays at its default because no landmark exists yet; frame, camera and
// index are enough to mark the keypoint as taken.
FeatureMatch pendingObservationOf(const FrameId& keyframe, const PointCandidate& candidate)
{
    FeatureMatch observation;
    observation.frameId = keyframe;
    observation.feature = FeatureRef();
    observation.cameraIndex = candidate.firstCamera;
    observation.keypointIndex = candidate.firstKeypoint;
    return observation;
}

// The segment index goes into keypointIndex, the field that points use for their keypoint. The two
// kinds do not mix, since the job keeps separate observation lists for them.
FeatureMatch pendingObservationOf(const FrameId& keyframe, const LineCandidate& candidate)
{
    FeatureMatch observation;
    observation.frameId = keyframe;
    observation.feature = FeatureRef();
    observation.cameraIndex = candidate.firstCamera;
    observation.keypointIndex = candidate.firstSegment;
    return observation;
}

void copyFrameForTriangulation(const Frame& source, const SparseConfig& config,
                               const std::vector<int32_t>& cameras, Frame& out)
{
    out.id = source.id;
    out.cameraKind = source.cameraKind;
    out.keyframeStatus = source.keyframeStatus;
    out.primaryMetadata = source.primaryMetadata;
    out.primaryIntrinsics = source.primaryIntrinsics;
    out.secondaryIntrinsics = source.secondaryIntrinsics;
    out.secondaryExtrinsics = source.secondaryExtrinsics;
    out.secondaryFromPrimary = source.secondaryFromPrimary;
    out.pose = source.pose;
    out.inversePose = source.inversePose;
    out.levelScales = source.levelScales;
    out.cameraExtrinsics = source.cameraExtrinsics;
    out.selectedCamera = source.selectedCamera;
    copyTriangulationFeatures(source, config, out);
    // Clearing before the resize gives fresh records, so nothing that out held earlier survives in
    // cameras that are not selected.
    out.cameras.clear();
    out.cameras.resize(source.cameras.size());
    // Every record gets its identity, so positions match the source even when few cameras are
    // selected. With three source cameras and cameras = {2}, the copy has three records, and 0 and
    // 1 hold no features.
    for (size_t i = 0; i < source.cameras.size(); ++i) {
        out.cameras[i].cameraIndex = source.cameras[i].cameraIndex;
        out.cameras[i].cameraKind = source.cameras[i].cameraKind;
        out.cameras[i].frameId = source.cameras[i].frameId;
    }
    for (const int32_t camera : cameras) {
        // A selected camera that this frame lacks is passed over here, whereas the job's own at()
        // lookups throw for it.
        if (camera >= 0 && size_t(camera) < source.cameras.size())
            copyRecordForTriangulation(source.cameras[size_t(camera)], config,
                                       out.cameras[size_t(camera)]);
    }
    out.adoptCameraRecords();
}

// Although const, a run appends to the keyframe's observation lists through its pointers. Running
// the same job again would start with the first run's candidates marked as taken.
std::shared_ptr<TriangulationResult> TriangulationJob::operator()() const
{
    const double start = nowInMilliseconds();
    auto result = std::make_shared<TriangulationResult>();
    result->keyframe = keyframe->id;
    // The result keeps its own copy of the gauge the job was given, for comparison with the map's
    // gauge at insertion time.
    result->gauge = std::make_unique<MapGauge>(gauge);
    // A null neighbour list counts as empty: the result then names the keyframe alone and has no
    // candidates.
    const size_t neighbourCount = neighbours ? neighbours->size() : 0;
    result->frames.reserve(neighbourCount + 1);
    result->frames.push_back(keyframe->id);

    const int32_t selector = kFirstViewReference;
    std::vector<PointCandidate> fresh;
    std::vector<LineCandidate> freshLines;
    for (size_t n = 0; n < neighbourCount; ++n) {
        // Entries are dereferenced unchecked, so the list must not hold null pointers.
        const Frame& neighbour = *(*neighbours)[n];
        result->frames.push_back(neighbour.id);
        if (config.triangulatePoints) {
            // Looked up only while points are triangulated, so the observation map may be absent
            // when they are switched off. The lookup comes before the camera loop and throws even
            // if no camera has keypoints.
            const std::vector<FeatureMatch>& neighbourObservations =
                neighbourEntry(*neighbourPointObservations, neighbour.id);
            if (neighbour.cameras.empty()) {
                fresh.clear();
                createPointCandidates(config, &selector, *keyframe, neighbour, *keyframe,
                                      *keyframePointObservations, neighbourObservations,
                                      medianDepth, fresh);
                collectCandidates(keyframe->id, fresh, *keyframePointObservations, result->points);
            } else {
                // A camera is matched only with the same camera index of the other frame. Both
                // frames need a record at that index, or at() throws.
                for (const int32_t camera : cameras) {
                    const FrameImageData& second = neighbour.cameras.at(size_t(camera));
                    const FrameImageData& first = keyframe->cameras.at(size_t(camera));
                    if (first.detectedKeypoints.keypoints.empty() ||
                        second.detectedKeypoints.keypoints.empty())
                        continue;
                    // One buffer serves all searches; without the clear, earlier candidates would
                    // be collected again.
                    fresh.clear();
                    createPointCandidates(config, &selector, first, second, *keyframe,
                                          *keyframePointObservations, neighbourObservations,
                                          medianDepth, fresh);
                    collectCandidates(keyframe->id, fresh, *keyframePointObservations,
                                      result->points);
                }
            }
        }
        // Lines repeat the scheme with their own buffer and observation lists, so a keypoint taken
        // above does not block a segment with the same index.
        if (config.triangulateLines) {
            const std::vector<FeatureMatch>& neighbourObservations =
                neighbourEntry(*neighbourLineObservations, neighbour.id);
            if (neighbour.cameras.empty()) {
                freshLines.clear();
                createLineCandidates(&selector, *keyframe, neighbour, *keyframeLineObservations,
                                     neighbourObservations, medianDepth, freshLines);
                collectCandidates(keyframe->id, freshLines, *keyframeLineObservations,
                                  result->lines);
            } else {
                for (const int32_t camera : cameras) {
                    const FrameImageData& second = neighbour.cameras.at(size_t(camera));
                    const FrameImageData& first = keyframe->cameras.at(size_t(camera));
                    if (first.lineSegments.empty() || second.lineSegments.empty())
                        continue;
                    freshLines.clear();
                    createLineCandidates(&selector, first, second, *keyframeLineObservations,
                                         neighbourObservations, medianDepth, freshLines);
                    collectCandidates(keyframe->id, freshLines, *keyframeLineObservations,
                                      result->lines);
                }
            }
        }
    }
    result->jobMilliseconds = nowInMilliseconds() - start;
    return result;
}

} // namespace slam
} // namespace bv
