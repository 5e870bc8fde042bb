#include "slam/world/ObservationIndex.h"

#include "slam/world/WorldRecords.h"

#include <stdexcept>

namespace bv {
namespace slam {

void ObservationGraph::add(const Observation& observation)
{
    const ObservationKey key{observation.frameId, observation.feature};
    ++m_observationCount;
    auto frame = m_frames.find(key.frame);
    if (frame == m_frames.end()) {
        frame = m_frames.emplace(key.frame, ObservationMap()).first;
        prepareWorldTable(frame->second);
    }
    frame->second.emplace(key, observation);
    auto landmark = m_landmarks.find(key.landmark);
    if (landmark == m_landmarks.end()) {
        landmark = m_landmarks.emplace(key.landmark, ObservationMap()).first;
        prepareWorldTable(landmark->second);
    }
    landmark->second.emplace(key, observation);
}

bool ObservationGraph::hasObservation(const FrameId& frame, const FeatureRef& landmark) const
{
    const auto found = m_frames.find(frame);
    return found != m_frames.end() && found->second.count(ObservationKey{frame, landmark}) != 0;
}

const ObservationGraph::ObservationMap&
ObservationGraph::landmarkObservations(const FeatureRef& landmark) const
{
    const auto found = m_landmarks.find(landmark);
    if (found == m_landmarks.end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return found->second;
}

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

void ObservationGraph::clear()
{
    m_landmarks.clear();
    m_frames.clear();
    m_observationCount = 0;
}

ObservationIndex::ObservationIndex()
    : pointGraph(std::make_unique<ObservationGraph>()), lineGraph(std::make_unique<ObservationGraph>())
{
}

ObservationIndex::ObservationIndex(const ObservationIndex& other)
    : pointGraph(std::make_unique<ObservationGraph>(*other.pointGraph)),
      lineGraph(std::make_unique<ObservationGraph>(*other.lineGraph))
{
}

void ObservationIndex::clear()
{
    pointGraph->clear();
    lineGraph->clear();
}

int32_t weightedObservationCount(const ObservationGraph::ObservationMap& observations)
{
    int32_t count = 0;
    for (const auto& entry : observations)
        count += entry.second.depthState != FeatureMatch::kNoDepth ? 2 : 1;
    return count;
}

} // namespace slam
} // namespace bv
