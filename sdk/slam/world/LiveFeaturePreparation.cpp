/*
 * Fills a live frame's camera records with keypoints, descriptors and map matches, either
 * synchronously or through a background job. prepareLiveFeatures picks the path from
 * featureJobMode. The synchronous path empties the records, prepares each active one as
 * trackingMethod says and gathers the matches in the slot; the projection methods carry landmarks
 * of the tracking reference into the record, run the detection, then merge both sets. The job path
 * hands records without keypoints to the World's task slot and leaves the live slot in
 * pendingFeatureSlot, which makes later job-mode calls defer while it is set. Camera indices
 * double as positions in the frame's record list.
 */
#include "slam/world/LiveFeaturePreparation.h"

#include "slam/matching/LiveFrameSearch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FeatureJobConsumer.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

const char* const kFeatureDetectionTimeFlag = "liveFeatureDetectionTime";
const char* const kFeatureTrackingTimeFlag = "liveFeatureTrackingTime";
const char* const kFeatureJobLabel = "liveFeatureJob";

namespace live_feature_preparation {

// The job is due this long after its frame (seconds).
constexpr double kJobDueDelay = 0.05;
// Projections closer to the image edge than half the extractor's patch plus this margin are
// not kept (pixels).
constexpr int32_t kBorderMargin = 3;
constexpr int32_t kJobPriority = 2;
// Role words of a camera record.
constexpr int32_t kActiveRecord = 0;
constexpr int32_t kInactiveRecord = 1;

// kProjectOnly runs the detection too. It differs from kProjectAndDetect in that no live search is
// made and the merge puts all projections first and all detected keypoints after them, without
// comparing landmarks.
enum TrackingMethod : int32_t {
    kDetect = 0,
    kProjectAndDetect = 1,
    kProjectOnly = 2,
    kCopyReference = 3,
};

// The flag is both the config switch and the name of the series. What is appended is the capture
// timestamp of the World's live frame, not the current time, and nothing is appended when there is
// no live frame.
void recordCaptureTime(const SparseConfig& config, World& world, const char* flag)
{
    if (!config.hasFlag(flag) || !world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    world.metrics.doubleSeries(flag).push_back(world.liveFrameSlot->frame->primaryMetadata.timestamp);
}

std::vector<int32_t> activeCameras(const Frame& frame)
{
    std::vector<int32_t> active;
    for (const FrameImageData& record : frame.cameras)
        if (record.cameraRole == kActiveRecord)
            active.push_back(record.cameraIndex);
    return active;
}

// 0 at each active camera index, 1 elsewhere; as long as the record list.
std::vector<int32_t> cameraStates(size_t records, const std::vector<int32_t>& active)
{
    // The at() below throws for an active camera index that is negative or not below the number of
    // records, so a bad index stops here before any record is changed.
    std::vector<int32_t> states(records, kInactiveRecord);
    for (int32_t camera : active)
        states.at(static_cast<size_t>(camera)) = kActiveRecord;
    return states;
}

// A record without a camera index (negative) counts as inactive; an index past the list throws.
int32_t roleFromStates(const std::vector<int32_t>& states, int32_t camera)
{
    return camera < 0 ? kInactiveRecord : states.at(static_cast<size_t>(camera));
}

// The live searches match the live frame's records: a record of another frame (a keyframe
// prepared late) gets none.
bool isLiveRecord(const World& world, const FrameImageData& record, int32_t camera)
{
    // Compares addresses rather than ids, so a copy of a live record does not count as live. The
    // range check must come before the element access.
    const std::shared_ptr<LiveFrameSlot>& live = world.liveFrameSlot;
    return live && live->frame && camera >= 0 &&
           static_cast<size_t>(camera) < live->frame->cameras.size() &&
           &live->frame->cameras[static_cast<size_t>(camera)] == &record;
}

void searchLiveRecord(const SparseConfig& config, World& world, const FrameImageData& record,
                      int32_t camera)
{
    if (isLiveRecord(world, record, camera))
        searchLiveMatches(config, world, static_cast<size_t>(camera), -1);
}

// The feature grid is left in place on purpose of the later steps: projectReferencePoints still
// tests projections against it before the detection runs.
void emptyRecordLists(FrameImageData& record)
{
    record.detectedKeypoints.clear();
    record.griddedKeypoints.clear();
    record.matchListA.clear();
    record.matchListB.clear();
    record.matchListC.clear();
    record.matchListD.clear();
}

using Projection = ProjectedKeypoint;

// Throws for an index outside the keypoints, but a descriptor list that is merely shorter gives a
// null descriptor. Both pointers point into the set and hold only until its lists change; the
// caller copies from them at once.
const KeyPoint* keypointAt(const KeypointSet& set, int32_t index, const Descriptor** descriptor)
{
    if (index < 0 || static_cast<size_t>(index) >= set.keypoints.size())
        throw std::out_of_range("invalid vector<T> subscript");
    *descriptor = static_cast<size_t>(index) < set.descriptors.size()
                      ? &set.descriptors[static_cast<size_t>(index)]
                      : nullptr;
    return &set.keypoints[static_cast<size_t>(index)];
}

// Projects every point the tracking reference's active records matched into record (in front of
// its camera, inside its grid and away from the image edge). mergeWithDetection takes the
// reference keypoint from the observing record; otherwise from the keypoint the landmark was made
// from, with the record's depth state of the new keypoint.
void projectReferencePoints(const SparseConfig& config, World& world, FrameImageData& record,
                            int32_t camera, bool mergeWithDetection, std::vector<Projection>& out)
{
    const std::shared_ptr<TrackingReference>& reference = world.trackingReference;
    if (!reference || !reference->slot || !reference->slot->frame)
        return;
    const Frame& referenceFrame = *reference->slot->frame;
    const KV::Intrinsics& k = record.primaryIntrinsics;
    // The halving is an integer division: a patch of 31 pixels gives 15 + 3 = 18. In an image 640
    // wide, x is then kept when it is above 18 and at most 622.
    const float border = float(config.primaryExtractor.patchSize() / 2 + kBorderMargin);
    const float width = float(k.width);
    const float height = float(k.height);
    for (const FrameImageData& observing : referenceFrame.cameras) {
        if (observing.cameraRole == kInactiveRecord)
            continue;
        // Landmarks are not made unique here: one matched by two active records of the reference
        // yields two candidates.
        for (const FeatureMatch& seen : observing.matchListA) {
            // The match only names its landmark, so the frame holding it is looked up again; a
            // match whose frame or point can no longer be found is passed over.
            const std::shared_ptr<Frame> host = world.findFrame(seen.feature.frame);
            const PointFeature* point = host ? host->pointFeature(seen.feature) : nullptr;
            if (!point)
                continue;
            const Vector3& p = point->position();
            // The point is stored relative to its host frame: the host's pose takes it to the
            // world, and the record's inverse camera pose from there into the camera.
            const BVVector3<double> inCamera =
                record.inverseCameraPose * (host->pose * BVVector3<double>{p[0], p[1], p[2]});
            if (inCamera.z < 0.0)
                continue;
            const float x = float(k.fx * inCamera.x / inCamera.z + k.cx);
            const float y = float(k.fy * inCamera.y / inCamera.z + k.cy);
            if (!record.featureGrid.contains(x, y) || x <= border || x > width - border ||
                y <= border || y > height - border)
                continue;
            const Descriptor* descriptor = nullptr;
            const KeyPoint* source =
                mergeWithDetection
                    ? keypointAt(observing.detectedKeypoints, seen.keypointIndex, &descriptor)
                    : keypointAt(host->detectedKeypointsOfCamera(seen.feature.camera),
                                 seen.feature.detection, &descriptor);
            Projection projection;
            // The source supplies what a projection cannot measure, such as the response by which
            // mergeProjectedKeypoints ranks candidates. Position, angles and auxId belong to the
            // old image and are replaced below.
            projection.keypoint = *source;
            projection.keypoint.x = x;
            projection.keypoint.y = y;
            projection.keypoint.angle = 0.0f;
            projection.keypoint.relativeAngle = KeyPoint::kUnset;
            projection.keypoint.auxId = -1;
            projection.raw = projection.keypoint;
            // keypoint holds the pinhole position and raw the distorted one. Without valid
            // metadata intrinsics the two stay equal.
            if (record.primaryMetadata.intrinsics.isValid()) {
                const PixelPoint distorted = projectPointDistorted(
                    BVVector3<float>{float(inCamera.x), float(inCamera.y), float(inCamera.z)},
                    record.primaryMetadata.intrinsics, true);
                projection.raw.x = distorted.x;
                projection.raw.y = distorted.y;
            }
            if (descriptor)
                projection.descriptor = *descriptor;
            // keypointIndex is left for appendProjection, because the position in the record is
            // known only once the candidate is really added.
            projection.entry.frameId = record.frameId;
            projection.entry.feature = seen.feature;
            projection.entry.cameraIndex = camera;
            projection.entry.provisional = 0;
            out.push_back(projection);
        }
    }
}

// Appends keypoint i of `from` (with its descriptor and depth when the set keeps them) to `to`.
void appendKeypoint(const KeypointSet& from, size_t i, KeypointSet& to)
{
    // Missing descriptors and depths are padded so that the three lists stay parallel and one
    // index fits them all. The keypoint itself must exist, or at() throws.
    to.keypoints.push_back(from.keypoints.at(i));
    to.descriptors.push_back(i < from.descriptors.size() ? from.descriptors[i] : Descriptor{});
    to.depths.push_back(i < from.depths.size() ? from.depths[i] : kNaN);
}

// Adds one element to every list of both sets, so the same index names the point in the detected
// and in the raw set. The match gets that index, which is read before the first push.
void appendProjection(const Projection& projection, FrameImageData& record, int32_t camera)
{
    const int32_t index = int32_t(record.detectedKeypoints.keypoints.size());
    record.detectedKeypoints.keypoints.push_back(projection.keypoint);
    record.detectedKeypoints.descriptors.push_back(projection.descriptor);
    record.detectedKeypoints.depths.push_back(kNaN);
    record.griddedKeypoints.keypoints.push_back(projection.raw);
    record.griddedKeypoints.descriptors.push_back(projection.descriptor);
    record.griddedKeypoints.depths.push_back(kNaN);
    FeatureMatch entry = projection.entry;
    entry.cameraIndex = camera;
    entry.keypointIndex = index;
    record.matchListA.push_back(entry);
}

// Has to run after the last keypoint is appended, since the grid is built from the finished list.
// Cell sizes come from the configuration, while the corners are those of the detection's grid.
void rebuildGrid(const SparseConfig& config, FrameImageData& record,
                 const FeatureGrid& freshGrid)
{
    FeatureGrid grid;
    grid.build(config.gridCellWidth, config.gridCellHeight, freshGrid.minCorner(),
               freshGrid.maxCorner(), record.detectedKeypoints.keypoints);
    record.featureGrid = std::move(grid);
}

// Keeps the depth list as long as the keypoints when the fresh detection kept one, else none.
void trimDepths(KeypointSet& set, bool keep)
{
    if (!keep)
        set.depths.clear();
}

} // namespace live_feature_preparation

// Returns false when the detection fails; the candidates are then discarded and the record is left
// without a merge.
bool prepareRecordFromProjections(const SparseConfig& config, World& world, FrameImageData& record,
                                  int32_t camera, bool mergeWithDetection)
{
    using namespace live_feature_preparation;
    std::vector<Projection> candidates;
    // Uses the extent of the grid the record has now, before the detection below.
    projectReferencePoints(config, world, record, camera, mergeWithDetection, candidates);

    // The fresh detection (keypoints, raw copy, grid, depths) into the emptied record.
    record.detectedKeypoints.clear();
    record.griddedKeypoints.clear();
    record.matchListA.clear();
    if (!prepareFrameFeatures(config, world, record))
        return false;
    // The merge takes record.matchListA as the fresh matches, so the search must run before it. A
    // record that is not live gets no search.
    if (mergeWithDetection)
        searchLiveRecord(config, world, record, camera);
    mergeProjectedKeypoints(config, record, camera, candidates, mergeWithDetection);
    return true;
}

// Rebuilds the record's keypoint lists from candidates and fresh detections. Both fresh sets must
// be parallel, because the raw point is fetched with the index of the detected one. Every index
// changes on the way, so the matches are rewritten and the grid is built anew at the end.
void mergeProjectedKeypoints(const SparseConfig& config, FrameImageData& record, int32_t camera,
                             const std::vector<ProjectedKeypoint>& candidates,
                             bool mergeWithDetection)
{
    using namespace live_feature_preparation;
    KeypointSet fresh = std::move(record.detectedKeypoints);
    KeypointSet freshRaw = std::move(record.griddedKeypoints);
    std::vector<FeatureMatch> freshEntries = std::move(record.matchListA);
    const FeatureGrid freshGrid = record.featureGrid;
    // Decided before anything is appended, because appending pads depths with NaN and would make
    // the lists look equally long in any case.
    const bool withDepths = fresh.depths.size() == fresh.keypoints.size();
    record.detectedKeypoints = KeypointSet();
    record.griddedKeypoints = KeypointSet();
    record.matchListA.clear();
    // The second camera's detections of a stereo pair stay as detected.
    record.detectedKeypoints.secondaryKeypoints = std::move(fresh.secondaryKeypoints);
    record.detectedKeypoints.secondaryDescriptors = std::move(fresh.secondaryDescriptors);

    if (!mergeWithDetection) {
        for (const Projection& projection : candidates) {
            appendProjection(projection, record, camera);
            // Must follow appendProjection, which sets the keypoint index that is read here.
            record.matchListA.back().depthState =
                record.pointDepthState(size_t(record.matchListA.back().keypointIndex));
        }
        // Only the keypoints are carried over; the fresh matches are not, so matchListA ends up
        // holding the projections alone.
        for (size_t i = 0; i < fresh.keypoints.size(); ++i) {
            appendKeypoint(fresh, i, record.detectedKeypoints);
            appendKeypoint(freshRaw, i, record.griddedKeypoints);
        }
        trimDepths(record.detectedKeypoints, withDepths);
        rebuildGrid(config, record, freshGrid);
        return;
    }

    // The fresh matches by landmark, and the fresh keypoints that have one.
    size_t buckets = 8;
    // Rounds up to a power of two, at least 8: 20 entries give 32 buckets. This only sizes the
    // maps; neither is iterated, so the output order does not depend on it.
    while (buckets < freshEntries.size())
        buckets *= 2;
    std::unordered_map<FeatureRef, size_t, FeatureRefHash> freshByLandmark(buckets);
    std::vector<bool> freshMatched(fresh.keypoints.size(), false);
    for (size_t e = 0; e < freshEntries.size(); ++e) {
        // emplace keeps the first entry when a landmark occurs twice. The at() below throws if an
        // entry points outside the fresh keypoints.
        freshByLandmark.emplace(freshEntries[e].feature, e);
        freshMatched.at(static_cast<size_t>(freshEntries[e].keypointIndex)) = true;
    }

    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Strongest response first, so that the cap below drops the weakest candidates. The stable
    // sort keeps ties in projection order, which makes the result repeatable.
    std::stable_sort(order.begin(), order.end(), [&candidates](size_t a, size_t b) {
        return candidates[a].keypoint.response > candidates[b].keypoint.response;
    });

    const double gate = config.reprojectionGateMono();
    const size_t candidateKeypoints = candidates.size() + fresh.keypoints.size();
    std::unordered_map<FeatureRef, bool, FeatureRefHash> handled(buckets);
    std::vector<size_t> keptCandidates;
    std::vector<size_t> keptFreshEntries; // fresh entries standing in for their candidates
    size_t kept = 0;
    for (size_t i : order) {
        // Stops once half of all points, rounded up, is taken. With 60 candidates and 20 fresh
        // keypoints the sum is 80, so the 40 strongest candidates are handled; with 30 and 50 the
        // cap of 40 is not reached.
        if (2 * kept >= candidateKeypoints)
            break;
        const Projection& candidate = candidates[i];
        const auto found = freshByLandmark.find(candidate.entry.feature);
        bool keepCandidate = found == freshByLandmark.end();
        if (!keepCandidate) {
            const KeyPoint& f =
                fresh.keypoints.at(static_cast<size_t>(freshEntries[found->second].keypointIndex));
            const double dx = double(f.x) - double(candidate.keypoint.x);
            const double dy = double(f.y) - double(candidate.keypoint.y);
            // A candidate close to the fresh match of its landmark replaces it; beyond the gate
            // the fresh match wins. With a gate of 3 pixels, an offset of (2, 2) gives 8 <= 9 and
            // keeps the candidate, while (3, 1) gives 10 and keeps the fresh match.
            keepCandidate = dx * dx + dy * dy <= gate * gate;
        }
        if (keepCandidate)
            keptCandidates.push_back(i);
        else
            keptFreshEntries.push_back(found->second);
        // Marks the landmark as settled either way, so its fresh entry is not appended again
        // further down. Candidates cut off by the cap are not marked.
        handled[candidate.entry.feature] = true;
        ++kept;
    }

    // Kept candidates first, then the fresh keypoints with their entries, then the unmatched
    // fresh keypoints.
    for (size_t i : keptCandidates)
        appendProjection(candidates[i], record, camera);
    // The match is copied and pointed at the keypoint's new position, since its old index refers
    // to the fresh list.
    auto appendFresh = [&](size_t keypoint, const FeatureMatch* entry) {
        const int32_t index = int32_t(record.detectedKeypoints.keypoints.size());
        appendKeypoint(fresh, keypoint, record.detectedKeypoints);
        appendKeypoint(freshRaw, keypoint, record.griddedKeypoints);
        if (entry) {
            FeatureMatch moved = *entry;
            moved.keypointIndex = index;
            record.matchListA.push_back(moved);
        }
    };
    for (size_t e : keptFreshEntries)
        appendFresh(static_cast<size_t>(freshEntries[e].keypointIndex), &freshEntries[e]);
    // Takes the matches whose landmark had no candidate or lost it to the cap. A fresh match
    // replaced by its candidate is skipped.
    for (const FeatureMatch& entry : freshEntries)
        if (handled.count(entry.feature) == 0)
            appendFresh(static_cast<size_t>(entry.keypointIndex), &entry);
    // A fresh keypoint replaced by a candidate is marked as matched, so it is left out here as
    // well and the landmark does not gain a second, unmatched keypoint.
    for (size_t k = 0; k < fresh.keypoints.size(); ++k)
        if (!freshMatched[k])
            appendFresh(k, nullptr);
    trimDepths(record.detectedKeypoints, withDepths);
    rebuildGrid(config, record, freshGrid);
}

namespace live_feature_preparation {

// The synchronous preparation of every active record.
int32_t prepareAtOnce(const SparseConfig& config, World& world, LiveFrameSlot& slot,
                      const std::vector<int32_t>& active, const std::vector<int32_t>& states)
{
    Frame& frame = *slot.frame;
    recordCaptureTime(config, world, kFeatureDetectionTimeFlag);
    slot.matchesA.clear();
    slot.matchesB.clear();
    slot.matchesC.clear();
    slot.matchesD.clear();
    for (FrameImageData& record : frame.cameras) {
        // All records are emptied, inactive ones included, so no earlier matches survive. The
        // roles are then reduced to the two values 0 and 1.
        emptyRecordLists(record);
        record.cameraRole = roleFromStates(states, record.cameraIndex);
    }
    for (int32_t camera : active) {
        FrameImageData& record = frame.cameras.at(static_cast<size_t>(camera));
        switch (config.trackingMethod) {
        case kDetect:
            // A failure ends the whole call: cameras handled earlier keep their new features and
            // their matches stay in the slot.
            if (!prepareFrameFeatures(config, world, record))
                return kLiveFeaturesFailed;
            searchLiveRecord(config, world, record, camera);
            break;
        case kProjectAndDetect:
        case kProjectOnly:
            if (!prepareRecordFromProjections(config, world, record, camera,
                                              config.trackingMethod == kProjectAndDetect))
                return kLiveFeaturesFailed;
            break;
        case kCopyReference:
            // Keypoints and grid come from the reference's record at the same position, which must
            // exist or at() throws. Its matches are not copied; the search below looks for new
            // ones. Without a reference the lists stay empty.
            if (world.trackingReference && world.trackingReference->slot &&
                world.trackingReference->slot->frame) {
                const FrameImageData& source =
                    world.trackingReference->slot->frame->cameras.at(static_cast<size_t>(camera));
                record.griddedKeypoints = source.griddedKeypoints;
                record.featureGrid = source.featureGrid;
                record.detectedKeypoints = source.detectedKeypoints;
            }
            searchLiveRecord(config, world, record, camera);
            break;
        default:
            break;
        }
        // The index over the descriptors stays; the position caches are rebuilt on demand.
        record.detectedKeypoints.releaseCaches();
        record.griddedKeypoints.releaseCaches();
        // The per-camera post-matching, the record's association with the map at an unknown
        // pose and the match against the reference frame belong to the live matching, which has
        // no per-record form in this build: the record's own matches are gathered as they are.
        slot.countA = int32_t(record.matchListA.size());
        slot.matchesA.insert(slot.matchesA.end(), record.matchListA.begin(),
                             record.matchListA.end());
        slot.matchesB.insert(slot.matchesB.end(), record.matchListB.begin(),
                             record.matchListB.end());
        // Both counts are rewritten for each camera. If two cameras bring 120 and 80 entries of
        // matchListA, countA ends at 80 and countB at 200.
        slot.countB = int32_t(slot.matchesA.size());
    }
    recordCaptureTime(config, world, kFeatureTrackingTimeFlag);
    return kLiveFeaturesPrepared;
}

// A job record: the source record's ids, kind, metadata, camera models, poses, images and
// timing values, without keypoints or matches.
FrameImageData jobRecordOf(const FrameImageData& source, int32_t role)
{
    // Starts from a default record, so any field not assigned below keeps its default value; a new
    // field the job needs must be added here.
    FrameImageData record;
    record.cameraRole = role;
    record.cameraKind = source.cameraKind;
    record.frameId = source.frameId;
    record.cameraIndex = source.cameraIndex;
    record.primaryMetadata = source.primaryMetadata;
    record.secondaryMetadata = source.secondaryMetadata;
    record.primaryIntrinsics = source.primaryIntrinsics;
    record.secondaryIntrinsics = source.secondaryIntrinsics;
    record.primaryImage = source.primaryImage;
    record.secondaryImage = source.secondaryImage;
    record.auxImageA = source.auxImageA;
    record.auxImageB = source.auxImageB;
    record.depthFrame = source.depthFrame;
    record.primaryDetectorCache = source.primaryDetectorCache;
    record.secondaryDetectorCache = source.secondaryDetectorCache;
    record.secondaryExtrinsics = source.secondaryExtrinsics;
    record.secondaryFromPrimary = source.secondaryFromPrimary;
    record.bodyFromCamera = source.bodyFromCamera;
    record.auxRecord = source.auxRecord;
    record.linearVelocity = source.linearVelocity;
    record.photometricValue = source.photometricValue;
    record.owner = source.owner;
    record.cameraPose = source.cameraPose;
    record.inverseCameraPose = source.inverseCameraPose;
    record.gravityDirection = source.gravityDirection;
    record.primarySourceImage = source.primarySourceImage;
    record.secondarySourceImage = source.secondarySourceImage;
    return record;
}

int32_t startFeatureJob(const SparseConfig& config, World& world,
                        const std::shared_ptr<LiveFrameSlot>& slot,
                        const std::vector<int32_t>& active, const std::vector<int32_t>& states)
{
    const Frame& frame = *slot->frame;
    auto state = std::make_shared<FeatureJobState>();
    state->config = config;
    state->frameId = frame.id;
    // A plain pointer without ownership: the pool has to outlive the job.
    state->workerPool = world.workerPool.get();
    for (int32_t camera : active) {
        const FrameImageData& source = frame.cameras.at(static_cast<size_t>(camera));
        state->records.push_back(jobRecordOf(source, roleFromStates(states, camera)));
        state->detectorCallbacks.push_back(world.keypointExtractor);
    }
    // Set before the submit, so the slot is already in place whenever the job's result is handled.
    // While it is set, prepareLiveFeatures defers in job mode.
    world.pendingFeatureSlot = slot;

    const bool atOnce = config.featureJobMode == 1;
    BackgroundJobProducer producer;
    producer.kind = atOnce ? 0 : 1;
    // The lambda shares ownership of the state, which keeps it alive after this function returns.
    // It hands the same object back as its result, and that is why the consumer may cast it to
    // FeatureJobState.
    producer.produce = [state]() -> std::shared_ptr<void> {
        produceFeatureJob(*state);
        return state;
    };
    BackgroundJobConsumer consumer(atOnce ? 0 : 1, [](const SparseConfig& jobConfig, World& w,
                                                      const std::shared_ptr<void>& result) {
        finishFeatureJob(jobConfig, w, std::static_pointer_cast<FeatureJobState>(result));
    });
    // A frame captured at 12.30 s is due at 12.35 s.
    const double due = frame.primaryMetadata.timestamp + kJobDueDelay;
    world.taskSlot2->submit(config, world, due, std::move(producer), std::move(consumer),
                            kJobPriority, kFeatureJobLabel);
    recordCaptureTime(config, world, kFeatureDetectionTimeFlag);
    if (!atOnce)
        return kLiveFeaturesDeferred;
    // Mode 1 answers right after the submit and reads the outcome from the World: the features
    // count as prepared only if the tracking reference now holds this very frame.
    const std::shared_ptr<TrackingReference>& reference = world.trackingReference;
    return reference && reference->slot && reference->slot->frame &&
                   reference->slot->frame->id == frame.id
               ? kLiveFeaturesPrepared
               : kLiveFeaturesFailed;
}

} // namespace live_feature_preparation

// Modes 1 and 2 use the background job; any other value prepares synchronously. Throws
// std::invalid_argument for a missing slot or frame.
int32_t prepareLiveFeatures(const SparseConfig& config, World& world,
                            std::shared_ptr<LiveFrameSlot> slot)
{
    using namespace live_feature_preparation;
    // The caller's slot handle goes whatever the path.
    const std::shared_ptr<LiveFrameSlot> held = std::move(slot);
    if (!held || !held->frame)
        throw std::invalid_argument("prepareLiveFeatures: a slot holding a frame is needed");
    const bool jobMode = config.featureJobMode == 1 || config.featureJobMode == 2;
    // One job at a time: a busy task slot or a pending live slot defers the call before the frame
    // is touched. A missing task slot passes this test and is reported by the throw below.
    if (jobMode && ((world.taskSlot2 && world.taskSlot2->isBusy()) || world.pendingFeatureSlot))
        return kLiveFeaturesDeferred;
    const std::vector<int32_t> active = activeCameras(*held->frame);
    const std::vector<int32_t> states = cameraStates(held->frame->cameras.size(), active);
    if (!jobMode)
        return prepareAtOnce(config, world, *held, active, states);
    if (!world.taskSlot2)
        throw std::logic_error("prepareLiveFeatures: the World has no feature job slot");
    return startFeatureJob(config, world, held, active, states);
}

} // namespace slam
} // namespace bv
