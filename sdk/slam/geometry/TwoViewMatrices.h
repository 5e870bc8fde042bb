#pragma once

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <array>
#include <vector>

// Stateless matrices between two views of a rigid scene. Conventions: a fundamental matrix F
// satisfies x₂ᵀ·F·x₁ = 0 for homogeneous points x₁ of the first image and x₂ of the second; a
// homography H maps x₁ to x₂ up to scale; an essential matrix is E = [t]ₓ·R for the motion
// x₂ = R·x₁ + t. Poses map camera coordinates to world coordinates, so the motion of camera 1's
// points into camera 2 is inverse(P₂)·P₁. Image points are (x, y) in pixels, or in normalised
// coordinates where the caller normalised them. None of the routines reports failure: degenerate
// input gives whatever the decompositions give, and callers score the result.

namespace bv {

using ImagePoint = Eigen::Vector2d;
constexpr int kEightPointCount = 8;
using EightPoints = std::array<ImagePoint, kEightPointCount>;

// The linear eight-point fundamental matrix of eight correspondences (first[i] ↔ second[i]),
// forced to rank 2 by zeroing its smallest singular value. The points are used as given: callers
// pass normalised points and map the result back as T₂ᵀ·F·T₁. The result is not rescaled (its
// Frobenius norm is at most 1). Fixed-size work only: no allocation. A non-finite coordinate
// gives a matrix of NaNs.
void fundamentalFromEightPoints(const EightPoints& first, const EightPoints& second,
                                Eigen::Matrix3d& fundamental);

// The homography of N ≥ 4 correspondences by the direct linear transform: the null vector of the
// 2N×9 system, unit Frobenius norm, no normalisation of the points. With fewer than four points
// the result is one of many null vectors. Throws std::out_of_range ("invalid vector<T>
// subscript") when the second list is shorter than the first.
void homographyFromCorrespondences(const std::vector<ImagePoint>& first,
                                   const std::vector<ImagePoint>& second,
                                   Eigen::Matrix3d& homography);

// E of the motion inverse(P₂)·P₁ (its rotation replaced by the nearest rotation). Equal poses
// give the zero matrix.
void essentialFromPoses(const Pose3d& first, const Pose3d& second, Eigen::Matrix3d& essential);
// essentialFromPoses(b, a): E of inverse(P_a)·P_b.
void essentialFromPosesSwapped(const Pose3d& a, const Pose3d& b, Eigen::Matrix3d& essential);

// F = K₂⁻ᵀ·E·K₁⁻¹ with E from essentialFromPoses and the pinhole camera matrices of the two
// intrinsics (distortion ignored). Not normalised.
void fundamentalFromPoses(const Pose3d& first, const Pose3d& second,
                          const KV::Intrinsics& firstIntrinsics,
                          const KV::Intrinsics& secondIntrinsics, Eigen::Matrix3d& fundamental);

// E = K₂ᵀ·F·K₁ for images with these intrinsics.
void essentialFromFundamental(const KV::Intrinsics& firstImage, const KV::Intrinsics& secondImage,
                              const Eigen::Matrix3d& fundamental, Eigen::Matrix3d& essential);

// The point H·(x, y, 1) after division by its third component (w = 0 gives infinities).
ImagePoint transferByHomography(const Eigen::Matrix3d& homography, const ImagePoint& point);

// M·(x, y, 1) without division; with M = F it is the epipolar line (a, b, c) of the point in the
// second image.
Eigen::Vector3d applyToHomogeneousPoint(const Eigen::Matrix3d& matrix, const ImagePoint& point);

// The pinhole camera matrix [[fx, 0, cx], [0, fy, cy], [0, 0, 1]] in double.
Eigen::Matrix3d cameraMatrix(const KV::Intrinsics& intrinsics);

} // namespace bv
