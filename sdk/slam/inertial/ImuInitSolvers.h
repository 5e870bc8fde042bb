#pragma once

// The linear solves of the visual-inertial initialisation. Each one reads a list of consecutive
// initialisation intervals (ImuInitIntervals.h) and the initialisation block of the inertial
// state, and writes its estimates and fit statistics into that block.
//
// All three rest on the same model of three consecutive end points 1, 2, 3 joined by two
// pre-integrated intervals, with the map positions F (map units), the metric scale s, the world
// gravity g and the IMU velocity v₁ at the first end point:
//   s·F₂ = s·F₁ + v₁·Δt₁₂ + ½·g·Δt₁₂² + R₁·Δp₁₂
//   s·F₃ = s·F₂ + v₂·Δt₂₃ + ½·g·Δt₂₃² + R₂·Δp₂₃,   v₂ = v₁ + g·Δt₁₂ + R₁·Δv₁₂.
// Eliminating both velocities leaves three rows λ·s + β·g = γ per pair of intervals, with
//   λ = Δt₂₃·(F₂ − F₁) − Δt₁₂·(F₃ − F₂),  β = ½·(Δt₁₂²·Δt₂₃ + Δt₁₂·Δt₂₃²),
//   γ = Δt₂₃·R₁·Δp₁₂ − Δt₁₂·R₂·Δp₂₃ − Δt₁₂·Δt₂₃·R₁·Δv₁₂.
// The increments are first corrected to the state's gyroscope bias through their bias Jacobians,
// and R₂ = R₁·ΔR₁₂ (the measured rotation of the middle end point is not used). Two intervals
// form a usable pair only when the first ends within 0.1 ms of the second's start.
//
// The refinements model gravity with the fixed magnitude 9.81 m/s² as a small turn of the current
// direction: with R_wi the rotation that maps g_I = (0, 0, −1) onto the current direction,
// G_I = 9.81·g_I and S = [G_I]×, g = R_wi·G_I − R_wi·S·(δθx, δθy, 0).
//
// Every solve returns false and leaves the state as it was when fewer than three interval pairs
// are usable, or when its solution is not finite (a NaN among its inputs). An empty list throws
// std::out_of_range. No lock; they run on the World's queue.

#include "slam/inertial/ImuInitIntervals.h"

#include <vector>

namespace bv {
namespace slam {

struct InertialState;

// Two pre-integrations meet when the first ends no more than this before or after the second
// starts, seconds (a gap of exactly this much still counts).
constexpr double kImuInitMaxPairGap = 0.0001;
// The fewest usable interval pairs of a solve.
constexpr int kImuInitMinPairs = 3;
// Smallest singular value in the condition number σmax / max(σmin, this).
constexpr double kImuInitMinSingularValue = 1e-10;

// Gravity (not normalised) and, with estimateScale, the metric scale (else exactly 1) from the
// velocity-free rows, accelerometer bias ignored. Reads state.initResult.gyroBias; writes
// gravityInitial and scaleInitial.
bool solveGravityAndScale(bool estimateScale, const std::vector<ImuInitInterval>& intervals,
                          InertialState& state);

// One refinement of the gravity direction at 9.81 m/s², with the accelerometer-bias change (with
// estimateAccelBias; otherwise the state's accelBias is taken as known) and the scale (with
// estimateScale; otherwise 1), from the velocity-free rows linearised at the state's current
// gravity. estimateDirection must be set (the variables are δθx, δθy, then δb_a, then s).
// Reads gyroBias, gravity (non-zero) and accelBias; writes frameCount, conditionNumber,
// scaledConditionNumber, rSquared, gravity, accelBias, accelBiasHalfWidth, scale (as its absolute
// value, only with estimateScale) and scaleHalfWidth (0 for what is not estimated).
bool refineGravityAndAccelBias(bool estimateScale, bool estimateDirection, bool estimateAccelBias,
                               const std::vector<ImuInitInterval>& intervals,
                               InertialState& state);

// The joint solve: the two position rows of every usable pair (which carry the velocity at the
// pair's first end point) and its velocity-free rows, for the gravity direction, the
// accelerometer bias, the scale and one velocity per usable pair, always all of them. Broken
// pairs leave no rows. Writes the same fields as refineGravityAndAccelBias; the velocities are not
// kept.
bool solveJointInertialAlignment(const std::vector<ImuInitInterval>& intervals,
                                 InertialState& state);

} // namespace slam
} // namespace bv
