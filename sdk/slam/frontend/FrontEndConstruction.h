#pragma once

// The front end of a new World: the keypoint extractors of the frame preparation (one per camera
// role, optionally masked where people are), the pose predictor, the observation index's removal
// switches, the optional front-end queue of the background slots, and the first session with its
// IMU interval chain. Built once, before the World's queue carries any frame.

#include "slam/records/KeypointDetection.h"

namespace bv {

class ThreadPool;
struct ExtractorSettings;
struct SparseConfig;

namespace slam {

class World;

// Thread priority level of the front-end queue.
constexpr int32_t kFrontEndQueuePriority = 3;

// The detect call of an extractor sub-record: kind 0 the ORB extractor, kinds 1 and 2 the
// pyramid keypoint extractor (single-pass detection for kind 1), either running its levels on
// pool when one is given; empty for another kind.
// The budget is maxFeatures for the first camera role, else maxFeaturesSecondary. With
// maskedKeypointCallback, detection skips the pixels of the person mask (computePersonMask; no
// mask, unmasked); with gravityAligned, keypoints are oriented by the gravity direction; given
// keypoints are described, except by the gravity-aligned detectors, which leave them as they are.
// The extractor and a copy of the configuration live in the returned callable.
KeypointDetector makeKeypointExtractor(const SparseConfig& config, bool firstCameraRole,
                                       const ExtractorSettings& settings, ThreadPool* pool);

// Installs the front end into world: keypointExtractor from primaryExtractor (on the World's
// worker pool), jobKeypointExtractor from secondaryExtractor (on the front-end pool) when
// taskSlot5 exists, the pose predictor of posePredictionPolicy, the removal switches, and with
// frontEndQueueEnabled a new front-end queue for slots 0 (camera set-ups other than 1 and 3), 3,
// 4, and 5 and 6 when slot 5 exists. A World without a session opens session 0 (biases not per
// frame); one without IMU chains gets an empty chain for its session. An unknown extractor kind
// raises bv::exception (OptionInvalidValueException) naming the option, before anything changes.
void buildFrontEnd(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv
