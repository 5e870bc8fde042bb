/*
 * Keeps each observation in two maps, by landmark and by frame, together with keypoint bits and
 * camera counts derived from them. Adding and removing go through a pair of count and uncount
 * helpers, so the derived tables follow the maps. Removal also takes back covisibility edges,
 * whereas adding an observation here creates none; that is left to the caller. Retiring a frame
 * walks its landmarks, removes or re-anchors each one through the callbacks, and drops the frame's
 * own tables last.
 */
#include "slam/world/ObservationIndex.h"

#include "slam/world/WorldRecords.h"

#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kCombinedCamera = FeatureRef::kFrameCamera;
// Under the weighted rule a landmark needs more than this many observations, and a weight above
// kWeakLandmarkWeight, to survive the removal of a frame.
constexpr int32_t kMinimumObservationsLeft = 1;
constexpr int32_t kWeakLandmarkWeight = 2;
// Bounds of the indexes an observation may carry: the per-keypoint bits and per-camera counters
// grow to them, so a corrupt index must not reach the allocator.
constexpr int32_t kMaxCameraIndex = 1023;
// Equals 16777215, which limits one camera's keypoint bits in one frame to 2^24 entries.
constexpr int32_t kMaxKeypointIndex = (1 << 24) - 1;

} // namespace

// The counting code casts both indexes to unsigned types and sizes vectors from them, so it relies
// on this test having passed. Camera 1023 is accepted and 1024 is not; a negative keypoint is
// refused.
bool isCountableObservation(const Observation& o)
{
    return (o.cameraIndex == kCombinedCamera || (o.cameraIndex >= 0 && o.cameraIndex <= kMaxCameraIndex)) &&
           o.keypointIndex >= 0 && o.keypointIndex <= kMaxKeypointIndex;
}

namespace {

} // namespace

ObservationGraph::ObservationGraph()
{
    clear();
}

void ObservationGraph::countObservation(const Observation& o)
{
    // The bits are keyed by the camera index cast to uint64_t, the combined camera included.
    // isKeypointObserved finds them only when its caller passes the same cast value.
    std::vector<bool>& bits = m_keypointUse[o.frameId][static_cast<uint64_t>(o.cameraIndex)];
    const size_t keypoint = static_cast<size_t>(o.keypointIndex);
    // Grows just far enough for this keypoint: index 5 in an empty list makes six bits, the first
    // five false.
    if (bits.size() < keypoint + 1)
        bits.resize(keypoint + 1, false);
    bits[keypoint] = true;
    CameraCounts& counts = m_observationCounts[o.frameId];
    // Combined observations have a counter of their own and do not appear in perCamera.
    if (o.cameraIndex == kCombinedCamera) {
        ++counts.combined;
        return;
    }
    const size_t camera = static_cast<size_t>(o.cameraIndex);
    if (counts.perCamera.size() < camera + 1)
        counts.perCamera.resize(camera + 1, 0);
    ++counts.perCamera[camera];
}

// Reverses countObservation for an observation that was counted before. The lookups use at(), so
// an observation whose frame or camera was never counted throws std::out_of_range instead of
// creating an entry.
void ObservationGraph::uncountObservation(const Observation& o)
{
    KeypointBits& cameras = m_keypointUse.at(o.frameId);
    CameraCounts& counts = m_observationCounts.at(o.frameId);
    std::vector<bool>& bits = cameras.at(static_cast<uint64_t>(o.cameraIndex));
    bits.at(static_cast<size_t>(o.keypointIndex)) = false;
    if (o.cameraIndex == kCombinedCamera)
        --counts.combined;
    else
        --counts.perCamera.at(static_cast<size_t>(o.cameraIndex));
}

void ObservationGraph::add(const Observation& observation)
{
    // Checked before any map is touched, so a refused observation leaves the graph as it was.
    if (!isCountableObservation(observation))
        throw std::invalid_argument("observation with a camera or keypoint index out of range");
    const ObservationKey key{observation.frameId, observation.feature};
    ObservationMap& frame = m_frames[key.frame];
    // The frame map decides whether the pair is new. emplace does not overwrite, so the counts and
    // the landmark map are reached only for a first insertion.
    if (!frame.emplace(key, observation).second)
        return; // a repeated key changes nothing
    ++m_observationCount;
    m_landmarks[key.landmark].emplace(key, observation);
    countObservation(observation);
}

// Leaves the landmark's entry in m_landmarks even when its last observation goes; the entry
// disappears only through removeLandmark or clear. A frame that never observed the landmark
// changes nothing and gets the current count back.
int32_t ObservationGraph::removeObservation(const FeatureRef& landmark, const FrameId& frame)
{
    const auto found = m_landmarks.find(landmark);
    if (found == m_landmarks.end())
        return 0;
    ObservationMap& observations = found->second;
    const ObservationKey key{frame, landmark};
    const auto own = observations.find(key);
    if (own == observations.end())
        return static_cast<int32_t>(observations.size());
    // Runs while the list is still complete. For a landmark seen by frames A, B and C, removing B
    // takes back the edges A-B and B-C and leaves A-C.
    for (const auto& entry : observations)
        covisibility.removeEdge(entry.first.frame, frame);
    uncountObservation(own->second);
    const auto frameMap = m_frames.find(frame);
    // erase returns 0 or 1, so the total falls only if the frame map really held the key.
    if (frameMap != m_frames.end())
        m_observationCount -= frameMap->second.erase(key);
    observations.erase(key);
    return static_cast<int32_t>(observations.size());
}

void ObservationGraph::removeLandmark(const FeatureRef& landmark)
{
    const auto found = m_landmarks.find(landmark);
    if (found == m_landmarks.end())
        return;
    const ObservationMap& observations = found->second;
    // Visits each unordered pair of observing frames once: three observations give three edges to
    // take back.
    for (auto a = observations.begin(); a != observations.end(); ++a) {
        auto b = a;
        for (++b; b != observations.end(); ++b)
            covisibility.removeEdge(a->first.frame, b->first.frame);
    }
    for (const auto& entry : observations) {
        uncountObservation(entry.second);
        const auto frameMap = m_frames.find(entry.first.frame);
        if (frameMap != m_frames.end())
            m_observationCount -= frameMap->second.erase(entry.first);
    }
    // Comes last because observations refers into this entry.
    m_landmarks.erase(found);
}

void ObservationGraph::removeLandmarkAndNotify(const FeatureRef& landmark,
                                               const LandmarkRemoved& callback)
{
    // The callback runs before the removal, so it can still read the landmark's observations. If
    // it removes the landmark itself, the call below finds nothing and returns.
    if (callback)
        callback(landmark);
    removeLandmark(landmark);
}

// Handles the frame's landmarks one at a time under one of two rules, by weight or by count. A
// callback may change the graph in between, so each landmark is looked up afresh.
void ObservationGraph::removeFrame(const FrameId& frame, LandmarkRemoved onLandmarkRemoved,
                                   LandmarkReanchored onLandmarkReanchored, const World* world)
{
    const auto found = m_frames.find(frame);
    if (found == m_frames.end())
        return;
    // The removals below erase from the frame's own map, which would invalidate an iteration over
    // it, so the loop walks a copy.
    const ObservationMap copy = found->second;
    for (const auto& entry : copy) {
        const FeatureRef landmark = entry.first.landmark;
        const auto observations = m_landmarks.find(landmark);
        if (observations == m_landmarks.end())
            continue; // a callback already took it away
        // Counts the observation of the leaving frame too, so n - 1 would be left after its
        // removal.
        const size_t n = observations->second.size();
        FrameId replacement;
        // Takes the first other observer in the hash map's order, which is unspecified. With n = 1
        // there is none and replacement keeps its default value.
        for (const auto& other : observations->second) {
            if (other.first.frame != frame) {
                replacement = other.first.frame;
                break;
            }
        }
        const bool anchoredHere = landmark.frame == frame;
        if (cullByWeight) {
            // Re-anchoring comes before the weight is known, so a landmark can be reported as
            // re-anchored and then as removed.
            if (anchoredHere && onLandmarkReanchored && n > 1)
                onLandmarkReanchored(landmark, replacement);
            const int32_t left = removeObservation(landmark, frame);
            const auto remaining = m_landmarks.find(landmark);
            const int32_t weight = remaining == m_landmarks.end()
                                       ? 0
                                       : weightedObservationCount(remaining->second);
            // Two observations left without depth weigh 2 and the landmark goes; if one of them
            // has depth the weight is 3 and it stays. A single one left is never enough, whatever
            // its weight.
            if (left <= kMinimumObservationsLeft || weight <= kWeakLandmarkWeight) {
                // The entry is missing if the re-anchoring callback already removed the landmark;
                // no removal is reported then.
                if (remaining != m_landmarks.end())
                    removeLandmarkAndNotify(landmark, onLandmarkRemoved);
            }
        } else if (world == nullptr || anchoredHere) {
            // With n = 2 only one observation would be left, so the landmark goes; with n = 3 two
            // are left and it moves to the replacement. A null world sends every landmark through
            // here, including those anchored in other frames.
            if (n <= 2) {
                removeLandmarkAndNotify(landmark, onLandmarkRemoved);
            } else {
                if (onLandmarkReanchored)
                    onLandmarkReanchored(landmark, replacement);
                removeObservation(landmark, frame);
            }
        } else if (n > 2) {
            // The anchor is another frame and stays valid, so no callback is needed.
            removeObservation(landmark, frame);
        } else {
            removeLandmarkAndNotify(landmark, onLandmarkRemoved);
        }
    }
    // These entries go only after the loop, because uncountObservation looks the frame up in the
    // last two tables and throws if it is absent.
    m_frames.erase(frame);
    m_keypointUse.erase(frame);
    m_observationCounts.erase(frame);
}

void ObservationGraph::clear()
{
    m_landmarks.clear();
    m_frames.clear();
    m_keypointUse.clear();
    m_observationCounts.clear();
    // The constructor also comes through here, so a new graph and an emptied one get the same
    // table preparation.
    prepareWorldTable(m_landmarks);
    prepareWorldTable(m_frames);
    prepareWorldTable(m_keypointUse);
    prepareWorldTable(m_observationCounts);
    covisibility.clear();
    m_observationCount = 0;
}

// The landmark map decides the result: false means the pair is not stored there and nothing was
// written.
bool ObservationGraph::setObservationStatus(const FrameId& frame, const FeatureRef& landmark,
                                            int32_t status)
{
    const ObservationKey key{frame, landmark};
    const auto byLandmark = m_landmarks.find(landmark);
    if (byLandmark == m_landmarks.end())
        return false;
    const auto stored = byLandmark->second.find(key);
    if (stored == byLandmark->second.end())
        return false;
    stored->second.outlier = status;
    // The frame map holds its own copy of the observation, so the status is written twice to keep
    // both views equal.
    const auto byFrame = m_frames.find(frame);
    if (byFrame != m_frames.end()) {
        const auto copy = byFrame->second.find(key);
        if (copy != byFrame->second.end())
            copy->second.outlier = status;
    }
    return true;
}

bool ObservationGraph::hasObservation(const FrameId& frame, const FeatureRef& landmark) const
{
    const auto found = m_landmarks.find(landmark);
    return found != m_landmarks.end() && found->second.count(ObservationKey{frame, landmark}) != 0;
}

bool ObservationGraph::findObservation(const FrameId& frame, const FeatureRef& landmark,
                                       Observation& out) const
{
    const auto found = m_landmarks.find(landmark);
    if (found == m_landmarks.end())
        return false;
    const auto stored = found->second.find(ObservationKey{frame, landmark});
    if (stored == found->second.end())
        return false;
    out = stored->second;
    return true;
}

namespace {

// Serves both maps. The output is emptied first, so an unknown key gives an empty list instead of
// the caller's old contents; the order is that of the hash map.
template <typename Map, typename Key>
void copyObservations(const Map& map, const Key& key, std::vector<Observation>& out)
{
    out.clear();
    const auto found = map.find(key);
    if (found == map.end())
        return;
    out.reserve(found->second.size());
    for (const auto& entry : found->second)
        out.push_back(entry.second);
}

} // namespace

void ObservationGraph::observationsOfFrame(const FrameId& frame,
                                           std::vector<Observation>& out) const
{
    copyObservations(m_frames, frame, out);
}

void ObservationGraph::observationsOfLandmark(const FeatureRef& landmark,
                                              std::vector<Observation>& out) const
{
    copyObservations(m_landmarks, landmark, out);
}

// The reference points into the graph, so later additions and removals show through it, and
// removing the frame or clearing the graph ends its life. A frame whose observations were removed
// one by one keeps an empty entry and does not throw.
const ObservationGraph::ObservationMap& ObservationGraph::frameObservations(const FrameId& frame) const
{
    const auto found = m_frames.find(frame);
    if (found == m_frames.end())
        throw std::out_of_range("no observations recorded for this frame");
    return found->second;
}

const ObservationGraph::ObservationMap&
ObservationGraph::landmarkObservations(const FeatureRef& landmark) const
{
    const auto found = m_landmarks.find(landmark);
    if (found == m_landmarks.end())
        throw std::out_of_range("no observations recorded for this landmark");
    return found->second;
}

// An unknown landmark counts as 0 here, where landmarkObservations would throw.
uint64_t ObservationGraph::landmarkObservationCount(const FeatureRef& landmark) const
{
    const auto found = m_landmarks.find(landmark);
    return found == m_landmarks.end() ? 0 : found->second.size();
}

uint64_t ObservationGraph::frameObservationCount(const FrameId& frame) const
{
    const auto found = m_frames.find(frame);
    return found == m_frames.end() ? 0 : found->second.size();
}

bool ObservationGraph::isKeypointObserved(const FrameId& frame, uint64_t camera,
                                          int32_t keypoint) const
{
    const auto found = m_keypointUse.find(frame);
    if (found == m_keypointUse.end() || keypoint < 0)
        return false;
    const auto bits = found->second.find(camera);
    // The bits reach only to the highest keypoint recorded for the camera, so an index past the
    // end means unused.
    return bits != found->second.end() && static_cast<size_t>(keypoint) < bits->second.size() &&
           bits->second[static_cast<size_t>(keypoint)];
}

uint64_t ObservationGraph::cameraObservationCount(const FrameId& frame, int32_t camera) const
{
    const auto found = m_observationCounts.find(frame);
    if (found == m_observationCounts.end())
        return 0;
    // Answered before the range check, since the combined camera's index is not a position in
    // perCamera.
    if (camera == kCombinedCamera)
        return found->second.combined;
    if (camera < 0 || static_cast<size_t>(camera) >= found->second.perCamera.size())
        return 0;
    return found->second.perCamera[static_cast<size_t>(camera)];
}

int32_t weightedObservationCount(const ObservationGraph::ObservationMap& observations)
{
    int32_t count = 0;
    // Three observations of which one has depth weigh 2 + 1 + 1 = 4.
    for (const auto& entry : observations)
        count += entry.second.depthState != FeatureMatch::kNoDepth ? 2 : 1;
    return count;
}

} // namespace slam
} // namespace bv
