#pragma once

// Patch tracking into a live image: instead of detecting fresh keypoints, the keypoints of the
// World's tracking reference that observe map points are followed into the live frame (or one of
// its camera records). Each reference patch is predicted from the map point's depth in the
// reference camera and the relative pose, warped and aligned in the live image (at full
// resolution, on a pyramid level, or coarse to fine), with a gain from the photometric mode;
// every patch that converges with a small enough error becomes a live keypoint with a match to
// the map point's feature. The new keypoints then get depths (depth image, or stereo matching and
// triangulation) and further keypoints may be detected.
//
// Also the preparation of the reference's candidate patches and the renewal of the tracking
// reference from a candidate frame slot. Everything here runs on the World's queue.

#include "slam/records/FeatureMatch.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class TrackingReference;
class World;
struct FrameImageData;
struct LiveFrameSlot;

// Fills the candidate list of the configured patch source mode (option928) with one entry per
// observation of the reference slot's first match list (observations of kind 1 only when
// option947 is set): the observed feature, the observation kind, the camera index and the
// gridded keypoint of that camera, with the level and scale of the mode (modes 0, 1: level 0;
// 2: the keypoint's octave; 3: the top level; 4: the octave for the patch size only, scale 1).
// Mode 3 also fills the full-resolution list at the same indices. Other modes fill nothing. No
// patch is cut here. A keypoint index past the camera's gridded keypoints or a camera index
// naming no record throws std::out_of_range.
void setCandidatesFromFrame(TrackingReference& reference, const SparseConfig& config);

// Completes the World's tracking reference: the candidate lists (setCandidatesFromFrame), a
// patch cut around each candidate from the reference camera's full-resolution image (remapped
// through the World's intensity table in photometric mode 2) or its pyramid level (the pyramid
// is built once per camera and kept), with the samples above the image's black level in
// photometric modes 1 to 3 (as the live samples are compared); a candidate whose patch window
// grown by one pixel leaves the image is cleared (unset feature, no samples), and in mode 3 its
// full-resolution twin with it; the reference frame's (or records') mean intensities above
// their black levels when the configuration needs them; the reference camera list ({17765}
// for a frame without camera records); the prepared flag. The reference images are released
// afterwards unless the photometric mode is 5. Nothing without a tracking reference.
void preparePatchCandidates(const SparseConfig& config, World& world);

// Tracks the World's tracking reference into the live camera record (or whole frame without
// records), appending a match per tracked patch to `out` (camera index and new keypoint index in
// its location, the candidate's observation kind, then the depth state: 2 from the depth image,
// 1 from stereo or the reference mesh, 0 none). With countStatistics the point features' projected
// and tracked counts rise. Without a tracking reference nothing is tracked (no matches) and the
// depth and detection steps still run. A candidate whose camera has no entry in the reference
// camera table throws std::out_of_range.
void trackReferencePatches(const SparseConfig& config, World& world, FrameImageData& live,
                           std::vector<FeatureMatch>& out, bool countStatistics);
void trackReferencePatches(const SparseConfig& config, World& world, Frame& live,
                           std::vector<FeatureMatch>& out, bool countStatistics);

// The threads that align the patches of a live frame, the calling thread always among them.
// Automatic: the calling thread alone when the process may use one CPU or the frame has few
// patches; otherwise the World's worker pool, joined by the process-wide concurrent queue's
// workers while the allowed CPUs leave room for more threads (one thread per allowed CPU in all);
// the queue's workers alone for a World without a pool. The others force one way (a way naming
// the World's pool falls back to the rest when the World has none). The tracked keypoints and
// matches are the same, bit for bit and in the same order, whichever threads align.
enum class PatchAlignmentThreads : int32_t {
    Automatic,
    CallingThread,
    WorldPool,
    SharedQueue,
    WorldPoolAndSharedQueue,
};
// The choice for every World of the process; Automatic until set.
void setPatchAlignmentThreads(PatchAlignmentThreads threads);

// Result of renewTrackingReference.
enum TrackingReferenceRenewal : int32_t {
    kTrackingReferenceDropped = 1,
    kTrackingReferenceRenewed = 2,
};

// Makes the candidate slot (its frame and its first match list, the observations) the World's
// tracking reference: with fewer observations than minReferenceObservations the World's
// reference is released and the candidate frame's pose set to NaN (dropped); otherwise a new
// reference on the slot gets its per-level patch sizes, its camera images and its candidate
// lists (unprepared), and with option947 the keypoints of its kind-1 observations join its
// tracked set (renewed). The live frame's capture time goes to the metrics series of the two
// renewal flags when they are listed.
int32_t renewTrackingReference(const SparseConfig& config, World& world,
                               const std::shared_ptr<LiveFrameSlot>& candidate);

// Makes the slot (holding a frame) the World's tracking reference: a new reference on it with
// its per-level patch sizes, camera images and unprepared candidate lists, and with option947 the
// keypoints of its kind-1 observations in its tracked set.
void installTrackingReference(const SparseConfig& config, World& world,
                              const std::shared_ptr<LiveFrameSlot>& slot);

// The metrics flags (and series names) of renewTrackingReference.
extern const char* const kReferenceRenewalTimeFlag;
extern const char* const kReferenceRenewalFrameFlag;

} // namespace slam
} // namespace bv
