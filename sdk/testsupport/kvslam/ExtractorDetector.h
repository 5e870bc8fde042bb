#pragma once

// The detect call the SLAM's recorded-data tests and benchmarks give a World: one binary-feature
// extractor of their own settings, gravity handed over when known, the cache and the predicted
// positions not used, the extractor's timings in the timing output.

#include "slam/records/KeypointDetection.h"

#include <memory>

namespace bv {
class KeypointExtractor;
}

namespace kvslam {

// std::invalid_argument for a null extractor.
bv::slam::KeypointDetector keypointDetectorOf(std::shared_ptr<const bv::KeypointExtractor> extractor);

} // namespace kvslam
