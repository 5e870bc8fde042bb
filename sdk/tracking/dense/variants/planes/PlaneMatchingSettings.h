#pragma once

// The configuration of the plane-height matcher (it finds horizontal planes below the camera by
// plane sweeping), with the defaults its creator sets, and the reader that applies the engine's
// options to the eleven fields the engine exposes. Heights and offsets are metres along the
// gravity-aligned world's y axis, which points down.

#include "base/options/OptionSet.h"

#include <cstdint>

struct PlaneMatchingSettings {
    bool reservedFlag = false; // read by nothing
    // Build the debug images and hand them to the visual logger.
    bool debugImages = false;
    // Extra per-sample drawings (the sample placement view).
    bool debugSampleDrawings = false;
    // Append the per-frame step durations to the timing series.
    bool recordTimings = false;
    // Key (ms) of the reference whose debug views are shown; negative shows every reference.
    int32_t debugReferenceKeyMs = -1;
    // The matcher's algorithm (PlaneHeightMatcher::Mode); 4 is the one the engine runs.
    int32_t mode = 4;

    // The eleven option fields, in this order.
    // When a new reference keyframe is taken: 0 on motion, 1 also when the newest reference is
    // older than referenceRefreshSeconds, 2 or more only on the first frame.
    int32_t referencePolicy = 0;
    // Age in seconds after which a keyframe, a reference or a per-frame histogram is dropped.
    float referenceWindowSeconds = 5.0f;
    // Camera travel (metres) and rotation (degrees) that make a frame a new reference.
    float newReferenceDistance = 0.1f;
    float newReferenceAngleDegrees = 15.0f;
    float referenceRefreshSeconds = 0.3f;
    // Sample placement: 0 fixed pattern about the image centre, 1 grid of strongest-gradient
    // points, 2 the same inside the floor mask.
    int32_t samplingMode = 1;
    // Sample points per reference (the fixed patterns exist for 1, 9, 16 and 25).
    int32_t samplePointCount = 25;
    // Side in pixels of the square patch compared around each sample point.
    int32_t patchSize = 25;
    // The global height histogram: its ends relative to the first frame's camera height, and
    // the bin width of every height histogram.
    float histogramLowOffset = -2.0f;
    float histogramHighOffset = 2.0f;
    float histogramBinWidth = 0.02f;
    // Every this many frames a full search instead of a refinement.
    int32_t fullSearchPeriod = 5;
    // Candidate planes from this far below the camera up to (excluding) searchFarOffset.
    float searchNearOffset = 0.25f;
    float searchFarOffset = 1.5f;
    float searchStep = 0.02f;
    float reservedScale = 1.0f; // read by nothing
    // Triangulation of the Monte-Carlo height variance: 0 linear, 1 and 2 from unit rays, 3 from
    // normalised image points.
    int32_t triangulationMethod = 3;
    // Patch dissimilarity (HistogramDistanceKind): 0 sum of absolute differences, 1 the same
    // after subtracting each patch's mean, 2 one minus the cosine, 3 one minus the correlation.
    int32_t costFunction = 2;
    int32_t candidatesPerSample = 1;
    int32_t peaksPerUpdate = 1;
    // What the global histogram counts: 0 entries, 1 confident entries.
    int32_t histogramWeighting = 0;
    // Smallest peak accepted as a plane: when entries are counted, otherwise.
    float minPeakCount = 20.0f;
    float minPeakWeight = 10.0f;
    float inlierDistance = 0.05f;
    // Standard deviation (metres) of one height observation; below convergedSigma a sample's
    // height has converged.
    float observationSigma = 0.02f;
    float convergedSigma = 0.01f;
    bool dropInvalidSamples = false;
    bool skipSweepInFullSearch = false;
    bool requireDownwardRays = true;
    // Smallest angle of a sample ray below the horizontal, degrees.
    float minRayElevationDegrees = 30.0f;
    // Half window, in candidate steps, of the local-minimum test of a cost curve.
    int32_t minimumHalfWindow = 3;
    bool extendSegment = true;
    // A new peak closer than this to a known plane merges with it.
    float planeMergeDistance = 0.05f;
    // Half height of the band of samples that belong to a plane.
    float inlierBand = 0.02f;
    bool updatePlanes = true;
    // Refinement by image gradients, else by numeric differences.
    bool analyticGradients = true;
};

// Option names of the reader and the words of its two choice options.
namespace planeMatchingOption {
constexpr const char* kReferencePolicy = "plane_height_reference_policy";
constexpr const char* kReferenceWindow = "plane_height_reference_window";
constexpr const char* kSamplingMode = "plane_height_sampling";
constexpr const char* kSamplePointCount = "plane_height_sample_points";
constexpr const char* kPatchSize = "plane_height_patch_size";
constexpr const char* kFullSearchPeriod = "plane_height_full_search_period";
constexpr const char* kSearchNearOffset = "plane_height_search_near";
constexpr const char* kSearchFarOffset = "plane_height_search_far";
constexpr const char* kMinRayElevation = "plane_height_min_ray_elevation";
constexpr const char* kMinPeakCount = "plane_height_min_peak_count";
constexpr const char* kInlierBand = "plane_height_inlier_band";
// referencePolicy 0 and 1.
constexpr const char* kPolicyWords[] = {"motion", "motion_or_age"};
// samplingMode 0, 1 and 2.
constexpr const char* kSamplingWords[] = {"fixed_pattern", "gradient_grid", "gradient_grid_in_mask"};
} // namespace planeMatchingOption

// Stores every option of the set that names one of the eleven option fields (in the set's
// order); other options and the record's other fields are left alone, and so is a choice
// setting whose text is none of its words. Numeric settings take Int, Float or Double values
// (integers truncated toward zero); a value of another kind raises the invalid-value option
// error. Returns true.
bool readPlaneMatchingSettings(const bv::OptionSet& options, PlaneMatchingSettings& settings);
