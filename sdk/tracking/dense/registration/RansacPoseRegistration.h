#pragma once

// Robust pose estimators over point correspondences: a RANSAC rigid (or similarity) registration
// of two 3-D point sets, a variant that also scores each hypothesis by reprojecting 3-D points
// onto their 2-D observations, and a perspective-n-point solve with RANSAC.
//
// Both RANSAC loops seed their own MT19937 generator with 0 at the start of every run, so equal
// inputs give equal results.

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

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

struct PnpRansacSettings {
    int32_t iterations = 100;
    float reprojectionError = 8.0f; // pixels
    double confidence = 0.99;
};

// Solves the camera pose from 3-D points and their images (EPnP inside RANSAC). pose is the
// camera in the points' frame (rotation, then translation) on input and output; a pose with any
// NaN is no guess. The inlier list is empty when no solution was found. Lists of different
// lengths or with fewer than four correspondences are refused: false, pose untouched, no
// inliers.
bool solvePnpRansacPose(const PnpRansacSettings& settings, const KV::Intrinsics& intrinsics,
                        const std::vector<std::array<double, 3>>& points,
                        const std::vector<std::array<double, 2>>& pixels,
                        std::vector<int32_t>& inliers, Pose3d& pose);
