/*
 * Keeps the transform of the hypothesis that the most pairs outside its triple agree with, after
 * refitting it on those pairs and the triple. A run works on the points copied in by the setters
 * and overwrites the results of the previous one.
 */
#include "tracking/dense/registration/RigidRansac.h"

#include "debug/random/MTRand.h"
#include "tracking/dense/registration/RansacSampling.h"

using ransac::collectInliers;
using ransac::drawTriple;
using ransac::fitTransform;
using ransac::kSeed;
using ransac::refitSet;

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
    if (n < 3 || m_target.size() != n)
        return 0;
    MTRand random(kSeed);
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
        // Ties keep the earlier hypothesis, and a count of 0 is never accepted, so three pairs
        // alone always yield the identity.
        if (count > best) {
            m_transform =
                fitTransform(m_source, m_target, refitSet(inliers, drawn), m_scaleMode != 0);
            // The stored count and mask belong to the triple's fit; they are not recomputed for
            // the refitted transform.
            best = count;
            m_inlierMask = mask;
        }
    }
    return best;
}
