#pragma once

// Two predicates on line landmarks: whether a line is established enough to export or show, and
// whether a set of image segments lies on one straight line.

#include <array>
#include <vector>

namespace bv {

// A 2-D image segment: two points (x, y) in pixels.
using ImageSegment = std::array<std::array<float, 2>, 2>;

// Fits one line through all endpoints by total least squares (fitLine2d) and returns whether
// every endpoint lies strictly closer than maxDistance to it (false for a NaN bound; an endpoint
// with a NaN residual does not count). The list is consumed.
bool segmentsFitOneLine(std::vector<ImageSegment> segments, float maxDistance);

struct SparseConfig;

namespace slam {

class World;
struct LineFeature;

// The line error limit of the configuration: lineParamLimitAlt when lineParamLimitChoice is 1,
// else lineParamLimit.
double lineParameterLimit(const SparseConfig& config);

// Its segment parameters within the configured limit (a NaN limit, or a NaN parameter, passes)
// and at least minLineObservations observations in the World's index.
bool isLineFeatureEstablished(const SparseConfig& config, const World& world, const LineFeature& line);

} // namespace slam
} // namespace bv
