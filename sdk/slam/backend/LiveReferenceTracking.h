#pragma once

// Tracking the live frame against its reference frame (the World's tracking reference) instead
// of the map: the reference's points are followed into the live image by patch alignment, or,
// with matchReferenceByDescriptors, searched by projection and descriptor; line matches are kept,
// re-tracked from the reference keyframe or set aside as configured. The plain step gates the
// matches; the pose-solving step solves the live pose against them. Also the gate of the
// initialisation candidates and the World's processing of a candidate (a two-view start of the
// map from it). On the World's queue, without locks.

#include "slam/backend/TwoViewInitialisation.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
struct LiveFrameSlot;

// The descriptor search of the reference's points: window radius (pixels) and Hamming limit.
constexpr float kReferenceDescriptorRadius = 15.0f;
constexpr uint32_t kReferenceDescriptorMaxDistance = 100;

// The four lists a reference match fills: points, rejected points, lines, rejected lines.
struct ReferenceMatchLists {
    std::vector<FeatureMatch>* points = nullptr;
    std::vector<FeatureMatch>* rejectedPoints = nullptr;
    std::vector<FeatureMatch>* lines = nullptr;
    std::vector<FeatureMatch>* rejectedLines = nullptr;
};

// Projects the landmarks the reference slot's point matches name into the view (through its
// pose; nothing when the pose has a NaN) and appends a match (camera `camera`) for each whose
// best keypoint within kReferenceDescriptorRadius lies within kReferenceDescriptorMaxDistance
// bits; each keypoint and each landmark is matched at most once. Returns the matches appended.
size_t matchReferenceByDescriptors(const World& world, const LiveFrameSlot& reference,
                                   const Frame& view, int32_t camera,
                                   std::vector<FeatureMatch>& out);
size_t matchReferenceByDescriptors(const World& world, const LiveFrameSlot& reference,
                                   const Frame::ImageData& view, const Frame& frame,
                                   int32_t camera, std::vector<FeatureMatch>& out);

// Empties the four lists, then fills the point list from the reference: with
// matchReferenceByDescriptors the frame's features are prepared (unless the live slot has them)
// and matched by descriptor (no lines; result 0); otherwise the reference's patches are tracked
// into the frame. Without trackLines the result is 0. With it, by lineTrackingMode: 2 re-tracks
// the reference keyframe's lines (0); 0 drops the provisional line matches, searches the local
// keyframes' lines among the free segments (searchLiveLines; with keepUnconfirmedLineMatches
// the provisional matches come back after the search where their segment is still unmatched)
// and returns 0; any other mode is returned as it is.
int32_t matchAgainstReference(const SparseConfig& config, World& world, Frame& frame,
                              const ReferenceMatchLists& lists);
// The same for camera record `camera` of the live frame (its own four lists); mode 2 re-tracks
// lines into the record, mode 0 searches the local keyframes' lines in it.
void matchAgainstReference(const SparseConfig& config, World& world, Frame::ImageData& record,
                           int32_t camera);

// The plain step: the reference matches of the live frame into the slot's lists, the gate, and
// the counts after search and refinement (equal). Always true.
bool trackLiveFrameAgainstReference(const SparseConfig& config, World& world);

// The pose-solving step: the reference matches, then the pose solved (several passes); a frame
// whose keyframe decision was withdrawn loses its point and line matches and its pose when the
// solve fails. Stores the counts; returns whether the solve succeeded.
bool trackAndSolveAgainstReference(const SparseConfig& config, World& world);

// The World's handling of an initialisation candidate (its result code).
using CandidateProcessor =
    std::function<int32_t(const SparseConfig&, World&, const std::shared_ptr<LiveFrameSlot>&)>;
// The result of a candidate that is released unprocessed.
constexpr int32_t kCandidateReleased = 1;

// With initCandidateMode 0 and a processor, the candidate goes to the processor and its result
// is returned; otherwise the candidate is released (the handle emptied) and the result is
// kCandidateReleased, the World untouched.
int32_t processInitCandidate(const SparseConfig& config, World& world,
                             std::shared_ptr<LiveFrameSlot>& candidate,
                             const CandidateProcessor& processor);
// The same with the World's candidate processing (processCandidateSlot) as the processor.
int32_t processInitCandidate(const SparseConfig& config, World& world,
                             std::shared_ptr<LiveFrameSlot>& candidate);

// Results of processCandidateSlot besides kCandidateReleased: nothing was tried (no live frame,
// the live frame is tracked against the map already, or the candidate holds no keyframe of the
// map), the map was started from the candidate, the attempt failed.
constexpr int32_t kCandidateNotTried = 0;
constexpr int32_t kCandidateInitialised = 2;
constexpr int32_t kCandidateFailed = 3;

// The World's processing of an initialisation candidate: while the live frame is not tracked
// against the map (its slot's frameState is not kTrackAgainstMap), a two-view start of the map
// between the candidate's keyframe and the live frame (initializeMapFromReference). The World's
// local keyframes are the same afterwards as before, and a failed attempt puts lastKeyframeId
// back. The candidate handle is left to the caller. `services` are the map start's.
int32_t processCandidateSlot(const SparseConfig& config, World& world,
                             const std::shared_ptr<LiveFrameSlot>& candidate,
                             const MapInitServices& services = {});

} // namespace slam
} // namespace bv
