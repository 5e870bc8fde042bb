#pragma once

// Which frame observed which landmark of the sparse map, in its least form: the World's
// observation index with one graph for point landmarks and one for line landmarks. Each graph
// keeps every observation twice, grouped by landmark and by observing frame, with the running
// count of observations and the landmark-culling switch. Covisibility, frame removal and the saved
// form complete it with the mapping stages. No lock: the World's queue owns it.

#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace bv {
namespace slam {

// An observation's key: the observing frame and the observed landmark.
struct ObservationKey {
    FrameId frame;
    FeatureRef landmark;

    bool operator==(const ObservationKey& other) const
    {
        return frame == other.frame && landmark == other.landmark;
    }
};

// The pairing of the frame's hash with the landmark's (the slot index takes part in equality only).
struct ObservationKeyHash {
    size_t operator()(const ObservationKey& key) const
    {
        return static_cast<size_t>(cantorPairing(FrameIdHash()(key.frame),
                                                 FeatureRefHash()(key.landmark)));
    }
};

class ObservationGraph
{
public:
    using ObservationMap = std::unordered_map<ObservationKey, Observation, ObservationKeyHash>;

    // Records the observation under its frame and its landmark; a (frame, landmark) pair already
    // stored keeps its first observation.
    void add(const Observation& observation);
    bool hasObservation(const FrameId& frame, const FeatureRef& landmark) const;
    // The stored observations of a landmark; std::out_of_range when it has none recorded.
    const ObservationMap& landmarkObservations(const FeatureRef& landmark) const;
    uint64_t landmarkObservationCount(const FeatureRef& landmark) const;
    uint64_t frameObservationCount(const FrameId& frame) const;
    void clear();

    // Observations added and not removed.
    uint64_t observationCount() const { return m_observationCount; }
    bool cullByWeight = false;

private:
    std::unordered_map<FeatureRef, ObservationMap, FeatureRefHash> m_landmarks;
    std::unordered_map<FrameId, ObservationMap, FrameIdHash> m_frames;
    uint64_t m_observationCount = 0;
};

class ObservationIndex
{
public:
    ObservationIndex();
    // Copies both graphs.
    ObservationIndex(const ObservationIndex& other);
    ObservationIndex& operator=(const ObservationIndex&) = delete;

    void addPointObservation(const Observation& observation) { pointGraph->add(observation); }
    void addLineObservation(const Observation& observation) { lineGraph->add(observation); }
    const ObservationGraph::ObservationMap& pointLandmarkObservations(const FeatureRef& ref) const
    {
        return pointGraph->landmarkObservations(ref);
    }
    const ObservationGraph::ObservationMap& lineLandmarkObservations(const FeatureRef& ref) const
    {
        return lineGraph->landmarkObservations(ref);
    }
    uint64_t pointObservationTotal() const { return pointGraph->observationCount(); }
    void setPointCullByWeight(bool on) { pointGraph->cullByWeight = on; }
    void setLineCullByWeight(bool on) { lineGraph->cullByWeight = on; }
    void clear();

    std::unique_ptr<ObservationGraph> pointGraph; // never null
    std::unique_ptr<ObservationGraph> lineGraph;  // never null
};

// The weight of a landmark's observations: each counts 1, and 2 when it was made with depth.
int32_t weightedObservationCount(const ObservationGraph::ObservationMap& observations);

} // namespace slam
} // namespace bv
