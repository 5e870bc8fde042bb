#pragma once

// The check of keypoint depths sampled from a TUM frame: each keypoint's depth is the dataset's
// 16-bit depth PNG at its pixel in metres (5000 units per metre; 0, no depth, gives NaN), and more
// than half of the keypoints have one.

#include "slam/records/KeypointSet.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <string>

namespace tumtest {

constexpr double kUnitsPerMetre = 5000.0;

void expectDatasetDepths(const bv::slam::KeypointSet& set, const std::string& depthPath);

} // namespace tumtest
