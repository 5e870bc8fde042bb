/*
 * Turns the configured detector number into a new, default-constructed detector owned by the
 * caller; the result is null for numbers outside 0 to 2, such as the -1 by which
 * PlaneDetectionSettings says that no detector is configured.
 */
#include "inference/layout/DepthPlaneDetector.h"
#include "inference/layout/MapPlaneDetector.h"
#include "inference/layout/SemanticFloorDetector.h"

namespace bv {
namespace layout {

namespace {

// The configured detector values.
constexpr int32_t kConfiguredMapDetector = 0;
constexpr int32_t kConfiguredDepthDetector = 1;
constexpr int32_t kConfiguredSemanticFloorDetector = 2;

} // namespace

std::unique_ptr<PlaneDetector> createPlaneDetector(int32_t configuredKind)
{
    switch (configuredKind) {
    case kConfiguredMapDetector: return std::make_unique<MapPlaneDetector>();
    case kConfiguredDepthDetector: return std::make_unique<DepthPlaneDetector>();
    case kConfiguredSemanticFloorDetector: return std::make_unique<SemanticFloorDetector>();
    default: return nullptr;
    }
}

} // namespace layout
} // namespace bv
