#pragma once

// The published trajectory figures of the TUM RGB-D benchmark, as evo computes them, written
// apart from the library's own evaluator so that each checks the other:
//   ATE: the RMS of the translation differences of associated poses after the closed-form rigid
//        alignment of the estimated positions onto the reference ones (Horn's unit quaternions);
//   RPE: the RMS of the translation of E_i = (Q_i⁻¹ Q_{i+Δ})⁻¹ (P_i⁻¹ P_{i+Δ}) over the pairs Δ
//        apart, Q the reference and P the estimated camera-to-world poses.
// Poses are camera-to-world, metres; times are seconds.

#include <Eigen/Geometry>

#include <string>
#include <vector>

namespace clienttest {

struct StampedPose {
    double time;
    Eigen::Isometry3d pose;
};

// Reads a trajectory file of lines "time tx ty tz qx qy qz qw"; empty when the file cannot be read.
std::vector<StampedPose> readTumTrajectory(const std::string& path);

// Writes the ground truth as the engine's evaluator reads it: seconds, then the 4x4
// camera-to-world matrix row by row.
void writeTruthCsv(const std::vector<StampedPose>& truth, const std::string& path);

// Poses of both trajectories at the same times (within maxDifference seconds), in time order.
struct AssociatedPoses {
    std::vector<double> times;
    std::vector<Eigen::Isometry3d> estimated, reference;
};
AssociatedPoses associate(const std::vector<StampedPose>& estimated, const std::vector<StampedPose>& reference,
                          double maxDifference);

// Each estimated pose at time τ with the reference pose at τ - clockOffset, interpolated between
// the two reference poses around it (translation linearly, rotation by slerp) when they are at
// most maxGap seconds apart; the pairs keep the estimated times.
AssociatedPoses associateInterpolated(const std::vector<StampedPose>& estimated,
                                      const std::vector<StampedPose>& reference, double clockOffset,
                                      double maxGap);

// The rigid transform that best maps the points `from` onto the points `to` (least squares).
Eigen::Isometry3d hornAlignment(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to);

// ATE in metres; NaN for fewer than three poses.
double absoluteTrajectoryError(const AssociatedPoses& poses);
// RPE in metres over pairs `step` poses apart; NaN without such a pair.
double relativePoseError(const AssociatedPoses& poses, size_t step);
// RPE in metres over pairs `seconds` apart: each pose with the first pose at least that much
// later, when it is no more than `tolerance` seconds later still; NaN without such a pair.
double relativePoseErrorOverTime(const AssociatedPoses& poses, double seconds, double tolerance);

} // namespace clienttest
