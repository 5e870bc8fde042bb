#pragma once

// Camera pose from one RGB-D frame by scene-coordinate regression with preemptive RANSAC:
// depth pixels are drawn at random and pushed down every tree of the forest, whose leaf modes
// are their candidate scene points; rigid hypotheses fitted to triples of (camera point,
// candidate) race over successive batches of samples, the worse half dropping out after each
// batch and the rest refitted on their inliers (an inlier-weighted average and a gravity-aligned
// copy of the best may join); the winner must agree with the measured gravity and keep more than
// a minimum of inliers over all samples and, with a map attached and refineWithMap set, is
// refined by aligning the live depth onto the map rendered at it (MapAlignment), within
// maxRefineTranslation and maxRefineRotation.
//
// Every call draws from generators seeded with 0, so equal inputs, forest and worker count give
// equal results. Threads: runs on the caller's thread; sampling, hypothesis generation and the
// first three scoring rounds run on the given pool, which must not be running another job.
//
// Bounds where an unbounded search would spin: a sample index gives up after kMaxSampleDraws
// pixel draws or kMaxSampleDescents descents without a candidate (the sample is dropped, and a
// worker drops the rest of its share after kMaxDroppedInARow dropped in a row); a hypothesis gives
// up after kMaxHypothesisDraws draws of one correspondence (its pose is NaN). No forest, a forest
// without trees or no sample at all give the empty result.

#include "mapping/places/PlaceRecognizer.h"
#include "reloc/forest/RegressionForest.h"

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;
class DepthImage;

namespace bv {
class SharedRendererState;
class ThreadPool;
}

namespace bv::reloc {

constexpr int kMaxSampleDraws = 1000;
constexpr int kMaxSampleDescents = 20;
constexpr int kMaxDroppedInARow = 32;
constexpr int kMaxHypothesisDraws = 1000;

// The estimation parameters (set by the engine from its options; the record has no defaults of
// its own, so every field starts at zero).
struct EstimationOptions {
    bool unusedFlag = false;
    uint32_t hypothesisCount = 0;   // K, initial hypotheses
    float rigidityTolerance = 0;    // metres; 0 or less: triples are not checked
    float minDepth = 0;             // metres, exclusive
    float maxDepth = 0;             // metres, exclusive
    uint32_t maxRounds = 0;         // 0: no scoring, the first hypothesis is checked as it is
    uint32_t batchSize = 0;         // B, samples scored per round
    float inlierDistance = 0;       // metres
    bool dropFailedHypotheses = false;
    uint32_t averagingMinHypotheses = 0;
    uint32_t averagingMaxHypotheses = 0;
    bool addGravityVariant = false;
    float maxGravityAngle = 0;      // degrees
    float finalInlierDistance = 0;  // metres
    uint32_t minFinalInliers = 0;   // the final count must exceed this
    bool refineWithMap = false;
    float maxRefineTranslation = 0; // metres
    float maxRefineRotation = 0;    // degrees
};

// What one estimation went through, for tests and statistics.
struct EstimationTrace {
    bool passedDepthGate = false;
    size_t sampleCount = 0;                 // samples stored
    std::vector<size_t> hypothesesPerRound; // n at the start of every round
    size_t hypothesesLeft = 0;
    bool rejectedByGravity = false;
    uint32_t finalInliers = 0;
    bool refinedWithMap = false;           // the refinement ran
    bool rejectedByRefinement = false;     // it failed or moved the pose too far
    Pose3f mapCorrection;                  // NaN, or the aligner's correction when it succeeded
};

// The empty answer at a time: every pose NaN, sensor code and key −1.
RelocalizerResult emptyRelocalizerResult(double timestamp);

// Refines a pose (reference camera in the scene) against the map: the depth camera, at
// pose * depthToReference, is aligned onto the map rendered there. Returns the refined pose, or
// NaN when the alignment fails or its correction moves more than options.maxRefineTranslation or
// turns more than options.maxRefineRotation. correction, when given, receives the aligner's
// correction (NaN when it failed).
Pose3f refinePoseWithMap(const SharedRendererState& map, const EstimationOptions& options,
                         const DepthImage& depth, const Pose3f& depthToReference, const Pose3f& pose,
                         Pose3f* correction = nullptr);

// depth: millimetres with its intrinsics and extrinsics records; grey: the colour frame's luma
// (its camera index selects the extrinsics and the sensor code); colour: three bytes a pixel with
// the reference camera's intrinsics (its timing gives the result's time); gravity: the up
// direction in the colour camera (scene +y), NaN when unknown; debugImage: when set, cleared and
// painted with the winner's inliers (green below 1 cm from the measured depth, yellow below
// 5 cm, red beyond); map: the map to refine against, or null.
RelocalizerResult estimatePose(const RegressionForest* forest, const EstimationOptions& options,
                               ThreadPool& pool, const SharedRendererState* map, const DepthImage& depth,
                               const CameraImage& grey, const CameraImage& colour, const float gravity[3],
                               CameraImage* debugImage, EstimationTrace* trace = nullptr);

} // namespace bv::reloc
