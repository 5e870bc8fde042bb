/*
 * Estimates the transform between paired 3-D points by RANSAC, in a plain form and in one that
 * also counts reprojection inliers. Both runs follow the same path: reset the results, refuse
 * unusable input, then repeatedly draw three pairs, fit a transform to them, count the other pairs
 * that agree, and refit on the agreeing pairs plus the triple when the hypothesis is accepted. The
 * setters copy the inputs into members, so they must be called before run, and the results stay
 * readable until the next run.
 */
#include "tracking/dense/registration/RansacPoseRegistration.h"

#include "debug/random/MTRand.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>

namespace {

using PointMatrix = Eigen::Matrix<double, 3, Eigen::Dynamic>;

// Three distinct indices in [0, n): each 32-bit draw is mapped by the multiply-shift rule
// (draw · n) >> 32, which every standard library computes alike; repeats are drawn again.
std::array<size_t, 3> drawTriple(MTRand& random, size_t n)
{
    std::array<size_t, 3> drawn{};
    for (size_t k = 0; k < 3; ++k) {
        bool repeated = true;
        while (repeated) {
            // With n = 10, a draw of 2^31 gives index 5 and the largest draw gives 9, so the
            // result stays below n. The loop can only end when three distinct values exist, hence
            // n must be at least 3.
            drawn[k] = size_t((uint64_t(random.nextUint32()) * uint64_t(n)) >> 32);
            repeated = std::find(drawn.begin(), drawn.begin() + long(k), drawn[k]) !=
                       drawn.begin() + long(k);
        }
    }
    return drawn;
}

// Umeyama's closed-form least-squares fit, computed in double and stored as float. Source and
// target are read through the same indices, so column k holds the same correspondence on either
// side. Without withScale the scale is fixed at 1 and the result is rigid.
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
    const Eigen::Matrix4d fitted = Eigen::umeyama(from, to, withScale);
    RansacTransform out;
    // Element (r, c) goes to r + 4c, so the translation, column 3, lands in slots 12 to 14.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[size_t(r + 4 * c)] = float(fitted(r, c));
    return out;
}

Eigen::Vector3f apply(const RansacTransform& t, const RansacPoint3& p)
{
    return {t[0] * p[0] + t[4] * p[1] + t[8] * p[2] + t[12],
            t[1] * p[0] + t[5] * p[1] + t[9] * p[2] + t[13],
            t[2] * p[0] + t[6] * p[1] + t[10] * p[2] + t[14]};
}

// The 3-D inliers of T other than the drawn triple: their indices and the candidate mask.
void collectInliers(const std::vector<RansacPoint3>& source,
                    const std::vector<RansacPoint3>& target, const RansacTransform& t,
                    const std::array<size_t, 3>& drawn, float threshold,
                    std::vector<size_t>& inliers, std::vector<bool>& mask)
{
    inliers.clear();
    mask.assign(source.size(), false);
    // Squared distances are compared, which saves a square root per pair; a residual exactly at
    // the threshold is not an inlier.
    const float limit = threshold * threshold;
    for (size_t i = 0; i < source.size(); ++i) {
        // The transform was fitted to these three pairs, so their agreement says little about the
        // hypothesis.
        if (std::find(drawn.begin(), drawn.end(), i) != drawn.end())
            continue;
        const Eigen::Vector3f r = Eigen::Vector3f(target[i][0], target[i][1], target[i][2]) -
                                  apply(t, source[i]);
        if (r.squaredNorm() < limit) {
            inliers.push_back(i);
            mask[i] = true;
        }
    }
}

// The refit set: the inliers and the drawn triple, so that the fit is never made from fewer than
// three pairs (one or two pairs leave the rotation undetermined).
std::vector<size_t> refitSet(const std::vector<size_t>& inliers,
                             const std::array<size_t, 3>& drawn)
{
    // collectInliers skips the triple, so appending it adds no index twice.
    std::vector<size_t> all(inliers);
    all.insert(all.end(), drawn.begin(), drawn.end());
    return all;
}

constexpr uint32_t kRansacSeed = 0;

} // namespace

RansacTransform identityTransform()
{
    RansacTransform t{};
    t[0] = t[5] = t[10] = t[15] = 1.0f;
    return t;
}

RigidRansac::RigidRansac() : m_transform(identityTransform()) {}

void RigidRansac::setSourcePoints(const RansacPoint3* first, const RansacPoint3* last)
{
    m_source.assign(first, last);
}

void RigidRansac::setTargetPoints(const RansacPoint3* first, const RansacPoint3* last)
{
    m_target.assign(first, last);
}

int64_t RigidRansac::run()
{
    int64_t best = 0;
    m_transform = identityTransform();
    m_iterationsRun = 0;
    m_inlierMask.assign(m_source.size(), false);
    const size_t n = m_source.size();
    // This check also keeps drawTriple from looping forever, and the reset above means a refused
    // call leaves no results of an earlier run.
    if (n < 3 || m_target.size() != n)
        return 0;
    MTRand random(kRansacSeed);
    std::vector<size_t> inliers;
    std::vector<bool> mask;
    for (int64_t iteration = 0; iteration < m_maxIterations && best < m_stopInliers;
         ++iteration) {
        ++m_iterationsRun;
        const std::array<size_t, 3> drawn = drawTriple(random, n);
        const RansacTransform t = fitTransform(
            m_source, m_target, {drawn[0], drawn[1], drawn[2]}, m_scaleMode != 0);
        collectInliers(m_source, m_target, t, drawn, m_inlierThreshold, inliers, mask);
        const int64_t count = int64_t(inliers.size());
        // Strictly greater, so the earliest of equal hypotheses is kept and one with no agreeing
        // pair beyond its triple never replaces the identity. With exactly three pairs the count
        // is always 0 and the transform remains the identity.
        if (count > best) {
            m_transform =
                fitTransform(m_source, m_target, refitSet(inliers, drawn), m_scaleMode != 0);
            // Count and mask describe the hypothesis fitted to the triple, not the refitted
            // transform, and leave the triple out.
            best = count;
            m_inlierMask = mask;
        }
    }
    return best;
}

RigidRansacWithReprojection::RigidRansacWithReprojection() : m_transform(identityTransform()) {}

void RigidRansacWithReprojection::setCorrespondences(const RansacPoint3* sourceFirst,
                                                     const RansacPoint3* sourceLast,
                                                     const RansacPoint3* targetFirst,
                                                     const RansacPoint3* targetLast)
{
    m_source.assign(sourceFirst, sourceLast);
    m_target.assign(targetFirst, targetLast);
}

void RigidRansacWithReprojection::setObservations(const KV::Intrinsics& intrinsics,
                                                  const RansacPoint2* observedFirst,
                                                  const RansacPoint2* observedLast,
                                                  const RansacPoint3* pointsFirst,
                                                  const RansacPoint3* pointsLast)
{
    m_intrinsics = intrinsics;
    m_observations.assign(observedFirst, observedLast);
    m_observedPoints.assign(pointsFirst, pointsLast);
}

void RigidRansacWithReprojection::run(int64_t& best3, int64_t& best2)
{
    // The outputs double as the running best counts tested by the loop condition.
    best3 = best2 = 0;
    m_transform = identityTransform();
    m_inlierMask3d.assign(m_source.size(), false);
    // Unpaired trailing observations or points are ignored, and the 2-D mask has this shorter
    // length.
    const size_t observed = std::min(m_observations.size(), m_observedPoints.size());
    m_inlierMask2d.assign(observed, false);
    const size_t n = m_source.size();
    if (n < 3 || m_target.size() != n)
        return;
    const KV::Intrinsics& in = m_intrinsics;
    const bool distorted = !in.k1k2k3p1p2AreZero();
    const float pixelLimit = m_pixelThreshold * m_pixelThreshold;
    MTRand random(kRansacSeed);
    std::vector<size_t> inliers;
    std::vector<bool> mask3, mask2;
    for (int64_t iteration = 0;
         iteration < m_maxIterations && best3 < m_stopInliers3d && best2 < m_stopInliers2d;
         ++iteration) {
        const std::array<size_t, 3> drawn = drawTriple(random, n);
        const RansacTransform t =
            fitTransform(m_source, m_target, {drawn[0], drawn[1], drawn[2]}, false);
        collectInliers(m_source, m_target, t, drawn, m_inlierThreshold, inliers, mask3);
        const int64_t count3 = int64_t(inliers.size());

        // Target points back into the source camera: M = T⁻¹ (rigid).
        Eigen::Matrix3f rotation;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                rotation(r, c) = t[size_t(r + 4 * c)];
        const Eigen::Vector3f translation(t[12], t[13], t[14]);
        // The transpose is the inverse only because the fit was made without scale.
        const Eigen::Matrix3f inverseRotation = rotation.transpose();
        const Eigen::Vector3f inverseTranslation = -inverseRotation * translation;
        int64_t count2 = 0;
        mask2.assign(observed, false);
        for (size_t j = 0; j < observed; ++j) {
            const RansacPoint3& q = m_observedPoints[j];
            const Eigen::Vector3f p =
                inverseRotation * Eigen::Vector3f(q[0], q[1], q[2]) + inverseTranslation;
            // A point on or behind the camera plane has no image.
            if (!(p.z() > 0.0f))
                continue;
            // Pinhole projection: with fx = 500 and cx = 320, p.x = 0.2 at depth 2 gives u = 370.
            float u = in.fx * p.x() / p.z() + in.cx, v = in.fy * p.y() / p.z() + in.cy;
            if (distorted)
                KV::Intrinsics::distortPixel(u, v, in);
            const float du = m_observations[j][0] - u, dv = m_observations[j][1] - v;
            if (du * du + dv * dv < pixelLimit) {
                mask2[j] = true;
                ++count2;
            }
        }
        // Neither count may drop: after (30, 12), a hypothesis with (40, 10) is rejected, while
        // (30, 12) again is accepted and replaces the earlier one. A first hypothesis with (0, 0)
        // is accepted as well, so the transform can leave the identity with both counts at 0.
        if (count3 >= best3 && count2 >= best2) {
            m_transform = fitTransform(m_source, m_target, refitSet(inliers, drawn), false);
            best3 = count3;
            best2 = count2;
            m_inlierMask3d = mask3;
            m_inlierMask2d = mask2;
        }
    }
}
