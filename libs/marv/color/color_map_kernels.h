#pragma once

// The small pieces of arithmetic of the colour-map optimisation, host-callable and free of state
// so that tests check them alone: the rigid motion of a twist, the robust residual scale and
// weights, the Jacobian row of one sample, the pose-step acceptance, the face-mode weight and the
// image filters.

#include <marv/color/image_grid.h>

#include <Eigen/Core>

#include <array>
#include <vector>

namespace marv {

// exp of the twist (wx, wy, wz, ux, uy, uz), rotation first: the 4x4 rigid motion whose
// generator has rows (0, -wz, wy, ux), (wz, 0, -wx, uy), (-wy, wx, 0, uz), (0, 0, 0, 0).
// Closed form (Rodrigues for the rotation, the matching left Jacobian for the translation),
// with Taylor terms for small angles.
Eigen::Matrix4d twistExponential(const Eigen::Matrix<double, 6, 1>& twist);

// Median absolute deviation of the residuals at `slots` (times 1.4826) on a subsample of about
// 4000 of them, drawn with a fresh default OpenCV generator so that every call repeats; 0 when
// nothing is taken.
float robustScale(const std::vector<float>& residuals, const std::vector<int>& slots);

// Huber weight of residual r with scale sigma: 1 up to 1.345 sigma, then 1.345 sigma / |r|.
float huberWeight(float residual, float sigma);

// Derivative of a sample's intensity with respect to a twist applied on the left of the pose, for
// the camera-frame point (x, y, z), the image gradient (gx, gy) and the focal lengths.
std::array<float, 6> poseJacobianRow(float x, float y, float z, float gx, float gy, float fx, float fy);

// Whether a pose step may be taken: the normal matrix's determinant is a number of at least 1e-5.
bool poseStepAccepted(double determinant);

// Face mode: the factor of keyframe 0's weight at distance t (pixels, half resolution) from its
// untrusted region: ((t + 1) / 10)^2 * 20 up to 9 pixels, 20 beyond.
float faceModeFactor(float distance);

// 1 4 6 4 1 filter along rows then columns, edges extended by repetition, divided by 256.
void binomialBlur5(const ImageGrid& in, ImageGrid& out);

// Distance in pixels to the nearest pixel of `value` in a byte grid, by two chamfer passes over a
// window x window neighbourhood; pixels no such pixel reaches hold the largest finite float.
void windowedDistanceTransform(ImageGrid& out, const ImageGrid& in, unsigned char value, int window);

// The trusted-depth mask of a depth map: 255 where the depth is at least 1e-5 (or NaN), cleared on
// both sides of every jump above 4 % of the first pixel's depth, then eroded `erosionPasses`
// times (4-neighbourhood; the outermost rows and columns are cleared by each pass).
void trustedDepthMask(const ImageGrid& depth, int erosionPasses, ImageGrid& mask);

// Soft visibility of a point at (u, v) (pixels of the depth map) and depth z, given the blurred
// mask: 0 outside the map or when z differs from the rendered depth by more than 1 cm, else the
// mask's bilinear value over 255.
float visibilityWeight(const ImageGrid& depth, const ImageGrid& blurredMask, float u, float v, float z);

} // namespace marv
