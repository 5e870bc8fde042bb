// The right Jacobian of SO(3) against its defining property, Exp(φ + δ) ≈ Exp(φ)·Exp(Jr(φ)·δ),
// differentiated numerically through the quaternion exponential and logarithm.
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"
#include "slam/geometry/RightJacobianSo3.h"

#include <gtest/gtest.h>

namespace {

using Vector3 = Eigen::Vector3d;

constexpr double kStep = 1e-6;
constexpr double kAgreement = 1e-8;

Eigen::Quaterniond expMap(const Vector3& v)
{
    Eigen::Quaterniond q;
    bv::quaternionExpMap(q, v);
    return q;
}

TEST(RightJacobianSo3, ZeroVectorGivesTheIdentity)
{
    EXPECT_EQ(bv::rightJacobianSo3(Vector3::Zero()), Eigen::Matrix3d::Identity());
}

TEST(RightJacobianSo3, AgreesWithCentralDifferencesOfTheExponential)
{
    // The vectors run from 1e-9 to an angle of 3, just short of a half turn, so both tiny and
    // large angles are compared.
    const Vector3 phis[] = {Vector3(1e-9, 0.0, -1e-9), Vector3(1e-4, 2e-4, -3e-4),
                            Vector3(0.3, -0.2, 0.1), Vector3(-1.0, 2.0, 0.5),
                            Vector3(0.0, 0.0, 3.0)};
    for (const Vector3& phi : phis) {
        // Multiplying by the inverse on the left leaves only the small rotation between φ and φ ±
        // step. Its logarithm therefore stays near zero, far from the jump at a half turn, even
        // for the vector of length 3.
        const Eigen::Quaterniond inverse = expMap(phi).conjugate();
        Eigen::Matrix3d numeric;
        for (int d = 0; d < 3; ++d) {
            const Vector3 step = Vector3::Unit(d) * kStep;
            const Vector3 plus = bv::quaternionLogMap(Eigen::Quaterniond(inverse * expMap(phi + step)));
            const Vector3 minus = bv::quaternionLogMap(Eigen::Quaterniond(inverse * expMap(phi - step)));
            // Column d holds the change of that small rotation per unit of φ[d], which is Jr(φ)
            // applied to the d-th unit vector.
            numeric.col(d) = (plus - minus) / (2.0 * kStep);
        }
        EXPECT_NEAR((bv::rightJacobianSo3(phi) - numeric).cwiseAbs().maxCoeff(), 0.0, kAgreement)
            << "at " << phi.transpose() << "\n" << numeric;
    }
}

} // namespace
