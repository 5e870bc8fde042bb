#pragma once

#include "base/geometry/Pose3.h"
#include "slam/geometry/Se3Pose.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <optional>

namespace ceres {
class CostFunction;
}

// The cost functors that estimate and refine line landmarks under Ceres automatic
// differentiation, with the error and inlier operations that let a driver score an endpoint
// hypothesis without Ceres. Each holds one or two observed 2-D segments (pixel endpoints) and the
// fixed camera data; poses map landmark coordinates into the camera (Xc = R·X + t), and only
// fx, fy, cx, cy of the intrinsics are read (no distortion). The residuals are those of
// lineSegmentResidual. The functors' call operators are compiled for double and for the Jet size
// of their cost function (LineSegmentCosts.cpp); the create functions return a
// ceres::AutoDiffCostFunction that owns its functor.

namespace bv {

using ObservedEndpoint = Eigen::Vector2d;

// Base of the two costs whose parameters are the endpoints P and Q: an error for an endpoint pair
// and the inlier test against half the threshold.
class LineSegmentCost {
public:
    explicit LineSegmentCost(double inlierThreshold) : threshold(inlierThreshold) {}
    virtual ~LineSegmentCost() = default;

    // The error of the endpoint pair P, Q (3 values each), in pixels; also stored in lastError.
    virtual double error(const double* p, const double* q) = 0;
    // error(P, Q) ≤ 0.5 × threshold while enabled; a NaN error is no inlier.
    bool isInlier(const double* p, const double* q);

    double lastError = 0.0;
    double threshold;
    bool enabled = true;
};

// One observed segment in one fixed camera; parameters P (3) and Q (3), two residuals.
class FixedPoseLineSegmentCost : public LineSegmentCost {
public:
    FixedPoseLineSegmentCost(const ObservedEndpoint& first, const ObservedEndpoint& second,
                             const Pose3d& cameraFromLandmark, const KV::Intrinsics& intrinsics,
                             double threshold, bool frontClamp);

    // A cost function of 2 residuals over blocks of 3 and 3, with the front repair on.
    static ceres::CostFunction* create(const ObservedEndpoint& first,
                                       const ObservedEndpoint& second,
                                       const Pose3d& cameraFromLandmark,
                                       const KV::Intrinsics& intrinsics, double threshold);

    // Residuals with the front repair when frontClamp is set.
    template <typename T>
    bool operator()(const T* p, const T* q, T* residuals) const;

    // √((r0² + r1²)/2) with the front repair always on.
    double error(const double* p, const double* q) override;

private:
    double first_[2];
    double second_[2];
    Se3Pose<double> pose_;
    KV::Intrinsics intrinsics_;
    bool frontClamp_;
};

// The same segment observed in two fixed cameras; parameters P and Q, four residuals (0 and 1
// from the first camera, 2 and 3 from the second), the front repair always on.
class TwoCameraLineSegmentCost : public LineSegmentCost {
public:
    TwoCameraLineSegmentCost(const ObservedEndpoint& first1, const ObservedEndpoint& second1,
                             const Pose3d& camera1FromLandmark, const KV::Intrinsics& intrinsics1,
                             const ObservedEndpoint& first2, const ObservedEndpoint& second2,
                             const Pose3d& camera2FromLandmark, const KV::Intrinsics& intrinsics2,
                             double threshold);

    static ceres::CostFunction* create(const ObservedEndpoint& first1,
                                       const ObservedEndpoint& second1,
                                       const Pose3d& camera1FromLandmark,
                                       const KV::Intrinsics& intrinsics1,
                                       const ObservedEndpoint& first2,
                                       const ObservedEndpoint& second2,
                                       const Pose3d& camera2FromLandmark,
                                       const KV::Intrinsics& intrinsics2, double threshold);

    // True only when both residual pairs succeeded.
    template <typename T>
    bool operator()(const T* p, const T* q, T* residuals) const;

    // √(r0² + r1²) + √(r2² + r3²).
    double error(const double* p, const double* q) override;

private:
    double first1_[2];
    double second1_[2];
    double first2_[2];
    double second2_[2];
    Se3Pose<double> pose1_;
    Se3Pose<double> pose2_;
    KV::Intrinsics intrinsics1_;
    KV::Intrinsics intrinsics2_;
};

// Base of the line cost whose camera pose is a parameter, as the window optimisation scores it.
class PoseLineSegmentCostBase {
public:
    explicit PoseLineSegmentCostBase(double inlierThreshold) : threshold(inlierThreshold) {}
    virtual ~PoseLineSegmentCostBase() = default;

    // The error at the pose block (7 values), P and Q; stored in lastError.
    virtual double error(const double* pose, const double* p, const double* q,
                         bool sampleMode) = 0;
    // error ≤ bound (or ≤ 0.5 × threshold without a bound) while enabled.
    virtual bool isInlier(const double* pose, const double* p, const double* q, bool sampleMode,
                          std::optional<float> bound = std::nullopt);
    virtual double inlierThreshold() const { return threshold; }

    double lastError = 0.0;
    double threshold;
    bool enabled = true;
};

// One observed segment in a camera whose pose is a parameter; blocks pose (7, Se3Pose), P (3),
// Q (3); two residuals; the cost function always repairs endpoints behind the camera, the error
// operation only when frontClamp is set.
class PoseLineSegmentCost : public PoseLineSegmentCostBase {
public:
    PoseLineSegmentCost(const ObservedEndpoint& first, const ObservedEndpoint& second,
                        const KV::Intrinsics& intrinsics, double threshold, bool frontClamp);

    // A cost function of 2 residuals over blocks of 7, 3 and 3.
    static ceres::CostFunction* create(const ObservedEndpoint& first,
                                       const ObservedEndpoint& second,
                                       const KV::Intrinsics& intrinsics, double threshold,
                                       bool frontClamp);

    template <typename T>
    bool operator()(const T* pose, const T* p, const T* q, T* residuals) const;

    // √((r0² + r1²)/2), or √(Σ r_k²/5) in sampleMode; 1000 when the residual fails.
    double error(const double* pose, const double* p, const double* q, bool sampleMode) override;

private:
    double first_[2];
    double second_[2];
    KV::Intrinsics intrinsics_;
    bool frontClamp_;
};

// Base of the line cost whose landmark is fixed and only the camera pose moves.
class LinePoseObservation {
public:
    explicit LinePoseObservation(double inlierThreshold) : threshold(inlierThreshold) {}
    virtual ~LinePoseObservation() = default;

    // The error at the pose block (7 values); stored in lastError.
    virtual double error(const double* pose) = 0;

    double lastError = 0.0;
    double threshold;
};

// A fixed 3-D segment P, Q observed in a camera whose pose is the only parameter: block pose (7,
// Se3Pose), two residuals, two-point mode with the front repair on.
class LinePoseCost : public LinePoseObservation {
public:
    LinePoseCost(const Eigen::Vector3d& p, const Eigen::Vector3d& q, const ObservedEndpoint& first,
                 const ObservedEndpoint& second, const KV::Intrinsics& intrinsics,
                 double threshold);

    // A cost function of 2 residuals over one block of 7.
    static ceres::CostFunction* create(const Eigen::Vector3d& p, const Eigen::Vector3d& q,
                                       const ObservedEndpoint& first,
                                       const ObservedEndpoint& second,
                                       const KV::Intrinsics& intrinsics, double threshold);

    template <typename T>
    bool operator()(const T* pose, T* residuals) const;

    // √(r0² + r1²): unlike the other line errors not averaged over the two residuals, so both
    // endpoints behind the camera give √2·1000.
    double error(const double* pose) override;

private:
    double p_[3];
    double q_[3];
    double first_[2];
    double second_[2];
    KV::Intrinsics intrinsics_;
};

// A segment whose endpoints lie on two rays from one origin: P = origin + d1·direction1,
// Q = origin + d2·direction2 (directions used as stored, so a depth is in units of its
// direction's length). Blocks d1 (1) and d2 (1), two residuals. An endpoint behind the camera is
// reflected through the other one (2·front − back, then the two are exchanged, which keeps the
// residual signs); both behind gives residuals of 1000. Always succeeds.
class RayDepthLineSegmentCost {
public:
    RayDepthLineSegmentCost(const ObservedEndpoint& first, const ObservedEndpoint& second,
                            const Pose3d& cameraFromLandmark, const KV::Intrinsics& intrinsics,
                            const Eigen::Vector3d& origin, const Eigen::Vector3d& direction1,
                            const Eigen::Vector3d& direction2);

    static ceres::CostFunction* create(const ObservedEndpoint& first,
                                       const ObservedEndpoint& second,
                                       const Pose3d& cameraFromLandmark,
                                       const KV::Intrinsics& intrinsics,
                                       const Eigen::Vector3d& origin,
                                       const Eigen::Vector3d& direction1,
                                       const Eigen::Vector3d& direction2);

    template <typename T>
    bool operator()(const T* depth1, const T* depth2, T* residuals) const;

private:
    double first_[2];
    double second_[2];
    Se3Pose<double> pose_;
    double origin_[3];
    double direction1_[3];
    double direction2_[3];
    KV::Intrinsics intrinsics_;
};

// The names the window optimisation knows these costs by.
using LineEndpointsCost = FixedPoseLineSegmentCost;
using StereoLineEndpointsCost = TwoCameraLineSegmentCost;
using LinePoseEndpointsCost = PoseLineSegmentCost;
using LineDepthsCost = RayDepthLineSegmentCost;
// And the names of the frame pose refinement.
using LineSegmentFunctor = LinePoseCost;
using LineObservationError = LinePoseObservation;

} // namespace bv
