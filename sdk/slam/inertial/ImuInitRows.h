#pragma once

// The terms the initialisation solves share (see ImuInitSolvers.h for the model): the bias-
// corrected increments of one pair of consecutive intervals with its velocity-free row terms, and
// the gravity-direction frame of the refinements. Internal to the inertial code.

#include "slam/inertial/ImuInitIntervals.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace bv {
namespace slam {
namespace initrows {

// Standard gravity of the refinements, m/s².
constexpr double kGravity = 9.81;

struct PairTerms {
    Eigen::Matrix3d r1;         // start rotation of the first interval, re-orthonormalised
    Eigen::Matrix3d r2;         // r1 · corrected ΔR of the first interval
    Eigen::Vector3d dp12;       // corrected Δp of the first interval
    Eigen::Vector3d dv12;       // corrected Δv of the first interval
    Eigen::Vector3d dp23;       // corrected Δp of the second interval
    double dt12 = 0.0;          // pre-integration lengths, seconds
    double dt23 = 0.0;
    Eigen::Vector3d f1, f2, f3; // map positions of the three end points
    Eigen::Vector3d lambda;     // coefficient of the scale
    double beta = 0.0;          // coefficient of gravity
    Eigen::Vector3d gamma;      // measured side
    // Accelerometer-bias coefficient of the velocity-free rows, with the sign that puts it on
    // the left: ζ = −Δt₂₃·R₁·J_pa₁ + Δt₁₂·R₂·J_pa₂ + Δt₁₂·Δt₂₃·R₁·J_va₁.
    Eigen::Matrix3d zeta;
};

// A linear system A·x ≈ b of a solve and the number of interval pairs that gave rows.
struct InitSystem {
    Eigen::MatrixXd a;
    Eigen::VectorXd b;
    int usablePairs = 0;
};

// The system of solveGravityAndScale: 3 rows per pair (zero for a broken pair), columns g (3)
// and, with estimateScale, s.
InitSystem gravityScaleSystem(bool estimateScale, const std::vector<ImuInitInterval>& intervals,
                              const Eigen::Vector3d& gyroBias);

// The system of refineGravityAndAccelBias linearised at the gravity frame R_wi: 3 rows per pair
// (zero for a broken pair), columns δθx, δθy, then δb_a (3) with estimateAccelBias, then s with
// estimateScale. accelBiasChange is the known bias change used without estimateAccelBias.
InitSystem refinementSystem(bool estimateScale, bool estimateAccelBias,
                            const std::vector<ImuInitInterval>& intervals,
                            const Eigen::Vector3d& gyroBias, const Eigen::Matrix3d& frame,
                            const Eigen::Vector3d& accelBiasChange);

// The system of solveJointInertialAlignment: 9 rows and one velocity (3 columns) per usable pair,
// packed, after the 6 columns δθx, δθy, δb_a, s. Broken pairs leave nothing.
InitSystem jointSystem(const std::vector<ImuInitInterval>& intervals,
                       const Eigen::Vector3d& gyroBias, const Eigen::Matrix3d& frame);

// The list's first element, or std::out_of_range for an empty list.
const ImuInitInterval& firstOf(const std::vector<ImuInitInterval>& intervals, const char* solve);

// True when interval a ends within kImuInitMaxPairGap of b's start.
bool intervalsMeet(const ImuInitInterval& a, const ImuInitInterval& b);

// The terms of the pair (a, b) with the increments corrected to gyroBias.
PairTerms pairTerms(const ImuInitInterval& a, const ImuInitInterval& b,
                    const Eigen::Vector3d& gyroBias);

// R_wi: the rotation that maps g_I = (0, 0, −1) onto the direction of gravity (non-zero): about
// g_I × ĝ by the angle between them; the identity for ĝ = (0, 0, −1) and the half turn about x
// for ĝ = (0, 0, 1), where that axis has no length.
Eigen::Matrix3d gravityFrame(const Eigen::Vector3d& gravity);

// S = [G_I]× for G_I = (0, 0, −9.81).
Eigen::Matrix3d gravitySkew();

// 9.81 · normalize(R_wi·G_I − R_wi·S·(δθx, δθy, 0)).
Eigen::Vector3d turnedGravity(const Eigen::Matrix3d& frame, double thetaX, double thetaY);

// σmax / max(σmin, 1e-10) of singular values in decreasing order.
double conditionNumberOf(const Eigen::VectorXd& singularValues);

Eigen::Vector3d vectorOf(const std::array<double, 3>& values);
void store(const Eigen::Vector3d& v, std::array<double, 3>& values);

} // namespace initrows
} // namespace slam
} // namespace bv
