#include "inference/layout/PlaneDetector.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace layout {

bool isEmittablePlane(double a, double b, double c, double d)
{
    if (std::isnan(a + b + c + d))
        return false;
    return std::fabs(a) > kMinNormalComponent || std::fabs(b) > kMinNormalComponent ||
           std::fabs(c) > kMinNormalComponent;
}

bool containsKind(const std::vector<PlaneKind>& kinds, PlaneKind kind)
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

} // namespace layout
} // namespace bv
