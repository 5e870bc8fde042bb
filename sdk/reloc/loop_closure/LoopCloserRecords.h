#pragma once

// The records the live back end and its loop closer exchange: the result of one tracked frame
// handed to the loop closer, the keyframe-relative pose the loop closer records for the pose
// files, the outcome of a relocalisation, and the options of the back end that the loop closer
// reads.

#include "base/geometry/Pose3.h"
#include "mapping/places/PlaceRecognizer.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "tracking/records/ReferencedPose.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

class ColorFrameData;
class DepthFrameData;

// A camera pose with the sensor it describes (frameId: 0 depth camera, 1 colour camera, 2 device
// frame, 4 colour camera coinciding with the device frame, -1 unset) and the two extrinsic poses.
using TrackedPose = bv::ReferencedPose;

// The last relocalisation of the loop closer, handed to the back end's frame thread.
using Relocalization = bv::RelocalizerResult;

// One tracked frame as the live back end hands it to the loop closer. Copies share the frames.
struct TrackedFrameResult {
    // Tracker status code: 4 and above good, 3 doubtful, below 3 bad.
    int32_t status = -1;
    TrackedPose pose;
    std::shared_ptr<DepthFrameData> depthFrame;
    // The depth frame of a sparse keyframe; fused in place of depthFrame when present.
    std::shared_ptr<DepthFrameData> keyframeDepth;
    std::shared_ptr<void> keyframeAttachment;
    int32_t keyframeAttachmentIndex = 0;
    std::shared_ptr<ColorFrameData> colorFrame;
    // Gravity direction in the camera frame; NaN when not known.
    float gravity[3] = {NAN, NAN, NAN};

    // keyframeDepth when present, else depthFrame (may be null).
    const std::shared_ptr<DepthFrameData>& fusedDepth() const { return keyframeDepth ? keyframeDepth : depthFrame; }
    // The world pose of the depth camera: P for kind 0, P · E1⁻¹ for 1, P · E2⁻¹ for 2, all NaN
    // for any other kind.
    Pose3f depthPose() const { return pose.resolved(); }
};

// A tracked pose the loop closer stored relative to the keyframe that was current.
struct ReprocessedPose {
    TrackedPose pose;
    // The reference keyframe; -1 for the anchor used before the first keyframe.
    int32_t keyframeIndex = -1;
    // Mid-exposure times of the depth and the colour frame, seconds; NaN without that frame.
    double time = NAN;
    double colorTime = NAN;
    // The sensor code of the colour frame's camera (ReferencedPose::poseForSensor): 1 for the
    // colour camera, 2 or 4 when the colour frames come from a visible camera.
    int32_t colorSensor = 1;
};

// The members of the live back end's options that the loop closer reads, with the defaults of
// the options record.
struct LoopCloserOptions {
    std::string registrationLogDirectory;
    bool addToLoopCloserFlag = false;
    bool loopClosureDisabled = false;
    bool keyframeTestDisabled = false;
    // Threading mode: 0 every posting call waits for its task and the detection work; 1 waits
    // for the queues before posting and never drops; 2 admits by the two refuse flags; 3 (and
    // any other value) no waits. Read as unsigned, so -1 counts as the largest.
    int32_t loopCloserMode = 2;
    bool integrateResults = false;
    bool refuseWhenBusy = false;
    bool autoLoopDetection = true;
    bool autoLoopClosing = true;
    bool refuseWhenQueued = false;
    int32_t minLoopKeyframes = 8;
    int32_t neighbourhoodHops = 4;
    float keyframeAngleDegrees = 15.0f;
    float keyframeDistance = 1.0f; // metres; not read by the loop closer
    bool keyframeHeadingOnly = true;
    float viewUpdateAngleDegrees = 20.0f;
    float viewUpdateDistance = 1.5f; // metres
    bool verifyFarLoops = true;
    bool verifyNearLoops = false;
    // How corrected keyframes reach the global volume: 0 re-fuse their frames, 1 move volumes.
    int32_t submapCorrectionMode = 0;
    bool volumeTransformOption = true;
    float minInlierRatioStrict = 0.75f;
    float minInlierRatioLoose = 0.15f;
    float minValidInlierRatio = 0.0f;
    bv::KeyframeIndex::IndexSettings keyframeIndexSettings;
    bv::KeyframeIndex::RelocalizationSettings keyframeRelocalizationSettings;
    bool freezeFinishedKeyframes = true;
    bool detectKeyframePlanes = false;
    bool forceFinishKeyframes = false;
    bool keyframePerResult = false;
    // Height of the floor below the keyframes (metres); NaN: no ground constraints.
    float groundHeight = NAN;
};
