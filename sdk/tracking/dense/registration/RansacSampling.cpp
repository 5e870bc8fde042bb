/*
 * Holds the building blocks of a three-point RANSAC loop. A triple drawn by index feeds a Umeyama
 * fit, the fitted transform is tested against the remaining pairs, and the pairs that agree are
 * joined with the triple to form the index list for a second fit. No state is kept here: the
 * random generator belongs to the caller and advances with every draw.
 */
#include "tracking/dense/registration/RansacSampling.h"

#include "debug/random/MTRand.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>

namespace {

using PointMatrix = Eigen::Matrix<double, 3, Eigen::Dynamic>;

Eigen::Vector3f transformPoint(const RansacTransform& t, const RansacPoint3& p)
{
    return {t[0] * p[0] + t[4] * p[1] + t[8] * p[2] + t[12],
            t[1] * p[0] + t[5] * p[1] + t[9] * p[2] + t[13],
            t[2] * p[0] + t[6] * p[1] + t[10] * p[2] + t[14]};
}

} // namespace

RansacTransform identityTransform()
{
    RansacTransform t{};
    t[0] = t[5] = t[10] = t[15] = 1.0f;
    return t;
}

namespace ransac {

// Each 32-bit draw is mapped to an index by the multiply-shift rule (draw · n) >> 32, which every
// standard library computes alike; repeats are drawn again.
std::array<size_t, 3> drawTriple(MTRand& random, size_t n)
{
    std::array<size_t, 3> drawn{};
    for (size_t k = 0; k < 3; ++k) {
        bool repeated = true;
        while (repeated) {
            // The high half of the 64-bit product scales the draw to n: for n = 8, a draw of 3 ·
            // 2^30 gives 6. A repeat consumes an extra draw and so shifts the later triples; with
            // n below 3 the loop would never finish.
            drawn[k] = size_t((uint64_t(random.nextUint32()) * uint64_t(n)) >> 32);
            repeated = std::find(drawn.begin(), drawn.begin() + long(k), drawn[k]) !=
                       drawn.begin() + long(k);
        }
    }
    return drawn;
}

RansacTransform fitTransform(const std::vector<RansacPoint3>& source,
                             const std::vector<RansacPoint3>& target,
                             const std::vector<size_t>& indices, bool withScale)
{
    PointMatrix from(3, long(indices.size())), to(3, long(indices.size()));
    for (size_t k = 0; k < indices.size(); ++k)
        for (int r = 0; r < 3; ++r) {
            from(r, long(k)) = double(source[indices[k]][size_t(r)]);
            to(r, long(k)) = double(target[indices[k]][size_t(r)]);
        }
    // umeyama takes points as columns and fits target = T · source.
    const Eigen::Matrix4d fitted = Eigen::umeyama(from, to, withScale);
    RansacTransform out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[size_t(r + 4 * c)] = float(fitted(r, c));
    return out;
}

void collectInliers(const std::vector<RansacPoint3>& source,
                    const std::vector<RansacPoint3>& target, const RansacTransform& t,
                    const std::array<size_t, 3>& drawn, float threshold,
                    std::vector<size_t>& inliers, std::vector<bool>& mask)
{
    inliers.clear();
    mask.assign(source.size(), false);
    const float limit = threshold * threshold;
    for (size_t i = 0; i < source.size(); ++i) {
        if (std::find(drawn.begin(), drawn.end(), i) != drawn.end())
            continue;
        const Eigen::Vector3f r = Eigen::Vector3f(target[i][0], target[i][1], target[i][2]) -
                                  transformPoint(t, source[i]);
        // A NaN residual fails this comparison, so such a pair is not counted.
        if (r.squaredNorm() < limit) {
            inliers.push_back(i);
            mask[i] = true;
        }
    }
}

std::vector<size_t> refitSet(const std::vector<size_t>& inliers,
                             const std::array<size_t, 3>& drawn)
{
    // The two lists are disjoint when the inliers were collected with the same triple, so no pair
    // gets double weight in the fit.
    std::vector<size_t> all(inliers);
    all.insert(all.end(), drawn.begin(), drawn.end());
    return all;
}

} // namespace ransac
