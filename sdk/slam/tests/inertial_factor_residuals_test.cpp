// The residuals of the four inertial factors against closed forms and an independent reference:
// a consistent state, gravity alone, an empty interval, bias offsets, both weighting modes; the
// weight and the extrinsic's quaternion length; the first-order renormalisation of compose.

#include "inertial_factor_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace {

using inertial_rig::FactorKind;
using inertial_rig::FunctorSetup;
using bv::slam::ImuPreintegration;
using inertial_rig::PairBlocks;
using bv::Se3Pose;
using inertial_rig::Vector9;
using inertial_rig::isometryOf;
using inertial_rig::kAllKinds;
using inertial_rig::matrix3;
using inertial_rig::randomBlocks;
using inertial_rig::randomPose;
using inertial_rig::randomRecord;
using inertial_rig::sampleExtrinsic;

// Bounds comparisons where both sides should differ by rounding alone. It is absolute when the
// expected residual is zero and relative to the residual's norm in the weight test.
constexpr double kExactAgreement = 1e-12;
constexpr double kReferenceAgreement = 1e-9;

// The record and blocks of a consistent pair: equal poses (not the identity), zero velocities,
// zero gravity, identity increments and the biases at the record's linearisation point, which
// keeps non-zero Jacobians so that any bias correction would show.
void consistentPair(std::mt19937& rng, FunctorSetup& setup, PairBlocks& blocks)
{
    // The record has to exist before the blocks are filled, because their biases are copied from
    // it below. Only its increments are replaced; the times, Jacobians and informations stay as
    // drawn.
    setup.record = randomRecord(rng);
    // Stored as x, y, z, w, so the identity has its one in the last place. Equal poses give the
    // same relative rotation, which makes the rotation error zero.
    setup.record->deltaRotation = {0.0, 0.0, 0.0, 1.0};
    setup.record->deltaPosition = {0.0, 0.0, 0.0};
    setup.record->deltaVelocity = {0.0, 0.0, 0.0};
    setup.imuFromColor = sampleExtrinsic();
    setup.weight = 2.5;
    setup.weightedMode = true;
    randomPose(rng, 2.0, blocks.poseI);
    for (int i = 0; i < 7; ++i)
        blocks.poseJ[i] = blocks.poseI[i];
    for (int i = 0; i < 3; ++i) {
        // With any of these non-zero, the position or velocity error would pick up a term over the
        // interval and the pair would no longer be consistent.
        blocks.velocityI[i] = blocks.velocityJ[i] = blocks.gravity[i] = 0.0;
        blocks.gyroBias[i] = setup.record->gyroBias[i];
        blocks.accelBias[i] = setup.record->accelBias[i];
    }
    blocks.scale[0] = 1.0;
}

// The pose takes world to camera and the extrinsic camera to IMU, so the product takes world
// vectors into frame i's IMU axes. The map scale is left out because it changes translations only.
Eigen::Matrix3d imuFromWorldRotation(const FunctorSetup& setup, const PairBlocks& blocks)
{
    return (isometryOf(setup.imuFromColor.values) * isometryOf(blocks.poseI)).linear();
}

struct ResidualCase {
    const char* name;
    // Adjusts the consistent pair.
    std::function<void(std::mt19937&, FunctorSetup&, PairBlocks&)> adjust;
    // The errors before weighting; scaled: with the scale block applied.
    std::function<Vector9(const FunctorSetup&, const PairBlocks&, bool scaled)> expected;
};

void keepConsistent(std::mt19937&, FunctorSetup&, PairBlocks&) {}

void randomiseBlocks(std::mt19937& rng, FunctorSetup& setup, PairBlocks& blocks)
{
    // Replaces every block, scale and biases included, but leaves the record alone. Its increments
    // stay at identity and zero from consistentPair, so the errors come from the drawn states,
    // gravity and bias offsets.
    blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
}

Vector9 reference(const FunctorSetup& setup, const PairBlocks& blocks, bool scaled)
{
    return referenceErrors(*setup.record, setup.imuFromColor, blocks, scaled);
}

const Eigen::Vector3d kGravity(0.4, 9.81, -0.3);

// Error rows are ordered rotation 0 to 2, position 3 to 5, velocity 6 to 8. Each case gives all
// nine, and the test reduces them to what the factor at hand uses.
const ResidualCase kResidualCases[] = {
    {"consistent state gives zero", keepConsistent,
     [](const FunctorSetup&, const PairBlocks&, bool) { return Vector9(Vector9::Zero()); }},
    {"gravity alone, whatever the scale",
     [](std::mt19937&, FunctorSetup&, PairBlocks& blocks) {
         for (int i = 0; i < 3; ++i)
             blocks.gravity[i] = kGravity[i];
         // Must have no effect: the poses are equal and the velocities zero, so there is no motion
         // to scale, and gravity is already metric.
         blocks.scale[0] = 2.5;
     },
     [](const FunctorSetup& setup, const PairBlocks& blocks, bool) {
         const double dt = setup.record->endTime - setup.record->startTime;
         const Eigen::Matrix3d r = imuFromWorldRotation(setup, blocks);
         Vector9 e = Vector9::Zero();
         // The errors are observed motion minus gravity's share minus the increment; with no
         // motion and zero increments only the gravity term is left, hence the minus sign. For a
         // dt of 0.1 s its length is about 0.049 in position and 0.98 in velocity.
         e.segment<3>(3) = -0.5 * r * kGravity * dt * dt;
         e.segment<3>(6) = -r * kGravity * dt;
         return e;
     }},
    {"empty interval drops velocity and gravity terms",
     [](std::mt19937& rng, FunctorSetup& setup, PairBlocks& blocks) {
         randomiseBlocks(rng, setup, blocks);
         // Done after the blocks are drawn, since randomBlocks also reads the record. The
         // increments and bias Jacobians stay, so the bias corrections still count although dt is
         // zero.
         setup.record->endTime = setup.record->startTime;
     },
     [](const FunctorSetup& setup, const PairBlocks& blocks, bool scaled) {
         const ImuPreintegration& r = *setup.record;
         const double s = scaled ? blocks.scale[0] : 1.0;
         const Eigen::Isometry3d extrinsic = isometryOf(setup.imuFromColor.values);
         const Eigen::Isometry3d ai = extrinsic * isometryOf(blocks.poseI, s);
         // The scale applies to the pose's translation but not to the extrinsic's, which is not in
         // map units.
         const Eigen::Isometry3d aj = extrinsic * isometryOf(blocks.poseJ, s);
         const Eigen::Vector3d dbg =
             Eigen::Vector3d(blocks.gyroBias) - Eigen::Vector3d(r.gyroBias.data());
         const Eigen::Vector3d dba =
             Eigen::Vector3d(blocks.accelBias) - Eigen::Vector3d(r.accelBias.data());
         // Supplies the rotation rows, which do not depend on dt. The other six are overwritten
         // below with forms that contain no dt at all.
         Vector9 e = referenceErrors(r, setup.imuFromColor, blocks, scaled);
         // The inverse's translation is the IMU position in the world. The difference of the two,
         // turned into frame i's axes, is compared with the increment corrected to first order for
         // the bias offsets.
         e.segment<3>(3) = ai.linear() * (aj.inverse().translation() - ai.inverse().translation()) -
                           (Eigen::Vector3d(r.deltaPosition.data()) +
                            matrix3(r.jPositionGyroBias) * dbg +
                            matrix3(r.jPositionAccelBias) * dba);
         const Eigen::Vector3d dv =
             s * (Eigen::Vector3d(blocks.velocityJ) - Eigen::Vector3d(blocks.velocityI));
         e.segment<3>(6) =
             ai.linear() * dv -
             (Eigen::Vector3d(r.deltaVelocity.data()) + matrix3(r.jVelocityGyroBias) * dbg +
              matrix3(r.jVelocityAccelBias) * dba);
         return e;
     }},
    {"bias offsets, first information times the weight",
     [](std::mt19937& rng, FunctorSetup& setup, PairBlocks& blocks) {
         randomiseBlocks(rng, setup, blocks);
         setup.weight = 0.7;
     },
     reference},
    {"bias offsets, second information without the weight",
     [](std::mt19937& rng, FunctorSetup& setup, PairBlocks& blocks) {
         randomiseBlocks(rng, setup, blocks);
         setup.weightedMode = false;
         // Far enough from one that a wrongly applied weight would show. The scaled factor still
         // applies it in this mode, as the weight test below checks.
         setup.weight = 7.0;
     },
     reference},
};

TEST(InertialFactorResiduals, CasesAgainstClosedFormsAndReference)
{
    for (const ResidualCase& c : kResidualCases) {
        for (FactorKind kind : kAllKinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + kindName(kind));
            // Reseeded for every combination, so all factors start from the same pair and a
            // failure does not depend on which cases ran before it.
            std::mt19937 rng(17);
            FunctorSetup setup;
            PairBlocks blocks;
            consistentPair(rng, setup, blocks);
            c.adjust(rng, setup, blocks);
            // Has to follow adjust, because the closed forms read the final record and blocks. The
            // errors are unweighted; referenceResiduals applies the weighting that belongs to the
            // factor.
            const Vector9 errors = c.expected(setup, blocks, kind == FactorKind::Scaled);
            const Eigen::VectorXd expected = referenceResiduals(kind, setup, errors);
            const Eigen::VectorXd actual = evaluate(*makeFunctor(kind, setup), blocks);
            // The rotation factor also yields nine values here: three residuals followed by six
            // zeros.
            ASSERT_EQ(actual.size(), kind == FactorKind::Pose ? 6 : 9);
            // The floor of one matters when the errors are non-zero but the factor ignores them,
            // as the rotation factor does with gravity alone: a purely relative tolerance would be
            // zero and even an exact match would fail. A norm of 500 allows 5e-7, a norm of 0.2
            // allows 1e-9.
            const double tolerance =
                errors.isZero() ? kExactAgreement
                                : kReferenceAgreement * std::max(1.0, expected.norm());
            EXPECT_LT((actual - expected).norm(), tolerance)
                << "actual " << actual.transpose() << "\nexpected " << expected.transpose();
            if (kind == FactorKind::Rotation) {
                EXPECT_TRUE(actual.tail<6>().isZero(0.0));
            }
        }
    }
}

// Doubling the weight doubles every residual in weighted mode (always, for the scaled factor),
// and changes nothing otherwise.
TEST(InertialFactorResiduals, WeightScalesOnlyTheWeightedMode)
{
    std::mt19937 rng(5);
    for (FactorKind kind : kAllKinds) {
        for (bool weightedMode : {true, false}) {
            SCOPED_TRACE(std::string(kindName(kind)) + (weightedMode ? ", weighted" : ""));
            FunctorSetup setup;
            setup.record = randomRecord(rng);
            setup.imuFromColor = sampleExtrinsic();
            setup.weightedMode = weightedMode;
            const PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
            setup.weight = 1.5;
            const Eigen::VectorXd once = evaluate(*makeFunctor(kind, setup), blocks);
            setup.weight = 3.0;
            const Eigen::VectorXd twice = evaluate(*makeFunctor(kind, setup), blocks);
            // Near-zero residuals would look the same doubled or unchanged, and the comparison
            // would prove nothing.
            ASSERT_GT(once.norm(), 1e-3);
            const bool applied = weightedMode || kind == FactorKind::Scaled;
            // The explicit conversion gives both branches one type; the bare product is an Eigen
            // expression, not a vector.
            const Eigen::VectorXd expected = applied ? Eigen::VectorXd(2.0 * once) : once;
            EXPECT_LT((twice - expected).norm(), kExactAgreement * once.norm());
        }
    }
}

// Every evaluation divides the extrinsic's quaternion by its norm: a quaternion of length 2
// gives the residuals of the unit one.
TEST(InertialFactorResiduals, ExtrinsicQuaternionLengthDoesNotMatter)
{
    std::mt19937 rng(8);
    for (FactorKind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        FunctorSetup setup;
        setup.record = randomRecord(rng);
        setup.imuFromColor = sampleExtrinsic();
        const PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
        const Eigen::VectorXd unit = evaluate(*makeFunctor(kind, setup), blocks);
        for (int i = 0; i < 4; ++i)
            setup.imuFromColor.values[i] *= 2.0;
        const Eigen::VectorXd doubled = evaluate(*makeFunctor(kind, setup), blocks);
        EXPECT_LT((doubled - unit).norm(), kExactAgreement * std::max(1.0, unit.norm()));
        // The stored extrinsic keeps its length.
        EXPECT_NEAR(Eigen::Vector4d(setup.imuFromColor.values).norm(), 2.0, 1e-15);
    }
}

// A record integrated without covariances keeps NaN square-root informations: NaN residuals,
// no failure.
TEST(InertialFactorResiduals, RecordWithoutInformationGivesNaN)
{
    std::mt19937 rng(9);
    for (FactorKind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        FunctorSetup setup;
        setup.record = randomRecord(rng);
        // Drawn before the informations are overwritten, as randomBlocks takes the record as
        // input.
        const PairBlocks blocks = randomBlocks(rng, *setup.record, setup.imuFromColor);
        // Factor kind and weighting mode decide which of the four matrices is read, so all of them
        // are filled.
        setup.record->sqrtInformation1.fill(bv::slam::kNaN);
        setup.record->sqrtInformation2.fill(bv::slam::kNaN);
        setup.record->rotationSqrtInformation1.fill(bv::slam::kNaN);
        setup.record->rotationSqrtInformation2.fill(bv::slam::kNaN);
        const Eigen::VectorXd r = evaluate(*makeFunctor(kind, setup), blocks);
        // Stops at the factor's own residuals, because the rotation factor's six trailing values
        // are zeros rather than NaN.
        for (int i = 0; i < residualCount(kind); ++i)
            EXPECT_TRUE(std::isnan(r[i])) << i;
    }
}

TEST(InertialFactorResiduals, MissingRecordIsRejected)
{
    EXPECT_THROW(bv::slam::InertialFunctor(nullptr), std::invalid_argument);
    EXPECT_THROW(bv::slam::InertialRotationFunctor(nullptr), std::invalid_argument);
    EXPECT_THROW(bv::slam::InertialFunctor::makeCostFunction(nullptr), std::invalid_argument);
}

// compose renormalises to first order: a product with |q|² = 1.02 is scaled by 2/2.02, one of
// exactly unit length is left alone.
TEST(InertialFactorResiduals, ComposeRenormalisesToFirstOrder)
{
    const Se3Pose<double> identity = Se3Pose<double>::identity();
    Se3Pose<double> unit = Se3Pose<double>::identity();
    // Each square is 0.25 and the four add up to exactly 1 in binary, so the unit-length branch is
    // taken and the results can be compared with plain equality.
    const double half[4] = {0.5, 0.5, 0.5, 0.5};
    for (int i = 0; i < 4; ++i)
        unit.values[i] = half[i];
    const Se3Pose<double> keptUnit = identity * unit;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(keptUnit.values[i], half[i]);

    Se3Pose<double> longer = Se3Pose<double>::identity();
    longer.values[2] = 0.1;
    longer.values[3] = std::sqrt(1.01);
    // 0.01 from z plus 1.01 from w gives 1.02.
    const double n = 0.1 * 0.1 + longer.values[3] * longer.values[3];
    ASSERT_NEAR(n, 1.02, 1e-15);
    const Se3Pose<double> shrunk = identity * longer;
    // The factor 2/2.02 is about 0.990099, while exact normalisation would use 1/sqrt(1.02), about
    // 0.990148. The result is therefore slightly short of unit length, and the gap is far wider
    // than the tolerance, so an exact normalisation would fail here.
    EXPECT_NEAR(shrunk.values[2], 0.1 * 2.0 / (1.0 + n), 1e-16);
    EXPECT_NEAR(shrunk.values[3], longer.values[3] * 2.0 / 2.02, 1e-15);
}

} // namespace
