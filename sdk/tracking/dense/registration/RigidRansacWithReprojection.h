#pragma once

// RANSAC rigid registration of two 3-D point sets that also scores every hypothesis by
// reprojecting 3-D points onto their 2-D observations in the source camera. Seeded like
// RigidRansac, so equal inputs give equal results.

#include "tracking/dense/registration/RigidRansac.h"

#include <KV/Intrinsics.h>

class RigidRansacWithReprojection
{
public:
    RigidRansacWithReprojection();

    void setCorrespondences(const RansacPoint3* sourceFirst, const RansacPoint3* sourceLast,
                            const RansacPoint3* targetFirst, const RansacPoint3* targetLast);
    // Observation j (pixels, in the source camera of the given intrinsics) is the image of point
    // j (target frame).
    void setObservations(const KV::Intrinsics& intrinsics, const RansacPoint2* observedFirst,
                         const RansacPoint2* observedLast, const RansacPoint3* pointsFirst,
                         const RansacPoint3* pointsLast);
    void setMaxIterations(int64_t iterations) { m_maxIterations = iterations; }
    void setInlierThreshold(float metres) { m_inlierThreshold = metres; }
    void setPixelThreshold(float pixels) { m_pixelThreshold = pixels; }
    void setStopInliers3d(int64_t count) { m_stopInliers3d = count; }
    void setStopInliers2d(int64_t count) { m_stopInliers2d = count; }

    // The best hypothesis' 3-D and 2-D inlier counts.
    void run(int64_t& inliers3d, int64_t& inliers2d);
    const RansacTransform& transform() const { return m_transform; }
    const std::vector<bool>& inlierMask3d() const { return m_inlierMask3d; }
    const std::vector<bool>& inlierMask2d() const { return m_inlierMask2d; }

private:
    KV::Intrinsics m_intrinsics;
    std::vector<RansacPoint3> m_source;
    std::vector<RansacPoint3> m_target;
    std::vector<RansacPoint2> m_observations;
    std::vector<RansacPoint3> m_observedPoints;
    std::vector<bool> m_inlierMask3d;
    std::vector<bool> m_inlierMask2d;
    int64_t m_maxIterations = 1000;
    float m_inlierThreshold = 0.05f;
    float m_pixelThreshold = 2.0f;
    int64_t m_stopInliers3d = 500;
    int64_t m_stopInliers2d = 500;
    RansacTransform m_transform;
};
