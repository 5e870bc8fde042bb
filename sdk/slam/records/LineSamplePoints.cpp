// The sample points a line feature keeps along itself.

#include "slam/records/FrameParts.h"

#include <cmath>

namespace bv {
namespace slam {

bool LineFeature::isNewSamplePoint(const Vector3& point) const
{
    for (const Vector3& stored : samplePoints) {
        const float dx = float(point[0] - stored[0]);
        const float dy = float(point[1] - stored[1]);
        const float dz = float(point[2] - stored[2]);
        if (!(std::sqrt(dx * dx + dy * dy + dz * dz) >= kMinSampleSpacing))
            return false;
    }
    return true;
}

void LineFeature::addSamplePoint(const Vector3& point)
{
    if (samplePoints.size() < kMaxSamplePoints)
        samplePoints.push_back(point);
}

} // namespace slam
} // namespace bv
