#pragma once

// Stateless two-view triangulation: one 3-D point from two camera poses and two observations,
// with the acceptance tests every point-creating path of the sparse SLAM applies to a new point
// (enough parallax, in front of both cameras, small reprojection error). Used by new-point
// triangulation between keyframes, the front end's stereo depths and map initialisation.
// Doubles throughout; nothing allocates and nothing throws: a degenerate input shows in the
// boolean result.
//
// Conventions: a pose is a Pose3d (rotation column by column, then translation). World from
// camera: the translation is the camera centre. Camera from world: [R | t] maps a world point
// into the camera. A normalised observation (x, y) lies on the camera's plane z = 1; its ray in
// camera coordinates is (x, y, 1). Thresholds on normalised observations are distances in
// normalised units (pixels divided by the focal length).

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <array>

namespace bv {

using TwoViewObservation = std::array<double, 2>; // normalised (x, y), or pixels where stated
using TwoViewPoint = std::array<double, 3>;       // metres
using EssentialMatrix = std::array<double, 9>;    // 3x3, column by column

// The smallest fourth homogeneous component the linear triangulation accepts.
constexpr double kMinHomogeneousScale = 2.220446049250313e-15;

// Cosine of the angle between R1·(x1, y1, 1) and R2·(x2, y2, 1); only the rotation blocks of the
// two poses are read.
double parallaxCosine(const Pose3d& rotation1, const Pose3d& rotation2, const TwoViewObservation& n1,
                      const TwoViewObservation& n2);

// Distance, in normalised units, between the observation and the projection of X through the
// camera-from-world pose (no depth test: a point behind the camera projects mirrored).
double reprojectionDistance(const Pose3d& cameraFromWorld, const TwoViewPoint& X,
                            const TwoViewObservation& n);

// A 3x4 projection matrix: K · [R | t] maps a world point to homogeneous pixels, [R | t] alone to
// homogeneous normalised observations.
using ProjectionMatrix = Eigen::Matrix<double, 3, 4>;

// K · [R | t] with K the camera's 4x4 camera matrix (Intrinsics::toCameraMatrix4f, in double) and
// [R | t] the camera-from-world pose.
ProjectionMatrix projectionMatrix(const KV::Intrinsics& intrinsics, const Pose3d& cameraFromWorld);

// Direct linear transform with two projection matrices and the observations in their image
// coordinates (pixels for K · [R | t]): the right singular vector of the smallest singular value
// of the 4x4 system. False, `out` untouched, when its fourth component is below
// kMinHomogeneousScale in magnitude (a point at or near infinity).
bool triangulateLinear(const ProjectionMatrix& projection1, const ProjectionMatrix& projection2,
                       const TwoViewObservation& x1, const TwoViewObservation& x2,
                       TwoViewPoint& out);
// The same with the two camera-from-world matrices [R | t] and normalised observations.
bool triangulateLinear(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                       const TwoViewObservation& n1, const TwoViewObservation& n2,
                       TwoViewPoint& out);

// triangulateLinear with the acceptance tests (poses camera from world): rejected when the world
// rays' parallax cosine is at least cosMax, when the point is not strictly in front of both
// cameras, or when its reprojection distance exceeds threshold1 in camera 1 or threshold2 in
// camera 2 (a distance equal to the threshold passes). `out` may be written on rejection.
bool triangulateTwoViewsDlt(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                            const TwoViewObservation& n1, const TwoViewObservation& n2,
                            double cosMax, double threshold1, double threshold2,
                            TwoViewPoint& out);

// triangulateTwoViewsDlt from pixels: each pixel coordinate is rounded to single precision first,
// then normalised with the pinhole values of its camera (no distortion); the pixel threshold
// becomes threshold / fx of each camera (fx alone, also for y).
bool triangulatePixelPair(const KV::Intrinsics& intrinsics1, const Pose3d& cameraFromWorld1,
                          const TwoViewObservation& pixel1, const KV::Intrinsics& intrinsics2,
                          const Pose3d& cameraFromWorld2, const TwoViewObservation& pixel2,
                          double cosMax, double pixelThreshold, TwoViewPoint& out);

// The same tests from world-from-camera poses: parallax of R1·n1 and R2·n2, then the midpoint of
// the two rays (midpoint set) or the least-squares intersection of the unit rays, then depth and
// reprojection through the inverted poses.
bool triangulateTwoViews(const Pose3d& worldFromCamera1, const Pose3d& worldFromCamera2,
                         const TwoViewObservation& n1, const TwoViewObservation& n2, double cosMax,
                         double threshold1, double threshold2, TwoViewPoint& out, bool midpoint);

// midpointOfRays of the rays c1 + s·R1·(x1, y1, 1) and c2 + s·R2·(x2, y2, 1) (directions not
// normalised; only the rotation blocks of the two world-from-camera poses are read).
bool triangulateMidpoint(const Pose3d& rotation1, const Pose3d& rotation2, const TwoViewPoint& c1,
                         const TwoViewPoint& c2, const TwoViewObservation& n1,
                         const TwoViewObservation& n2, TwoViewPoint& out);

// The midpoint of the shortest segment between the rays c1 + s1·d1 and c2 + s2·d2. True when both
// ray parameters are positive and the point is a number; `out` is written either way (parallel
// rays divide by zero and give a NaN or infinite point).
bool midpointOfRays(const TwoViewPoint& c1, const TwoViewPoint& c2, const TwoViewPoint& d1,
                    const TwoViewPoint& d2, TwoViewPoint& out);

// The point minimising the summed squared distances to the two rays (unit directions):
// (M1 + M2)·X = M1·c1 + M2·c2 with Mi = I − di·diᵀ. True when X is a number; `out` written
// either way.
bool intersectRaysLeastSquares(const TwoViewPoint& c1, const TwoViewPoint& c2,
                               const TwoViewPoint& d1, const TwoViewPoint& d2, TwoViewPoint& out);

// One iteration of Lindstrom's optimal correction of two observations towards the epipolar
// constraint x1ᵀ·E·x2 = 0. Observations that satisfy it are returned unchanged; a negative
// discriminant gives NaN corrections.
void correctObservationsOptimal(const EssentialMatrix& E, const TwoViewObservation& x1,
                                const TwoViewObservation& x2, TwoViewObservation& corrected1,
                                TwoViewObservation& corrected2);

// correctObservationsOptimal, then triangulateMidpoint with the corrected observations.
bool triangulateOptimal(const EssentialMatrix& E, const Pose3d& rotation1, const Pose3d& rotation2,
                        const TwoViewPoint& c1, const TwoViewPoint& c2,
                        const TwoViewObservation& x1, const TwoViewObservation& x2,
                        TwoViewPoint& out);

// Squared pixel distance between the pixel observation and the projection of X through the
// camera-from-world pose and the intrinsics (lens distortion applied when `distort`).
double squaredPixelError(const Pose3d& cameraFromWorld, const KV::Intrinsics& intrinsics,
                         const TwoViewPoint& X, const TwoViewObservation& pixel, bool distort);
// The same for a point already in camera coordinates.
double squaredPixelErrorInCamera(const KV::Intrinsics& intrinsics, const TwoViewPoint& cameraPoint,
                                 const TwoViewObservation& pixel, bool distort);
// The sum of the two views' squared pixel errors.
double squaredPixelErrorTwoViews(const Pose3d& cameraFromWorld1, const Pose3d& cameraFromWorld2,
                                 const KV::Intrinsics& intrinsics1,
                                 const KV::Intrinsics& intrinsics2, const TwoViewPoint& X,
                                 const TwoViewObservation& pixel1,
                                 const TwoViewObservation& pixel2, bool distort);

} // namespace bv
