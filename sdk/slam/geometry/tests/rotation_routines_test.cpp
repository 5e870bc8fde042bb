/*
 * Checks the quaternion exponential, the renormalising quaternion product and the pose product
 * against hand-worked values, Eigen's own rotations and central differences. Random inputs go
 * through the double form first, and its result is compared with Eigen. The same inputs then go
 * through the Jet form, whose derivative parts must match differences of the double form.
 * Generators have fixed seeds, so a failing case number can be reproduced.
 */
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/Se3Pose.h"

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using RoutineJet = ceres::Jet<double, 4>;
using RoutineVector = Eigen::Vector3d;

constexpr double kRoutinePi = 3.14159265358979323846;
constexpr int kRoutineCases = 1000;
constexpr double kAgreement = 1e-12;
constexpr double kRoutineDerivativeAgreement = 1e-8;
// A central difference with this step errs by about 1e-12 from truncation and about 1e-10 from
// rounding, for values near 1. Both stay below the 1e-8 allowed for derivatives; a much smaller
// step would let the rounding part grow past it.
constexpr double kRoutineStep = 1e-6;
// Lengthens a unit quaternion so that products with it are renormalised.
constexpr double kLonger = 1.01;

Eigen::Quaterniond routineExpMap(const RoutineVector& v)
{
    Eigen::Quaterniond q;
    bv::quaternionExpMap(q, v);
    return q;
}

// Reference rotation built by Eigen alone, independent of the routine under test. The zero vector
// has no axis and would divide 0 by 0, so it returns early.
Eigen::Quaterniond angleAxis(const RoutineVector& v)
{
    const double angle = v.norm();
    if (angle == 0.0)
        return Eigen::Quaterniond::Identity();
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, v / angle));
}

// A Jet vector whose derivative parts are the first three unit directions.
Eigen::Matrix<RoutineJet, 3, 1> seeded(const RoutineVector& v)
{
    // Only components 0 to 2 are seeded. The fourth derivative component of each Jet stays zero,
    // and a test below that loops to d < 4 expects it to come out as zero too.
    Eigen::Matrix<RoutineJet, 3, 1> out;
    for (int i = 0; i < 3; ++i)
        out[i] = RoutineJet(v[i], i);
    return out;
}

TEST(QuaternionExpMap, ZeroVectorIsExactlyTheIdentityWithHalfDerivatives)
{
    const Eigen::Quaterniond q = routineExpMap(RoutineVector::Zero());
    EXPECT_EQ(q.x(), 0.0);
    EXPECT_EQ(q.y(), 0.0);
    EXPECT_EQ(q.z(), 0.0);
    EXPECT_EQ(q.w(), 1.0);

    // Near zero the vector part is v/2 and w is 1 - |v|²/8, so the derivatives are one half on the
    // diagonal and zero for w. Differentiating the norm at zero would give 0/0, which the exact
    // comparisons would catch.
    Eigen::Quaternion<RoutineJet> jq;
    bv::quaternionExpMap(jq, seeded(RoutineVector::Zero()));
    const RoutineJet* parts[3] = {&jq.x(), &jq.y(), &jq.z()};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(parts[row]->a, 0.0);
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(parts[row]->v[d], row == d ? 0.5 : 0.0) << "row " << row << " d " << d;
    }
    EXPECT_EQ(jq.w().a, 1.0);
    for (int d = 0; d < 4; ++d)
        EXPECT_EQ(jq.w().v[d], 0.0);
}

TEST(QuaternionExpMap, HalfTurnAboutZ)
{
    const Eigen::Quaterniond q = routineExpMap(RoutineVector(0.0, 0.0, kRoutinePi));
    EXPECT_NEAR(q.x(), 0.0, 1e-15);
    EXPECT_NEAR(q.y(), 0.0, 1e-15);
    EXPECT_NEAR(q.z(), 1.0, 1e-15);
    EXPECT_NEAR(q.w(), 0.0, 1e-15);
}

TEST(QuaternionExpMap, SeriesBranchMatchesTheTrigonometricFormula)
{
    for (double angle : {0.0, 1e-14, 5e-11, 9.99e-11}) {
        // The axis has length 1 (0.2304 + 0.36 + 0.4096), so angle is exactly the rotation angle
        // up to rounding. At these sizes cos(angle/2) differs from 1 by about 1e-21 at most, less
        // than a double can show, hence the exact check on w.
        const RoutineVector v = RoutineVector(0.48, -0.6, 0.64) * angle;
        const Eigen::Quaterniond q = routineExpMap(v);
        EXPECT_EQ(q.w(), 1.0);
        if (angle > 0.0) {
            const double k = std::sin(angle / 2) / angle;
            // For the two larger angles the coefficients are near 1e-11, where neighbouring
            // doubles lie about 3e-27 apart, so this tolerance demands equality.
            EXPECT_NEAR(q.x(), k * v.x(), 1e-30);
            EXPECT_NEAR(q.z(), k * v.z(), 1e-30);
        }
    }
}

TEST(QuaternionExpMap, AgreesWithEigenAngleAxisAndCentralDifferences)
{
    std::mt19937 random(121);
    // Components up to 2 allow angles up to about 3.46, past a half turn, where w goes negative.
    // Both sides use the half angle directly, so the signs agree and the coefficients can be
    // compared without choosing between q and -q.
    std::uniform_real_distribution<double> component(-2.0, 2.0);
    for (int n = 0; n < kRoutineCases; ++n) {
        const RoutineVector v(component(random), component(random), component(random));
        const Eigen::Quaterniond q = routineExpMap(v);
        Eigen::Quaterniond expected = angleAxis(v);
        ASSERT_NEAR(q.x(), expected.x(), kAgreement) << n;
        ASSERT_NEAR(q.y(), expected.y(), kAgreement) << n;
        ASSERT_NEAR(q.z(), expected.z(), kAgreement) << n;
        ASSERT_NEAR(q.w(), expected.w(), kAgreement) << n;
        ASSERT_NEAR(q.norm(), 1.0, kAgreement);

        Eigen::Quaternion<RoutineJet> jq;
        bv::quaternionExpMap(jq, seeded(v));
        for (int c = 0; c < 4; ++c)
            ASSERT_NEAR(jq.coeffs()[c].a, q.coeffs()[c], 1e-15) << "the RoutineJet's value part";
        for (int d = 0; d < 3; ++d) {
            RoutineVector up = v, down = v;
            up[d] += kRoutineStep;
            down[d] -= kRoutineStep;
            const Eigen::Vector4d difference =
                (routineExpMap(up).coeffs() - routineExpMap(down).coeffs()) / (2 * kRoutineStep);
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(jq.coeffs()[c].v[d], difference[c], kRoutineDerivativeAgreement)
                    << n << " coefficient " << c << " direction " << d;
        }
    }
}

using Pose = bv::Se3Pose<double>;

// Pose values are ordered x, y, z, w, then the translation. This matches the order of Eigen's
// coeffs() but not its four-argument constructor, which takes w first.
Pose makePose(const Eigen::Quaterniond& q, const RoutineVector& t)
{
    return Pose{{q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()}};
}

TEST(Se3Pose, IdentityTimesIdentity)
{
    const Pose identity{{0, 0, 0, 1, 0, 0, 0}};
    const Pose product = identity * identity;
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(product.values[i], identity.values[i]);
}

TEST(Se3Pose, QuarterTurnAboutZMovesXToY)
{
    const double h = std::sqrt(0.5);
    const Pose a{{0, 0, h, h, 0.5, -1.0, 2.0}};
    const Pose b{{0, 0, 0, 1, 1.0, 0.0, 0.0}};
    // The turn carries b's translation (1, 0, 0) to (0, 1, 0), and adding a's own gives (0.5, 0,
    // 2). Swapping the factors would give (1.5, -1, 2) instead.
    const Pose c = a * b;
    EXPECT_NEAR(c.values[4], 0.5, 1e-15);
    EXPECT_NEAR(c.values[5], 0.0, 1e-15);
    EXPECT_NEAR(c.values[6], 2.0, 1e-15);
    EXPECT_NEAR(c.values[2], h, 1e-15);
    EXPECT_NEAR(c.values[3], h, 1e-15);
}

TEST(Se3Pose, PureTranslationAddsTranslationsAndKeepsTheOtherQuaternion)
{
    const Pose a{{0, 0, 0, 1, 1.0, 2.0, 3.0}};
    const Eigen::Quaterniond qb = angleAxis(RoutineVector(0.1, -0.2, 0.3));
    const Pose b = makePose(qb, RoutineVector(-4.0, 0.5, 0.25));
    const Pose c = a * b;
    EXPECT_DOUBLE_EQ(c.values[4], -3.0);
    EXPECT_DOUBLE_EQ(c.values[5], 2.5);
    EXPECT_DOUBLE_EQ(c.values[6], 3.25);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(c.values[i], b.values[i], 1e-15);
}

// Renormalisation factors: none at squared norm exactly 1, 2/(n + 1) otherwise.
TEST(QuaternionProductRenormalized, ScalesByTheFirstOrderFactor)
{
    struct Case {
        double q[4];
        double expectedScale;
    };
    const double shortLength = std::sqrt(1.02);
    const Case cases[] = {
        {{0, 0, 0, 1}, 1.0},
        {{0, 0, 0.6, 0.8}, 1.0},
        {{0, 0, 0, shortLength}, 2.0 / 2.02},
        {{0, 0, 0, 2.0}, 0.4},
    };
    const double identity[4] = {0, 0, 0, 1};
    for (const Case& c : cases) {
        double q[4] = {c.q[0], c.q[1], c.q[2], c.q[3]};
        // Whether the rounded sum is exactly 1 can depend on the order of the additions, and that
        // decides which scale is expected below.
        const double n = (q[0] * q[0] + q[2] * q[2]) + (q[1] * q[1] + q[3] * q[3]);
        bv::quaternionProductRenormalized(q, identity);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(q[i], c.q[i] * (n == 1.0 ? 1.0 : c.expectedScale)) << c.q[3] << " " << i;
    }
    // With squared norm 4 the factor is 2/5, so length 2 becomes 0.8 and not 1: one call only
    // moves a quaternion towards unit length when it starts far from it.
    double length2[4] = {0, 0, 0, 2.0};
    bv::quaternionProductRenormalized(length2, identity);
    EXPECT_DOUBLE_EQ(length2[3], 0.8) << "exact only near unit length";
    // A NaN in w must spread to the other coefficients, here x, instead of being hidden by the
    // rescaling.
    double nan[4] = {0, 0, 0, std::nan("")};
    bv::quaternionProductRenormalized(nan, identity);
    EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(Se3Pose, AgreesWithEigenProductAndCentralDifferences)
{
    std::mt19937 random(128);
    std::uniform_real_distribution<double> component(-1.5, 1.5);
    auto randomVector = [&] {
        return RoutineVector(component(random), component(random), component(random));
    };
    for (int n = 0; n < kRoutineCases; ++n) {
        const Eigen::Quaterniond qa = angleAxis(randomVector());
        const Eigen::Quaterniond qb = angleAxis(randomVector());
        const RoutineVector ta = randomVector(), tb = randomVector();
        const Pose c = makePose(qa, ta) * makePose(qb, tb);

        // The reference composes by hand: rotations multiply, and b's translation is turned by qa
        // before ta is added.
        const Eigen::Quaterniond qc = qa * qb;
        const RoutineVector tc = qa * tb + ta;
        for (int i = 0; i < 4; ++i)
            ASSERT_NEAR(c.values[i], qc.coeffs()[i], kAgreement) << n;
        for (int i = 0; i < 3; ++i)
            ASSERT_NEAR(c.values[4 + i], tc[i], kAgreement) << n;

        // Derivatives against central differences of the double form. A's quaternion is made
        // slightly longer than unit so that every product is renormalised, on both sides.
        const Pose a = makePose(Eigen::Quaterniond(qa.coeffs() * kLonger), ta);
        // Only A is lengthened. The squared norm of the product is then about 1.0201, and a step
        // of 1e-6 cannot bring it to 1, so both ends of each difference use the same formula.
        const Pose b = makePose(qb, tb);
        // Four directions per pass: (pose 0 = A or 1 = B, value index).
        const int passes[2][4][2] = {{{0, 0}, {0, 1}, {0, 2}, {0, 3}},
                                     {{1, 3}, {1, 4}, {1, 5}, {1, 6}}};
        for (const auto& pass : passes) {
            bv::Se3Pose<RoutineJet> ja, jb;
            for (int i = 0; i < 7; ++i) {
                // This constructor zeroes the derivative part, so only the four directions seeded
                // next are non-zero. A Jet has room for four, which is why the fourteen inputs are
                // sampled in two passes: A's quaternion, then B's w and translation.
                ja.values[i] = RoutineJet(a.values[i]);
                jb.values[i] = RoutineJet(b.values[i]);
            }
            for (int d = 0; d < 4; ++d)
                (pass[d][0] == 0 ? ja : jb).values[pass[d][1]].v[d] = 1.0;
            const bv::Se3Pose<RoutineJet> jc = ja * jb;
            for (int d = 0; d < 4; ++d) {
                // Fresh copies for each direction keep one perturbation from leaking into the
                // next.
                Pose aUp = a, aDown = a, bUp = b, bDown = b;
                (pass[d][0] == 0 ? aUp : bUp).values[pass[d][1]] += kRoutineStep;
                (pass[d][0] == 0 ? aDown : bDown).values[pass[d][1]] -= kRoutineStep;
                const Pose cu = aUp * bUp, cd = aDown * bDown;
                for (int i = 0; i < 7; ++i)
                    ASSERT_NEAR(jc.values[i].v[d], (cu.values[i] - cd.values[i]) / (2 * kRoutineStep),
                                kRoutineDerivativeAgreement)
                        << n << " value " << i << " direction " << d;
            }
        }
    }
}

} // namespace
