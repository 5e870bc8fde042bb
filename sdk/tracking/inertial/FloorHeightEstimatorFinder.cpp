/*
 * Adapts the floor height estimator to the tracker's finder interface: settings are converted once
 * at construction, and each query checks the buffer size before handing over raw points.
 */
#include "tracking/inertial/FloorHeightEstimatorFinder.h"

#include <cmath>

namespace bv {

FloorHeightSettings floorHeightSettingsFrom(const FloorFinderSettings& s)
{
    FloorHeightSettings out;
    // Fields pair by position, not by meaning of name: the default iterations of 20 becomes
    // cellSize 20.
    out.varianceFactor = float(s.minNormalDot);
    out.cellSize = s.iterations;
    out.binCount = s.sampleCount;
    out.binWidth = float(s.inlierDistance);
    out.kernelSigma = float(s.maxHeight);
    out.peakFraction = float(s.stepA);
    out.cellTolerance = float(s.stepB);
    out.inlierTolerance = float(s.stepC);
    out.belowFloorFactor = float(s.stepD);
    out.skipCells = s.flag;
    out.rowStep = s.level;
    return out;
}

FloorHeightEstimatorFinder::FloorHeightEstimatorFinder(const FloorFinderSettings& settings)
    : m_estimator(floorHeightSettingsFrom(settings))
{
}

double FloorHeightEstimatorFinder::cameraHeight(const std::vector<float>& points, int32_t width,
                                                int32_t height, const float up[3])
{
    // Widening before multiplying avoids 32-bit overflow; 640 × 480 pixels need 921600 floats.
    if (width <= 0 || height <= 0 || points.size() < size_t(width) * size_t(height) * 3)
        return NAN;
    float plane[4];
    int32_t count = 0;
    // Only plane[3] is returned and count is dropped, so a missing floor shows solely through the
    // value left there.
    m_estimator.estimate(plane, count, points.data(), width, height, up);
    return double(plane[3]);
}

std::unique_ptr<FloorHeightFinder> makeFloorHeightEstimatorFinder(const FloorFinderSettings& settings)
{
    return std::make_unique<FloorHeightEstimatorFinder>(settings);
}

} // namespace bv
