#include "slam/world/LineFeatureTests.h"

#include "slam/records/FrameParts.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <Eigen/Eigenvalues>

#include <cmath>

namespace bv {

bool segmentsFitOneLine(std::vector<ImageSegment> segments, float maxDistance)
{
    std::vector<std::array<float, 2>> points;
    points.reserve(2 * segments.size());
    for (const ImageSegment& s : segments) {
        points.push_back(s[0]);
        points.push_back(s[1]);
    }
    segments.clear();
    float maxResidual = 0;
    if (!points.empty()) {
        double sumX = 0, sumY = 0;
        for (const auto& p : points) {
            sumX += p[0];
            sumY += p[1];
        }
        const double cx = sumX / double(points.size()), cy = sumY / double(points.size());
        double sxx = 0, sxy = 0, syy = 0;
        for (const auto& p : points) {
            const float dx = float(p[0] - cx), dy = float(p[1] - cy);
            sxx += double(dx) * dx;
            sxy += double(dx) * dy;
            syy += double(dy) * dy;
        }
        Eigen::Matrix2f scatter;
        scatter << float(sxx), float(sxy), float(sxy), float(syy);
        // Eigenvalues in increasing order: the first vector is the normal.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2f> solver(scatter);
        const Eigen::Vector2f n = solver.eigenvectors().col(0).normalized();
        const double c = -(n.x() * cx + n.y() * cy);
        for (const auto& p : points) {
            const float r = float(std::abs(n.x() * p[0] + n.y() * p[1] + c));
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

bool isLineFeatureEstablished(const SparseConfig& config, const World& world, const LineFeature& line)
{
    const double limit = config.lineParamLimitChoice() == kAlternativeLimitChoice ? config.lineParamLimitAlt()
                                                                                   : config.lineParamLimit();
    const double* p = line.segmentParameters();
    const bool parametersOk = std::isnan(limit) || (!(p[0] > limit) && !(p[1] > limit));
    const uint64_t count = world.observationIndex.lineGraph->landmarkObservationCount(line.ref);
    return parametersOk && count >= uint64_t(int64_t(config.minLineObservations()));
}

} // namespace slam
} // namespace bv
