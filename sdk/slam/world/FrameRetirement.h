#pragma once

// Frames leaving the SLAM state. Retiring a frame removes it from every index of the World in one
// fixed order: the observations of the landmarks it hosts, both observation graphs and their
// covisibility tables (landmarks left too weak are dropped, or re-hosted into another observer:
// FeatureRehosting.h), the IMU interval chain of its session, the keyframe map, the two
// sliding-window id lists and the frame's reference counts. The frame itself is not destroyed on
// the World's queue: its handle moves into the pass's retired list, which dispatchRetiredFrames
// hands to the World's release queue, where the last references go.
//
// A retirement pass: make an empty shared list; for each frame to retire, look its handle up and
// call retireFrame; then call dispatchRetiredFrames once with the list.
//
// Threads: everything here runs on the World's queue and takes no lock; the release job touches
// only the list it was given (which no World task uses after the hand-over) and the frames'
// atomic reference counts.

#include "slam/records/FrameId.h"

#include <memory>
#include <unordered_set>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// The frames one retirement pass retired, in retirement order.
using RetiredFrames = std::vector<std::shared_ptr<Frame>>;

// Retires the frame frameHandle holds. With checkRetirementConnectivity set the observation index
// is asked first whether the map stays connected without it; when it would not, nothing changes
// and the handle stays. Otherwise the frame is unregistered (unregisterFrameObservations) and its
// handle moves to the end of retiredFrames (frameHandle becomes empty), also when the frame was
// no longer in the map. An empty handle changes nothing.
void retireFrame(const SparseConfig& config, std::shared_ptr<Frame>& frameHandle, World& world,
                 RetiredFrames& retiredFrames);

// Removes the frame from every index, in this order (nothing at all when the map does not hold
// it): unless rehostPointFeatures, every valid landmark of its point slots leaves the point graph
// and the recent-point list (freed slots skipped); the same for lines unless rehostLineFeatures;
// the observation index removes the frame, dropping the landmarks left with fewer than two
// observations and re-hosting (or, with re-hosting off, dropping) those it hosts that two other
// frames still observe; the frame's entries of both covisibility tables; its session's IMU
// interval chain (skipped for a session without one); the map (after the frame context's frame
// listeners); the window id lists; the recent and fast-motion keyframe lists; and, in map
// maintenance modes 2 and 3, with forceMapMaintenance or with holdTriangulatedKeyframe, its
// reference-count entry. Each recent list is walked once for the frame's own landmarks and once
// for those the index drops (and again before each re-hosted landmark joins it), however many
// landmarks the frame holds.
void unregisterFrameObservations(const SparseConfig& config, const FrameId& frameId, World& world);

// Hands the pass's list to the World's release queue: a job holding the list destroys every
// handle in it there and leaves it empty. An empty (or null) list queues nothing. Without a
// release queue the handles are dropped at once.
void dispatchRetiredFrames(const SparseConfig& config, World& world,
                           const std::shared_ptr<RetiredFrames>& retiredFramesHandle);

// Removes a landmark everywhere: all its observations from the point (line) graph, its slot from
// the host frame in the map, and every entry of it from the recent-point (recent-line) list.
void dropPointFeature(World& world, const FeatureRef& ref);
void dropLineFeature(World& world, const FeatureRef& ref);

// Many landmarks dropped as dropPointFeature and dropLineFeature drop each: every one leaves the
// graph and its host frame at once, but their recent-list entries go in one walk over each list
// when flush is called (and when the batch ends), not in one walk per landmark. The recent lists
// hold every landmark made since the start when landmark culling is off, so that a caller
// dropping hundreds at once does not take time in proportion to the map. Flush before anything
// reads or extends the recent lists.
class LandmarkDrops
{
public:
    using FeatureRefSet = std::unordered_set<FeatureRef, FeatureRefHash>;

    explicit LandmarkDrops(World& world);
    ~LandmarkDrops();
    LandmarkDrops(const LandmarkDrops&) = delete;
    LandmarkDrops& operator=(const LandmarkDrops&) = delete;

    void dropPoint(const FeatureRef& ref);
    void dropLine(const FeatureRef& ref);
    // Only the recent-list part, for a point landmark the caller took out of the graph and its
    // host itself (a merged one).
    void forgetRecentPoint(const FeatureRef& ref);
    void flush();

private:
    World& m_world;
    FeatureRefSet m_points;
    FeatureRefSet m_lines;
};

} // namespace slam
} // namespace bv
