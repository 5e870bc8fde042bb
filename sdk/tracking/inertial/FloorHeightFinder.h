#pragma once

// What the tracker wrapper asks of the floor finder: the camera's height above the floor seen in a
// point image. The finder itself (a plane search over the points) lives elsewhere and implements
// this; the wrapper gets one from its factory record.

#include <cstdint>
#include <vector>

namespace bv {

// The finder's eleven settings, in their order.
struct FloorFinderSettings {
    double minNormalDot = 1e-5;
    int32_t iterations = 20;
    int32_t sampleCount = 240;
    double inlierDistance = 0.01;
    double maxHeight = 1.2;
    double stepA = 0.01;
    double stepB = 0.04;
    double stepC = 0.04;
    double stepD = 0.08;
    bool flag = false;
    int32_t level = 2;
};

class FloorHeightFinder
{
public:
    virtual ~FloorHeightFinder() = default;
    // points: width × height pixels of three floats (x, y, z in metres, camera axes; NaN where
    // there is no depth). up: the vertical direction in camera axes. The camera's height above
    // the floor in metres, NaN when no floor is found.
    virtual double cameraHeight(const std::vector<float>& points, int32_t width, int32_t height,
                                const float up[3]) = 0;
};

} // namespace bv
