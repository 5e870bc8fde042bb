#pragma once

// Which keyframe observed which landmark of the sparse map, with which keypoint: the World's
// observation index with one graph for point landmarks and one for line landmarks. Each graph
// keeps every observation twice (by landmark and by observing frame), the keypoints each frame
// has used per camera, per-camera counts, and a covisibility table whose edges count the
// landmarks two frames share. The index keeps the edges in step with added observations, retires
// keyframes across both graphs (culling or re-anchoring the landmarks left too weak through the
// World's callbacks) and tells whether a keyframe can go without splitting the map.
// Graphs, tables and the index are saved as records. No lock: the World's queue owns it.

#include "base/serialization/Serializable.h"
#include "slam/records/covisibility/CovisibilityTable.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

class World;

// An observation's key: the observing frame and the observed landmark.
struct ObservationKey {
    FrameId frame;
    FeatureRef landmark;

    bool operator==(const ObservationKey& other) const
    {
        return frame == other.frame && landmark == other.landmark;
    }
};
static_assert(sizeof(ObservationKey) == 48, "an observation key is 48 bytes");

// The pairing of the frame's hash with the landmark's (the slot index takes part in equality only).
struct ObservationKeyHash {
    size_t operator()(const ObservationKey& key) const
    {
        return static_cast<size_t>(cantorPairing(FrameIdHash()(key.frame),
                                                 FeatureRefHash()(key.landmark)));
    }
};

// Per frame, how many observations it made through its combined camera and through each camera.
struct CameraCounts {
    uint64_t combined = 0;
    std::vector<uint64_t> perCamera;

    bool operator==(const CameraCounts& other) const
    {
        return combined == other.combined && perCamera == other.perCamera;
    }
};

using LandmarkRemoved = std::function<void(const FeatureRef&)>;
using LandmarkReanchored = std::function<void(const FeatureRef&, const FrameId&)>;

class ObservationGraph : public Serializable
{
public:
    using ObservationMap = std::unordered_map<ObservationKey, Observation, ObservationKeyHash>;
    using KeypointBits = std::unordered_map<uint64_t, std::vector<bool>>;

    ObservationGraph();

    // Records the observation under its frame and its landmark. A (frame, landmark) pair
    // already stored keeps its observation and changes nothing else.
    void add(const Observation& observation);
    // Removes the landmark's observation made in frame; the observations the landmark has left
    // (0 when it is absent).
    int32_t removeObservation(const FeatureRef& landmark, const FrameId& frame);
    void removeLandmark(const FeatureRef& landmark);
    // Removes every observation of frame and culls the landmarks left too weak (see cullByWeight);
    // world may be null only while cullByWeight is false.
    void removeFrame(const FrameId& frame, LandmarkRemoved onLandmarkRemoved,
                     LandmarkReanchored onLandmarkReanchored, const World* world);
    // Empties everything but cullByWeight.
    void clear();
    bool setObservationStatus(const FrameId& frame, const FeatureRef& landmark, int32_t status);

    bool hasObservation(const FrameId& frame, const FeatureRef& landmark) const;
    bool findObservation(const FrameId& frame, const FeatureRef& landmark, Observation& out) const;
    void observationsOfFrame(const FrameId& frame, std::vector<Observation>& out) const;
    void observationsOfLandmark(const FeatureRef& landmark, std::vector<Observation>& out) const;
    // The stored observations; std::out_of_range when the key has none recorded.
    const ObservationMap& frameObservations(const FrameId& frame) const;
    const ObservationMap& landmarkObservations(const FeatureRef& landmark) const;
    uint64_t landmarkObservationCount(const FeatureRef& landmark) const;
    uint64_t frameObservationCount(const FrameId& frame) const;
    bool isKeypointObserved(const FrameId& frame, uint64_t camera, int32_t keypoint) const;
    uint64_t cameraObservationCount(const FrameId& frame, int32_t camera) const;
    // Observations added and not removed.
    uint64_t observationCount() const { return m_observationCount; }

    const std::unordered_map<FeatureRef, ObservationMap, FeatureRefHash>& landmarks() const
    {
        return m_landmarks;
    }
    const std::unordered_map<FrameId, ObservationMap, FrameIdHash>& frames() const
    {
        return m_frames;
    }
    const std::unordered_map<FrameId, KeypointBits, FrameIdHash>& keypointUse() const
    {
        return m_keypointUse;
    }
    const std::unordered_map<FrameId, CameraCounts, FrameIdHash>& observationCounts() const
    {
        return m_observationCounts;
    }

    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
    uint64_t deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset);
    void writeRecords(std::vector<uint8_t>& bytes) const;

    CovisibilityTable covisibility;
    // Culling rule of removeFrame: true keeps a landmark only with two observations left and a
    // weight above 2; false keeps it with two observations left, re-anchoring those the frame
    // anchored.
    bool cullByWeight = false;

private:
    void countObservation(const Observation& observation);
    void uncountObservation(const Observation& observation);
    void removeLandmarkAndNotify(const FeatureRef& landmark, const LandmarkRemoved& callback);

    std::unordered_map<FeatureRef, ObservationMap, FeatureRefHash> m_landmarks;
    std::unordered_map<FrameId, ObservationMap, FrameIdHash> m_frames;
    std::unordered_map<FrameId, KeypointBits, FrameIdHash> m_keypointUse;
    std::unordered_map<FrameId, CameraCounts, FrameIdHash> m_observationCounts;
    uint64_t m_observationCount = 0;
};

// What canRemoveFrame asks of the engine's configuration.
struct FrameRetirementRules {
    // Point landmarks of the frame whose weight is at most this vanish with it.
    int32_t landmarkWeightThreshold = 3;
    // Keeps the frame's own point landmarks (they do not vanish with it).
    bool keepOwnPointLandmarks = false;
};

class ObservationIndex : public Serializable
{
public:
    static constexpr int kPointKind = 0;
    static constexpr int kLineKind = 1;

    ObservationIndex();
    // Copies both graphs; the table list points at the copies' tables.
    ObservationIndex(const ObservationIndex& other);
    ObservationIndex& operator=(const ObservationIndex&) = delete;

    void addPointObservation(const Observation& observation);
    void addLineObservation(const Observation& observation);
    void removePointLandmark(const FeatureRef& landmark) { pointGraph->removeLandmark(landmark); }
    void removeLineLandmark(const FeatureRef& landmark) { lineGraph->removeLandmark(landmark); }
    int32_t removePointObservation(const FeatureRef& landmark, const FrameId& frame)
    {
        return pointGraph->removeObservation(landmark, frame);
    }
    const ObservationGraph::ObservationMap& pointLandmarkObservations(const FeatureRef& ref) const
    {
        return pointGraph->landmarkObservations(ref);
    }
    const ObservationGraph::ObservationMap& lineLandmarkObservations(const FeatureRef& ref) const
    {
        return lineGraph->landmarkObservations(ref);
    }
    const ObservationGraph::ObservationMap& pointFrameObservations(const FrameId& frame) const
    {
        return pointGraph->frameObservations(frame);
    }
    const ObservationGraph::ObservationMap& lineFrameObservations(const FrameId& frame) const
    {
        return lineGraph->frameObservations(frame);
    }
    uint64_t pointObservationTotal() const { return pointGraph->observationCount(); }
    void setPointCullByWeight(bool on) { pointGraph->cullByWeight = on; }
    void setLineCullByWeight(bool on) { lineGraph->cullByWeight = on; }

    // Enters a keyframe into both spanning trees.
    void addFrame(const FrameId& frame);
    // Retires a frame: out of both trees (children re-attached), then its line and point
    // observations, with the callbacks deciding what happens to the landmarks it leaves.
    void removeFrame(const FrameId& frame, LandmarkRemoved onLineLandmarkRemoved,
                     LandmarkRemoved onPointLandmarkRemoved,
                     LandmarkReanchored onLineLandmarkReanchored,
                     LandmarkReanchored onPointLandmarkReanchored, const World* world);
    // Drops the frame's own (emptied) neighbour entries of both tables.
    void eraseNeighbourEntries(const FrameId& frame);
    // Whether the map's keyframes stay one point-covisibility component without frame and the
    // landmarks that would vanish with it.
    bool canRemoveFrame(const World& world, const FrameRetirementRules& rules,
                        const FrameId& frame) const;

    // Kind operations (kind 0 points, 1 lines; std::out_of_range for another kind).
    CovisibilityTable& table(int kind) const { return *covisibilityTables.at(kind); }
    void bestCovisibleFrames(int kind, const FrameId& id, size_t count, uint32_t minimumWeight,
                             std::vector<FrameId>& out) const
    {
        table(kind).bestCovisibleFrames(id, count, minimumWeight, out);
    }
    void neighbourFrames(int kind, const FrameId& id, std::vector<FrameId>& out) const
    {
        table(kind).neighbourList(id, out);
    }
    bool parentFrame(int kind, const FrameId& id, FrameId& parent) const
    {
        return table(kind).parentOf(id, parent);
    }
    void traverseCovisibility(int kind, const FrameId& start, int32_t maximumDepth,
                              CovisibilityVisitor& visitor) const
    {
        table(kind).traverse(start, maximumDepth, visitor);
    }
    uint32_t sharedObservationCount(int kind, const FrameId& a, const FrameId& b) const
    {
        return table(kind).weight(a, b);
    }
    uint64_t neighbourCount(int kind, const FrameId& id) const;
    void connectedComponents(int kind, const World& world,
                             std::vector<std::vector<FrameId>>& out) const;

    // Empties both graphs (and their tables); the culling switches stay.
    void clear();

    uint64_t serialize(SerializationBuffer& buffer) const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
    uint64_t deserializeBytes(const uint8_t* data, uint64_t size, uint64_t offset);

    std::unique_ptr<ObservationGraph> pointGraph; // never null
    std::unique_ptr<ObservationGraph> lineGraph;  // never null
    // The graphs' tables by kind: the point table, then the line table (not owned).
    std::vector<CovisibilityTable*> covisibilityTables;
};

// The weight of a landmark's observations: each counts 1, and 2 when it was made with depth.
int32_t weightedObservationCount(const ObservationGraph::ObservationMap& observations);

// Whether the observation's camera (0 to 1023, or the combined camera) and keypoint (0 to 2^24 - 1)
// can be counted; add() refuses others and a reader skips them.
bool isCountableObservation(const Observation& observation);

// The map's keyframe ids (for the component search).
std::vector<FrameId> mapKeyframeIds(const World& world);

} // namespace slam
} // namespace bv
