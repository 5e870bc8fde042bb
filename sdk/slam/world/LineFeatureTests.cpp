/*
 * Judges line landmarks and image segments against thresholds: one test fits a common line through
 * segment endpoints, the other checks a landmark's two error values, under the limit from
 * lineParameterLimit, together with its observation count.
 */
#include "slam/world/LineFeatureTests.h"

#include "slam/geometry/CameraProjection.h"
#include "slam/records/FrameParts.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <cmath>

namespace bv {

bool segmentsFitOneLine(std::vector<ImageSegment> segments, float maxDistance)
{
    std::vector<PixelPoint> points;
    points.reserve(2 * segments.size());
    for (const ImageSegment& s : segments) {
        points.push_back({s[0][0], s[0][1]});
        points.push_back({s[1][0], s[1][1]});
    }
    segments.clear();
    // Stays 0 for an empty list, which therefore passes under any positive bound.
    float maxResidual = 0;
    if (!points.empty()) {
        const Line2f line = fitLine2d(points);
        for (const PixelPoint& p : points) {
            const float r = std::abs(line.a * p.x + line.b * p.y + line.c);
            if (r > maxResidual)
                maxResidual = r;
        }
    }
    return maxDistance > maxResidual;
}

namespace slam {

namespace {
constexpr int32_t kAlternativeLimitChoice = 1;
}

double lineParameterLimit(const SparseConfig& config)
{
    return config.lineParamLimitChoice() == kAlternativeLimitChoice ? config.lineParamLimitAlt()
                                                                     : config.lineParamLimit();
}

bool isLineFeatureEstablished(const SparseConfig& config, const World& world, const LineFeature& line)
{
    const double limit = lineParameterLimit(config);
    const double* p = line.segmentParameters();
    // The comparisons are negated because a NaN parameter compares false and so passes. With a
    // limit of 2, the values 1.5 and 2 pass while 2.1 fails.
    const bool parametersOk = std::isnan(limit) || (!(p[0] > limit) && !(p[1] > limit));
    const uint64_t count = world.observationIndex.lineGraph->landmarkObservationCount(line.ref);
    return parametersOk && count >= uint64_t(int64_t(config.minLineObservations()));
}

} // namespace slam
} // namespace bv
