#pragma once

// The settings of the plane and height-histogram matcher of relocalisation, with the defaults
// its creator sets, and their reader from an option set.

#include "base/options/OptionSet.h"

#include <cstdint>

struct PlaneMatchingSettings {
    // What is matched: 0 "planes", 1 "heights".
    int32_t matchingMode = 0;
    // Largest angle between matched plane normals, degrees.
    float maxNormalAngleDegrees = 5.0f;
    // Which plane gives the reference height: 0 "largest", 1 "lowest", 2 "highest".
    int32_t referencePlane = 1;
    int32_t histogramBins = 25;
    int32_t minPlanePoints = 25;
    int32_t minMatches = 5;
    float histogramBinWidth = 0.25f;   // metres
    float maxHeightDifference = 1.5f;  // metres
    float maxTiltDegrees = 20.0f;
    float headingSearchDegrees = 30.0f;
    float planeDistanceThreshold = 0.02f; // metres
    // The histogram distance (see HistogramDistances.h); not read from options.
    int32_t histogramDistanceKind = 2;
};

// Option names of the reader; keyword texts of the two choice settings.
namespace planeMatchingOption {
constexpr const char* kMatchingMode = "plane_matching_mode";
constexpr const char* kMaxNormalAngle = "plane_matching_max_normal_angle";
constexpr const char* kReferencePlane = "plane_matching_reference_plane";
constexpr const char* kHistogramBins = "plane_matching_histogram_bins";
constexpr const char* kMinPlanePoints = "plane_matching_min_plane_points";
constexpr const char* kMinMatches = "plane_matching_min_matches";
constexpr const char* kHistogramBinWidth = "plane_matching_histogram_bin_width";
constexpr const char* kMaxHeightDifference = "plane_matching_max_height_difference";
constexpr const char* kMaxTilt = "plane_matching_max_tilt";
constexpr const char* kHeadingSearch = "plane_matching_heading_search";
constexpr const char* kPlaneDistanceThreshold = "plane_matching_plane_distance_threshold";
} // namespace planeMatchingOption

// Stores every option of the set that names one of the eleven settings (in the set's order);
// other options and the record's other fields are left alone, and so is a choice setting whose
// text is none of its keywords. Numeric settings take Int, Float or Double values (integers
// truncated toward zero); a value of another kind raises the invalid-value option error.
// Returns true.
bool readPlaneMatchingSettings(const bv::OptionSet& options, PlaneMatchingSettings& settings);
