#pragma once

// RANSAC registration of two 3-D point sets by a rigid (or similarity) transform. The loop seeds
// its own MT19937 generator with 0 at the start of every run, so equal inputs give equal results.

#include <array>
#include <cstdint>
#include <vector>

using RansacPoint3 = std::array<float, 3>;
using RansacPoint2 = std::array<float, 2>;
// 4 × 4, column-major.
using RansacTransform = std::array<float, 16>;

RansacTransform identityTransform();

class RigidRansac
{
public:
    RigidRansac();

    // Non-zero: the fit also estimates a scale.
    void setScaleMode(int32_t mode) { m_scaleMode = mode; }
    void setInlierThreshold(float metres) { m_inlierThreshold = metres; }
    void setMaxIterations(int64_t iterations) { m_maxIterations = iterations; }
    void setStopInliers(int64_t count) { m_stopInliers = count; }
    // Correspondence i pairs source i with target i.
    void setSourcePoints(const RansacPoint3* first, const RansacPoint3* last);
    void setTargetPoints(const RansacPoint3* first, const RansacPoint3* last);

    // The best hypothesis' inlier count (the three drawn pairs not counted); 0, transform the
    // identity, with fewer than three correspondences or when the lists differ in length.
    int64_t run();
    // Target = transform · source.
    const RansacTransform& transform() const { return m_transform; }
    const std::vector<bool>& inlierMask() const { return m_inlierMask; }
    // Hypotheses evaluated by the last run.
    int64_t iterationsRun() const { return m_iterationsRun; }

private:
    int32_t m_scaleMode = 0;
    std::vector<RansacPoint3> m_source;
    std::vector<RansacPoint3> m_target;
    std::vector<bool> m_inlierMask;
    int64_t m_maxIterations = 1000;
    float m_inlierThreshold = 0.05f;
    int64_t m_stopInliers = 500;
    RansacTransform m_transform;
    int64_t m_iterationsRun = 0;
};
