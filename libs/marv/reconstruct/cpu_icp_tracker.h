#pragma once

// Camera tracking of the CPU fusion: coarse-to-fine point-to-plane ICP with projective data
// association between a new frame's pyramid and the model's raycast pyramid.

#include <marv/reconstruct/icp_pyramid.h>
#include <marv/reconstruct/minipcl/transformation_estimation_point_to_plane_lls.h>

#include <ntk/geometry/pose_3d.h>

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace marv {

// Point-to-plane solution for the pairs of `correspondences` (see the estimator).
Eigen::Matrix4f estimateRigidTransformation(
    const minipcl::registration::PointToPlaneEstimator& estimator, const minipcl::PointCloud& source,
    const minipcl::PointCloud& target, const minipcl::Correspondences& correspondences);

// Estimates the rigid correction C, in world coordinates, that moves the source points (the new
// frame back-projected with its predicted pose) onto the reference (the model). Both pyramids
// hold world points; the corrected world-to-camera transform is T·C⁻¹, T the predicted one.
class CpuIcpTracker
{
public:
    enum FailureReason {
        NoFailure = 0,
        NotFullyConstrained = 1, // the solved transform is singular or badly conditioned
        RotatedTooFar = 2,       // the correction rotates more than allowed
        MovedTooFar = 3,         // the correction translates more than allowed
        NotEnoughOverlap = 4,    // no usable pairs: the solved transform is not a number
        DidNotConverge = 5,      // the finest level ended on a large step (recorded only)
    };

    // Iterations per level, finest first.
    static constexpr int kIterations[3] = {10, 5, 4};

    CpuIcpTracker();

    // On success replaces the camera transform of source.pose by the corrected one and returns
    // true; on failure leaves it unchanged, sets failureReason and returns false.
    bool updateSourcePose(const IcpPyramid& reference, IcpPyramid& source);

    // Settings (the fusion sets them; see the member comments).
    int levels = 3;
    float cosMaxNormalAngle;     // pairs whose normals differ more are not matched (signed)
    float maxPointDistance = 0.05f; // metres; farther pairs are not matched
    bool trackLossChecks = true; // conditioning and motion limits on
    double minRotationConditioning;
    double minTranslationConditioning;
    double cosMaxRotation;            // smallest accepted cosine of the correction's angle
    double maxSquaredTranslation = 0.01; // square metres

    int failureReason = NoFailure;

    // State of the last call, for inspection.
    const ntk::Pose3D& correction() const { return m_correction; }
    const minipcl::Correspondences& correspondences() const { return m_correspondences; }
    const minipcl::PointCloud& sourceCloud() const { return *m_source; }
    const minipcl::PointCloud& targetCloud() const { return *m_target; }
    // Source points used at each iteration of the last level run.
    const std::vector<int>& sampledIndices() const { return m_sample; }

private:
    bool icpAtLevel(const IcpPyramid& reference, const IcpPyramid& source, int level,
                    int iterations);
    bool iterate();
    void buildSourceCloud(const IcpPyramid& source, int level);
    void buildTargetCloud(const IcpPyramid& reference, int level);
    void drawSample();

    std::vector<ntk::Pose3D> m_referencePoses;
    std::vector<ntk::Pose3D> m_sourcePoses;
    std::vector<ntk::Pose3D> m_levelCorrections;
    ntk::Pose3D m_estimate;   // the last increment applied to the source points
    ntk::Pose3D m_reference;  // reference camera of the current level
    ntk::Pose3D m_correction; // accumulated correction C
    bool m_finalIteration = false;
    minipcl::PointCloud::Ptr m_source;
    minipcl::PointCloud::Ptr m_target; // the target cloud of the current level
    minipcl::Correspondences m_correspondences;
    std::vector<int> m_sample;
    // Target clouds per level and the reference revision each was built from: they are rebuilt
    // only when the model was raycast again.
    std::vector<minipcl::PointCloud::Ptr> m_targets;
    std::vector<uint64_t> m_targetRevisions;
};

} // namespace marv
