/*
 * Registers two paired 3-D point sets rigidly and scores each hypothesis twice: by 3-D residuals,
 * and by projecting a separate set of target-frame points into the source camera and measuring
 * pixel distance. Hypotheses come from 3-D triples alone; the observations only influence which
 * one is kept and when the search stops. Without at least three correspondences a run does no more
 * than reset the results, while an empty observation list just leaves the 2-D count at 0.
 */
#include "tracking/dense/registration/RigidRansacWithReprojection.h"

#include "debug/random/MTRand.h"
#include "tracking/dense/registration/RansacSampling.h"

#include <Eigen/Dense>

#include <algorithm>

using ransac::collectInliers;
using ransac::drawTriple;
using ransac::fitTransform;
using ransac::kSeed;
using ransac::refitSet;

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
    best3 = best2 = 0;
    m_transform = identityTransform();
    m_inlierMask3d.assign(m_source.size(), false);
    const size_t observed = std::min(m_observations.size(), m_observedPoints.size());
    m_inlierMask2d.assign(observed, false);
    const size_t n = m_source.size();
    if (n < 3 || m_target.size() != n)
        return;
    const KV::Intrinsics& in = m_intrinsics;
    const bool distorted = !in.k1k2k3p1p2AreZero();
    // With the default of 2 pixels the limit is 4: an error of (1, 1.5) gives 3.25 and passes,
    // (1.5, 1.5) gives 4.5 and does not.
    const float pixelLimit = m_pixelThreshold * m_pixelThreshold;
    MTRand random(kSeed);
    std::vector<size_t> inliers;
    std::vector<bool> mask3, mask2;
    // The search ends as soon as either kept count reaches its own stop value.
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
        // A rotation's transpose is its inverse, which holds here because the fit is made without
        // scale. The inverse translation is then -Rᵀt.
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
            // Depth is positive here, so the division is defined. With fy = 400 and cy = 240, p.y
            // = 0.5 at depth 4 gives v = 290.
            float u = in.fx * p.x() / p.z() + in.cx, v = in.fy * p.y() / p.z() + in.cy;
            if (distorted)
                KV::Intrinsics::distortPixel(u, v, in);
            const float du = m_observations[j][0] - u, dv = m_observations[j][1] - v;
            if (du * du + dv * dv < pixelLimit) {
                mask2[j] = true;
                ++count2;
            }
        }
        // A hypothesis that gains in one count but loses in the other is rejected, and one that
        // equals both replaces the kept one.
        if (count3 >= best3 && count2 >= best2) {
            // The refit uses the 3-D inliers and the triple; the 2-D inliers take no part in it.
            m_transform = fitTransform(m_source, m_target, refitSet(inliers, drawn), false);
            best3 = count3;
            best2 = count2;
            m_inlierMask3d = mask3;
            m_inlierMask2d = mask2;
        }
    }
}
