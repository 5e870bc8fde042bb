/*
 * Reads and writes trajectories, pairs estimated poses with reference poses, and computes error
 * figures from the pairs. Either associate or associateInterpolated builds the AssociatedPoses,
 * whose three vectors run in parallel, and the error functions index them together. The absolute
 * error first brings the estimated positions onto the reference with hornAlignment; the relative
 * errors compare motions between two poses and need no alignment. NaN stands for a figure that the
 * pairs cannot give.
 */
#include "ReferenceTrajectoryMetrics.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

namespace clienttest {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The translation of (Q_i⁻¹ Q_j)⁻¹ (P_i⁻¹ P_j), squared.
double squaredRelativeError(const AssociatedPoses& poses, size_t i, size_t j)
{
    // Moving a whole trajectory by a fixed transform T cancels here, since (T A)⁻¹ (T B) = A⁻¹ B,
    // so the two trajectories may use different world frames.
    const Eigen::Isometry3d reference = poses.reference[i].inverse() * poses.reference[j];
    const Eigen::Isometry3d estimated = poses.estimated[i].inverse() * poses.estimated[j];
    return (reference.inverse() * estimated).translation().squaredNorm();
}

} // namespace

void writeTruthCsv(const std::vector<StampedPose>& truth, const std::string& path)
{
    std::ofstream csv(path);
    for (const StampedPose& pose : truth) {
        const Eigen::Matrix4d m = pose.pose.matrix();
        char field[64];
        std::snprintf(field, sizeof(field), "%.6f", pose.time);
        csv << field;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // Indexed by row and column because Eigen stores the matrix by columns; with the
                // time this makes 17 fields a line.
                std::snprintf(field, sizeof(field), ",%.9g", m(r, c));
                csv << field;
            }
        csv << '\n';
    }
}

std::vector<StampedPose> readTumTrajectory(const std::string& path)
{
    std::vector<StampedPose> poses;
    std::ifstream in(path);
    double t, x, y, z, qx, qy, qz, qw;
    // Ends at the first token that is not a number or at an incomplete last line; the poses read
    // until then are kept.
    while (in >> t >> x >> y >> z >> qx >> qy >> qz >> qw) {
        StampedPose stamped{t, Eigen::Isometry3d::Identity()};
        stamped.pose.linear() = Eigen::Quaterniond(qw, qx, qy, qz).normalized().toRotationMatrix();
        stamped.pose.translation() = Eigen::Vector3d(x, y, z);
        poses.push_back(stamped);
    }
    return poses;
}

AssociatedPoses associate(const std::vector<StampedPose>& estimated, const std::vector<StampedPose>& reference,
                          double maxDifference)
{
    // Sorted for the binary search below. The estimated poses are not sorted: the pairs keep their
    // order, and one reference pose may serve several of them.
    std::vector<StampedPose> sorted = reference;
    std::sort(sorted.begin(), sorted.end(), [](const StampedPose& a, const StampedPose& b) { return a.time < b.time; });
    AssociatedPoses out;
    for (const StampedPose& e : estimated) {
        const auto later = std::lower_bound(sorted.begin(), sorted.end(), e.time,
                                            [](const StampedPose& r, double t) { return r.time < t; });
        const StampedPose* nearest = nullptr;
        if (later != sorted.end())
            nearest = &*later;
        // The nearest pose is either the first one not earlier than e or the one just before it.
        // For e at 1.01 and references at 1.00 and 1.03, the differences are 0.01 and 0.02, so the
        // earlier is taken; a tie goes to the later.
        if (later != sorted.begin() && (!nearest || e.time - (later - 1)->time < nearest->time - e.time))
            nearest = &*(later - 1);
        // nearest is null only when there are no reference poses.
        if (!nearest || std::abs(nearest->time - e.time) > maxDifference)
            continue;
        out.times.push_back(e.time);
        out.estimated.push_back(e.pose);
        out.reference.push_back(nearest->pose);
    }
    return out;
}

AssociatedPoses associateInterpolated(const std::vector<StampedPose>& estimated,
                                      const std::vector<StampedPose>& reference, double clockOffset,
                                      double maxGap)
{
    std::vector<StampedPose> sorted = reference;
    std::sort(sorted.begin(), sorted.end(), [](const StampedPose& a, const StampedPose& b) { return a.time < b.time; });
    AssociatedPoses out;
    for (const StampedPose& e : estimated) {
        const double t = e.time - clockOffset;
        const auto after = std::lower_bound(sorted.begin(), sorted.end(), t,
                                            [](const StampedPose& r, double time) { return r.time < time; });
        // Nothing is extrapolated: a pose needs one reference strictly before t and one at or
        // after it, so a t equal to the first reference time is dropped as well.
        if (after == sorted.end() || after == sorted.begin() || after->time - (after - 1)->time > maxGap)
            continue;
        const StampedPose& a = *(after - 1);
        const StampedPose& b = *after;
        // The search gives a.time < t <= b.time, so the divisor is positive and f lies above 0 and
        // up to 1. With e.time 2.6, clockOffset 0.5 and references at 2.0 and 2.5, t is 2.1 and f
        // is 0.2.
        const double f = (t - a.time) / (b.time - a.time);
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        pose.linear() =
            Eigen::Quaterniond(a.pose.linear()).slerp(f, Eigen::Quaterniond(b.pose.linear())).toRotationMatrix();
        pose.translation() = (1 - f) * a.pose.translation() + f * b.pose.translation();
        out.times.push_back(e.time);
        out.estimated.push_back(e.pose);
        out.reference.push_back(pose);
    }
    return out;
}

// Point i of one list corresponds to point i of the other, so both must have the same length, and
// they must not be empty because the centres divide by the count.
Eigen::Isometry3d hornAlignment(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to)
{
    Eigen::Vector3d fromCentre = Eigen::Vector3d::Zero(), toCentre = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < from.size(); ++i) {
        fromCentre += from[i];
        toCentre += to[i];
    }
    fromCentre /= double(from.size());
    toCentre /= double(to.size());
    // S = Σ (from_i - from̄)(to_i - tō)ᵀ; the rotation's unit quaternion is the eigenvector of
    // the largest eigenvalue of Horn's symmetric 4 × 4 matrix N built from S.
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < from.size(); ++i)
        s += (from[i] - fromCentre) * (to[i] - toCentre).transpose();
    Eigen::Matrix4d n;
    n << s(0, 0) + s(1, 1) + s(2, 2), s(1, 2) - s(2, 1), s(2, 0) - s(0, 2), s(0, 1) - s(1, 0),
        s(1, 2) - s(2, 1), s(0, 0) - s(1, 1) - s(2, 2), s(0, 1) + s(1, 0), s(2, 0) + s(0, 2),
        s(2, 0) - s(0, 2), s(0, 1) + s(1, 0), -s(0, 0) + s(1, 1) - s(2, 2), s(1, 2) + s(2, 1),
        s(0, 1) - s(1, 0), s(2, 0) + s(0, 2), s(1, 2) + s(2, 1), -s(0, 0) - s(1, 1) + s(2, 2);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(n);
    // The vector is in the order w, x, y, z. Its sign is arbitrary, which does no harm: q and -q
    // are the same rotation.
    const Eigen::Vector4d q = solver.eigenvectors().col(3); // eigenvalues ascend
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    alignment.linear() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
    // The rotation turns about the origin, so the translation is what remains to carry the rotated
    // centre of from onto the centre of to. No scale is estimated.
    alignment.translation() = toCentre - alignment.linear() * fromCentre;
    return alignment;
}

double absoluteTrajectoryError(const AssociatedPoses& poses)
{
    const size_t count = poses.estimated.size();
    // Two points would leave the turn about the line through them undetermined.
    if (count < 3)
        return kNan;
    std::vector<Eigen::Vector3d> estimated, reference;
    for (size_t i = 0; i < count; ++i) {
        estimated.push_back(poses.estimated[i].translation());
        reference.push_back(poses.reference[i].translation());
    }
    const Eigen::Isometry3d alignment = hornAlignment(estimated, reference);
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += (alignment * estimated[i] - reference[i]).squaredNorm();
    return std::sqrt(sum / double(count));
}

double relativePoseError(const AssociatedPoses& poses, size_t step)
{
    // Checked before the unsigned subtraction below, which would wrap around for fewer poses than
    // step. Ten poses with a step of 3 give 7 overlapping pairs.
    if (step == 0 || poses.estimated.size() <= step)
        return kNan;
    double sum = 0;
    const size_t pairs = poses.estimated.size() - step;
    for (size_t i = 0; i < pairs; ++i)
        sum += squaredRelativeError(poses, i, i + step);
    return std::sqrt(sum / double(pairs));
}

// Needs times in ascending order. With times 0, 0.5, 1.05 and 2.4, seconds 1 and tolerance 0.1,
// only 0 and 1.05 make a pair: from 0.5 and from 1.05 the first pose late enough is 2.4, which is
// 1.9 and 1.35 away.
double relativePoseErrorOverTime(const AssociatedPoses& poses, double seconds, double tolerance)
{
    double sum = 0;
    size_t pairs = 0;
    // j carries over from one i to the next, since a later start cannot have an earlier partner;
    // the whole scan is thus linear.
    for (size_t i = 0, j = 0; i < poses.times.size(); ++i) {
        // Keeps a pose from being paired with itself, even when seconds is 0.
        j = std::max(j, i + 1);
        while (j < poses.times.size() && poses.times[j] - poses.times[i] < seconds)
            ++j;
        // No pose is late enough for this i, so none is for the later ones either.
        if (j == poses.times.size())
            break;
        // Only this start is given up; a gap in the poses does not end the scan.
        if (poses.times[j] - poses.times[i] > seconds + tolerance)
            continue;
        sum += squaredRelativeError(poses, i, j);
        ++pairs;
    }
    return pairs ? std::sqrt(sum / double(pairs)) : kNan;
}

} // namespace clienttest
