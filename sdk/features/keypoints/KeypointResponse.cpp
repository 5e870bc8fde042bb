#include "features/keypoints/KeypointResponse.h"

#include "base/threads/ThreadPool.h"
#include "frames/images/CameraImage.h"

#include <cmath>
#include <cstdint>

namespace bv {

namespace {

inline int32_t roundToNearestEven(float v) { return int32_t(std::lrint(v)); }

// Coefficients of the odd polynomial of fastAtan2Degrees, c·(P1 − c²·(P3 − c²·(P5 − c²·P7))),
// in degrees; c = smaller / larger component.
constexpr float kAtanP1 = 57.283627f;
constexpr float kAtanP3 = 18.667446f;
constexpr float kAtanP5 = 8.9140005f;
constexpr float kAtanP7 = 2.5397246f;
// Keeps the division finite for the zero vector (2^-52).
constexpr float kAtanEpsilon = 2.220446e-16f;

float atanPolynomial(float c)
{
    const float c2 = c * c;
    return c * (kAtanP1 - c2 * (kAtanP3 - c2 * (kAtanP5 - c2 * kAtanP7)));
}

// The one centroid loop: a disc of radius `half` whose row v spans −disc[v] … disc[v].
float centroidAngle(const CameraImage& image, float x, float y, int32_t half,
                    const int32_t* disc)
{
    const int64_t step = image.stride;
    const uint8_t* centre =
        image.pixels.data() + int64_t(roundToNearestEven(y)) * step + roundToNearestEven(x);
    int32_t m01 = 0, m10 = 0;
    for (int32_t u = -half; u <= half; ++u)
        m10 += u * centre[u];
    for (int32_t v = 1; v <= half; ++v) {
        int32_t vsum = 0;
        const int32_t d = disc[v];
        const uint8_t* below = centre + v * step;
        const uint8_t* above = centre - v * step;
        for (int32_t u = -d; u <= d; ++u) {
            const int32_t b = below[u];
            const int32_t a = above[u];
            vsum += b - a;
            m10 += u * (b + a);
        }
        m01 += v * vsum;
    }
    return fastAtan2Degrees(float(m01), float(m10));
}

} // namespace

void computeHarrisResponses(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                            int32_t blockSize, float k)
{
    if (blockSize <= 0 || keypoints.empty())
        return;
    const float scale = 1.0f / (4.0f * float(blockSize) * 255.0f);
    const float scale4 = ((scale * scale) * scale) * scale;
    const int32_t r = blockSize / 2;
    const int64_t step = image.stride;
    std::vector<int64_t> offsets(size_t(blockSize) * size_t(blockSize));
    for (int32_t i = 0; i < blockSize; ++i)
        for (int32_t j = 0; j < blockSize; ++j)
            offsets[size_t(i) * size_t(blockSize) + size_t(j)] = int64_t(i) * step + j;

    const uint8_t* base = image.pixels.data();
    for (KeyPoint& kp : keypoints) {
        const int32_t x0 = roundToNearestEven(kp.x - float(r));
        const int32_t y0 = roundToNearestEven(kp.y - float(r));
        const uint8_t* origin = base + int64_t(y0) * step + x0;
        int32_t a = 0, b = 0, c = 0;
        for (const int64_t offset : offsets) {
            const uint8_t* p = origin + offset;
            const int32_t ix = (p[1] - p[-1]) * 2 + (p[-step + 1] - p[-step - 1]) +
                               (p[step + 1] - p[step - 1]);
            const int32_t iy = (p[step] - p[-step]) * 2 + (p[step - 1] - p[-step - 1]) +
                               (p[step + 1] - p[-step + 1]);
            a += ix * ix;
            b += iy * iy;
            c += ix * iy;
        }
        const float fa = float(a), fb = float(b), fc = float(c);
        kp.response = (fa * fb - fc * fc - k * (fa + fb) * (fa + fb)) * scale4;
    }
}

float fastAtan2Degrees(float y, float x)
{
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    float a = ax >= ay ? atanPolynomial(ay / (ax + kAtanEpsilon))
                       : 90.0f - atanPolynomial(ax / (ay + kAtanEpsilon));
    if (x < 0)
        a = 180.0f - a;
    if (y < 0)
        a = 360.0f - a;
    return a;
}

const int32_t kCentroidDisc[kCentroidHalfPatch + 1] = {15, 15, 15, 15, 14, 14, 14, 13,
                                                       13, 12, 11, 10, 9,  8,  6,  3};

std::vector<int32_t> makeCircleTable(int32_t halfPatchSize)
{
    if (halfPatchSize < 0)
        return {};
    std::vector<int32_t> umax(size_t(halfPatchSize) + 2, 0);
    const double half = double(halfPatchSize);
    const int32_t vmax = int32_t(std::floor(half * std::sqrt(2.0) / 2 + 1));
    const int32_t vmin = int32_t(std::ceil(half * std::sqrt(2.0) / 2));
    const double half2 = half * half;
    for (int32_t v = 0; v <= vmax && v <= halfPatchSize + 1; ++v)
        umax[size_t(v)] = int32_t(std::lrint(std::sqrt(std::max(0.0, half2 - double(v) * v))));
    // Make the disc symmetric under exchanging rows and columns.
    for (int32_t v = halfPatchSize, v0 = 0; v >= vmin; --v) {
        while (size_t(v0) + 2 < umax.size() && umax[size_t(v0)] == umax[size_t(v0) + 1])
            ++v0;
        umax[size_t(v)] = v0;
        ++v0;
    }
    return umax;
}

float intensityCentroidAngle(const CameraImage& image, float x, float y)
{
    return centroidAngle(image, x, y, kCentroidHalfPatch, kCentroidDisc);
}

float intensityCentroidAngle(const CameraImage& image, float x, float y, int32_t halfPatchSize,
                             const std::vector<int32_t>& circle)
{
    if (halfPatchSize < 0 || circle.size() < size_t(halfPatchSize) + 1)
        return 0.0f; // no disc of that radius: the caller's table does not describe one
    return centroidAngle(image, x, y, halfPatchSize, circle.data());
}

void computeKeypointAngles(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                           int32_t halfPatchSize, int32_t /*unused*/, ThreadPool* pool)
{
    if (halfPatchSize != kCentroidHalfPatch || keypoints.empty())
        return;
    KeyPoint* list = keypoints.data();
    const auto orient = [&image, list](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            list[i].angle = intensityCentroidAngle(image, list[i].x, list[i].y);
    };
    if (!pool || keypoints.size() > size_t(INT32_MAX)) {
        orient(0, int64_t(keypoints.size()));
        return;
    }
    pool->enqueue(0, int32_t(keypoints.size()),
                  [&orient](int64_t, int64_t begin, int64_t end) { orient(begin, end); });
}

} // namespace bv
