#pragma once

// Settings of the semantic segmentation of keyframe images: whether it runs and where (the mode),
// the inference endpoint and model description, and the labels it reports. The sparse
// configuration holds one; the code that runs the segmentation reads it.

#include <json/Json.h>

#include <cstdint>
#include <limits>
#include <string>

namespace bv {
namespace slam {

// Where the segmentation runs.
enum SemanticSegmentationMode : int32_t {
    kSegmentationOff = 0,
    kSegmentationRemote = 1,
    kSegmentationLocal = 2,
};

struct SemanticSegmentationSettings {
    int32_t mode = kSegmentationOff;  // SemanticSegmentationMode
    std::string endpoint;             // the inference service's endpoint
    kvjson::Json model;               // the model description, kept as given
    bool enabled = false;
    float threshold = std::numeric_limits<float>::quiet_NaN();  // score threshold; NaN: none
    int32_t firstLabel = -1;   // label numbers reported; -1: none
    int32_t secondLabel = -1;
    std::string labelName;
    std::string cacheFolder;
};

} // namespace slam
} // namespace bv
