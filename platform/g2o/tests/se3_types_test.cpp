// The pose vertex and the relative-pose edge: update rule, estimate data, error convention, and
// the solver costs (closed-form manifold and automatic derivatives against central differences).
#include "g2o/CeresBlocks.h"
#include "g2o/EdgeSE3.h"
#include "g2o/VertexSE3.h"

#include <ceres/cost_function.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>

namespace {

// The axis may have any non-zero length, as AngleAxisd needs a unit one and it is normalised here.
Eigen::Isometry3d pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    p.translation() = t;
    return p;
}

TEST(VertexSe3, UpdateComposesOnTheRight)
{
    g2o::VertexSE3 v;
    const Eigen::Isometry3d start = pose(0.7, {1, 2, 3}, {0.5, -1, 2});
    v.setEstimate(start);
    const double update[6] = {0.1, 0.2, -0.3, 0.05, -0.02, 0.01};
    v.oplus(update);
    // The expected increment is built by hand from the update rule: w = √(1 − 0.003) = √0.997,
    // passed first as Eigen wants it.
    const Eigen::Quaterniond dq(std::sqrt(1 - 0.05 * 0.05 - 0.02 * 0.02 - 0.01 * 0.01), 0.05,
                                -0.02, 0.01);
    Eigen::Isometry3d increment = Eigen::Isometry3d::Identity();
    increment.linear() = dq.toRotationMatrix();
    increment.translation() = Eigen::Vector3d(0.1, 0.2, -0.3);
    EXPECT_TRUE(v.estimate().isApprox(start * increment, 1e-12));

    // The closed-form plus on estimate data agrees with oplus.
    g2o::VertexSE3 w;
    // A second vertex is needed because v has already moved.
    w.setEstimate(start);
    double x[7], out[7], viaOplus[7];
    w.getEstimateData(x);
    w.plusOnData(x, update, out);
    v.getEstimateData(viaOplus);
    // plusOnData multiplies quaternions directly while oplus goes through a rotation matrix and
    // back, so the two may end with opposite signs for the same rotation. The sign of w decides
    // whether to flip, and only entries 3 to 6 are flipped.
    const double sign = out[6] * viaOplus[6] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(out[i], (i < 3 ? 1.0 : sign) * viaOplus[i], 1e-12) << i;
    // ... and leaves the vertex alone.
    EXPECT_TRUE(w.estimate().isApprox(start, 1e-15));
}

TEST(VertexSe3, ClosedFormPlusJacobianMatchesCentralDifferences)
{
    g2o::VertexSE3 v;
    v.setEstimate(pose(-1.2, {0.3, -1, 0.2}, {1, 2, 3}));
    double x[7];
    v.getEstimateData(x);
    double analytic[42], numeric[42];
    v.plusJacobianOnData(x, analytic);
    // The qualified call bypasses the override and runs the base class's numeric version on the
    // same vertex. Both fill 7 rows by 6 columns; the looser tolerance allows for the error of
    // finite differences.
    v.g2o::OptimizableVertex::plusJacobianOnData(x, numeric);
    for (int i = 0; i < 42; ++i)
        EXPECT_NEAR(analytic[i], numeric[i], 1e-6) << i;
}

TEST(VertexSe3, LongUpdateVectorPartIsAHalfTurn)
{
    // The squared length 9 exceeds 1, so the vector is divided by 3 to (0, 1, 0) and w becomes 0,
    // the cosine of half of 180 degrees.
    const double v[3] = {0, 3, 0};
    const Eigen::Quaterniond q = g2o::VertexSE3::incrementQuaternion(v);
    EXPECT_DOUBLE_EQ(q.w(), 0.0);
    EXPECT_DOUBLE_EQ(q.y(), 1.0);
}

// The backup stack of estimates: pop restores the last pushed one, discardTop drops it keeping
// the current estimate, and neither does anything on an empty stack.
TEST(VertexSe3, BackupStackPushPopAndDiscard)
{
    g2o::VertexSE3 v;
    const Eigen::Isometry3d a = pose(0.3, {0, 0, 1}, {1, 0, 0});
    const Eigen::Isometry3d b = pose(-0.4, {1, 0, 0}, {0, 2, 0});
    const Eigen::Isometry3d c = pose(0.9, {0, 1, 0}, {0, 0, 3});
    v.setEstimate(a);
    v.push();
    v.setEstimate(b);
    v.push();
    // Now the stack holds a and b, with b on top, and c is current but was never pushed.
    v.setEstimate(c);
    EXPECT_EQ(v.stackSize(), 2);
    v.discardTop(); // b's backup goes, c stays
    EXPECT_EQ(v.stackSize(), 1);
    EXPECT_TRUE(v.estimate().isApprox(c));
    // With b's backup gone, this pop goes straight back to a.
    v.pop();
    EXPECT_EQ(v.stackSize(), 0);
    EXPECT_TRUE(v.estimate().isApprox(a));
    // Both calls meet an empty stack and must leave the estimate at a.
    v.discardTop();
    v.pop();
    EXPECT_EQ(v.stackSize(), 0);
    EXPECT_TRUE(v.estimate().isApprox(a));
}

TEST(EdgeSe3, ErrorIsTranslationAndPositiveVectorPart)
{
    auto a = std::make_unique<g2o::VertexSE3>();
    auto b = std::make_unique<g2o::VertexSE3>();
    const Eigen::Isometry3d pa = pose(0.4, {0, 0, 1}, {1, 0, 0});
    const Eigen::Isometry3d z = pose(0.3, {1, 0, 0}, {0, 1, 0});
    a->setEstimate(pa);
    // With B = A · Z the product Z⁻¹ · A⁻¹ · B is the identity, so the error is zero.
    b->setEstimate(pa * z);
    g2o::EdgeSE3 edge;
    edge.setVertex(0, a.get());
    edge.setVertex(1, b.get());
    edge.setMeasurement(z);
    edge.computeError();
    EXPECT_LT(edge.error().norm(), 1e-12);

    // A residual motion of 0.1 m along x and 0.2 rad about y beyond the measurement.
    const Eigen::Isometry3d extra = pose(0.2, {0, 1, 0}, {0.1, 0, 0});
    // Appending the motion on the right makes Z⁻¹ · A⁻¹ · B equal to exactly this motion. The
    // translation error is then (0.1, 0, 0), and the turn about y appears at index 4 as the sine
    // of half its angle, sin(0.1).
    b->setEstimate(pa * z * extra);
    edge.computeError();
    EXPECT_NEAR(edge.error()[0], 0.1, 1e-12);
    EXPECT_NEAR(edge.error()[4], std::sin(0.1), 1e-12);
    // The information is still the identity here, so chi2 is the plain sum of squares, about 0.01
    // + 0.00997.
    EXPECT_NEAR(edge.chi2(), 0.01 + std::sin(0.1) * std::sin(0.1), 1e-12);

    // Taking the measurement from the current poses has to bring the error back to zero.
    edge.setMeasurementFromState();
    edge.computeError();
    EXPECT_LT(edge.error().norm(), 1e-12);
}

TEST(EdgeSe3, AutomaticDerivativesMatchCentralDifferencesThroughOplus)
{
    g2o::VertexSE3 a, b;
    a.setEstimate(pose(0.4, {0, 1, 1}, {1, 0, -2}));
    b.setEstimate(pose(-0.9, {1, 0.5, 0}, {0, 3, 1}));
    g2o::EdgeSE3 edge;
    edge.setVertex(0, &a);
    edge.setVertex(1, &b);
    edge.setMeasurement(pose(0.2, {1, 1, 1}, {0.5, 0.5, 0}));
    // The off-diagonal entry makes the weight mix the first two error components, so a square root
    // that merely scaled each component would not pass. The matrix stays positive definite, with 3
    // and 5 as the eigenvalues of the coupled pair.
    g2o::EdgeSE3::InformationType information = g2o::EdgeSE3::InformationType::Identity() * 4.0;
    information(0, 1) = information(1, 0) = 1.0;
    edge.setInformation(information);

    double xa[7], xb[7];
    a.getEstimateData(xa);
    b.getEstimateData(xb);
    const double* parameters[2] = {xa, xb};
    // The caller owns the returned cost, hence the unique_ptr; inside an optimiser the Ceres
    // problem would take it.
    std::unique_ptr<ceres::CostFunction> analytic(edge.createAnalyticCost());
    g2o::detail::NumericEdgeCost numeric(&edge);
    // Each Jacobian has 6 residual rows by 7 estimate values, stored row by row.
    double ra[6], rn[6], ja0[42], ja1[42], jn0[42], jn1[42];
    double* jacobiansA[2] = {ja0, ja1};
    double* jacobiansN[2] = {jn0, jn1};
    ASSERT_TRUE(analytic->Evaluate(parameters, ra, jacobiansA));
    ASSERT_TRUE(numeric.Evaluate(parameters, rn, jacobiansN));
    edge.computeError();
    // The residual is √information · error, so its squared length is chi2 itself, without the
    // factor one half of a Ceres cost.
    EXPECT_NEAR(ra[0] * ra[0] + ra[1] * ra[1] + ra[2] * ra[2] + ra[3] * ra[3] + ra[4] * ra[4] +
                    ra[5] * ra[5],
                edge.chi2(), 1e-12);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(ra[i], rn[i], 1e-12);
    // The same pose with its quaternion negated gives the same residual (the error's vector part
    // is taken with w >= 0).
    double xbNegated[7];
    for (int i = 0; i < 7; ++i)
        xbNegated[i] = i < 3 ? xb[i] : -xb[i];
    const double* negated[2] = {xa, xbNegated};
    double rNegated[6];
    // Passing null for the Jacobians asks for the residual only.
    ASSERT_TRUE(analytic->Evaluate(negated, rNegated, nullptr));
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(rNegated[i], ra[i], 1e-12);
    // The two derivatives by estimate data may differ along the quaternion's length; along the
    // manifold (times the plus Jacobian) they agree.
    double pa[42], pb[42];
    // Multiplying a 6 by 7 Jacobian by the 7 by 6 plus Jacobian gives the 6 by 6 derivative by the
    // update, which is what the solver steps along. Both sides use the same plus Jacobian, so a
    // difference can come only from the cost derivatives.
    a.plusJacobianOnData(xa, pa);
    b.plusJacobianOnData(xb, pb);
    using M76 = Eigen::Matrix<double, 7, 6, Eigen::RowMajor>;
    using M67 = Eigen::Matrix<double, 6, 7, Eigen::RowMajor>;
    const Eigen::Matrix<double, 6, 6> da = Eigen::Map<M67>(ja0) * Eigen::Map<M76>(pa);
    const Eigen::Matrix<double, 6, 6> dn = Eigen::Map<M67>(jn0) * Eigen::Map<M76>(pa);
    const Eigen::Matrix<double, 6, 6> db = Eigen::Map<M67>(ja1) * Eigen::Map<M76>(pb);
    const Eigen::Matrix<double, 6, 6> dnb = Eigen::Map<M67>(jn1) * Eigen::Map<M76>(pb);
    EXPECT_LT((da - dn).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_LT((db - dnb).cwiseAbs().maxCoeff(), 1e-5);
    // Guards against the comparison passing merely because both derivatives are zero.
    EXPECT_GT(da.cwiseAbs().maxCoeff(), 0.1);
}

TEST(EdgeSe3, WriteThenReadRestoresMeasurementAndInformation)
{
    g2o::EdgeSE3 edge;
    edge.setMeasurement(pose(0.3, {0, 0, 1}, {1, 2, 3}));
    g2o::EdgeSE3::InformationType information = g2o::EdgeSE3::InformationType::Identity() * 2.0;
    // This entry couples a translation with a rotation component, so the off-diagonal part has to
    // survive the trip as well.
    information(2, 4) = information(4, 2) = 0.5;
    edge.setInformation(information);
    std::stringstream stream;
    // Seventeen significant digits restore a double exactly, which is why the information is
    // compared for equality below. The measurement passes through a quaternion and gets a small
    // tolerance.
    stream.precision(17);
    ASSERT_TRUE(edge.write(stream));
    g2o::EdgeSE3 copy;
    ASSERT_TRUE(copy.read(stream));
    EXPECT_TRUE(copy.measurement().isApprox(edge.measurement(), 1e-14));
    EXPECT_EQ(copy.information(), information);

    // The text holds a full seven-value pose but just two values after it, too few for the
    // information matrix. The read must fail and leave that matrix at its identity default.
    std::stringstream truncated("1 2 3 0 0 0 1 5 0");
    g2o::EdgeSE3 partial;
    EXPECT_FALSE(partial.read(truncated));
    EXPECT_EQ(partial.information(), g2o::EdgeSE3::InformationType::Identity());
}

} // namespace
