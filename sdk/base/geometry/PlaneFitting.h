#pragma once

// Planes through 3-D point sets: the plane record, its text form, and four fits of increasing
// robustness (least squares, weighted, Tukey-reweighted, RANSAC), the rule that turns a plane's
// normal towards the observed points, and two in-plane axes. Fits never fail loudly: with too
// few or degenerate points they return a plane for which isValid() is false.

#include <array>
#include <string>
#include <vector>

// a·x + b·y + c·z + d = 0; (a, b, c) is the normal, not necessarily of unit length. The all-zero
// record means "no plane".
struct PlaneEquation
{
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    double d = 0.0;

    // No coefficient is NaN and the normal is not (nearly) zero.
    bool isValid() const;
    // "[normal=… ] [distToOrigin=…] [abcd=…]" or "[INVALID]".
    std::string toString() const;
};

using PlanePoint = std::array<float, 3>;

PlaneEquation fitPlaneLeastSquares(const std::vector<PlanePoint>& points);
// One weight per point; the mean and scatter are weighted.
PlaneEquation fitPlaneWeighted(const std::vector<PlanePoint>& points,
                               const std::vector<float>& weights);
// Up to ten weighted fits with Tukey's biweight of the residuals, oriented towards
// orientationPoints.
PlaneEquation fitPlaneRobust(const std::vector<PlanePoint>& points,
                             const std::vector<PlanePoint>& orientationPoints);
// Twenty 5-point samples from a fixed-seed generator (same input, same plane), refit on the
// inliers within 5 cm; nine points or fewer are fitted plainly. Oriented towards
// orientationPoints.
PlaneEquation fitPlaneRansac(const std::vector<PlanePoint>& points,
                             const std::vector<PlanePoint>& orientationPoints);
// The plane, negated when fewer points lie on the positive side of its normal (seen from the
// origin) than not; d plays no part.
PlaneEquation orientPlaneTowardPoints(const PlaneEquation& plane,
                                      const std::vector<PlanePoint>& points);

struct PlaneBasis
{
    PlanePoint u;
    PlanePoint v;
};
// Two unit vectors spanning the plane with the given normal, v = n × u.
PlaneBasis planeBasis(const PlanePoint& normal);
