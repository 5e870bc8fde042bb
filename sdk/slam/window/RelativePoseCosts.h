#pragma once

// The edge costs of the pose graph: a measured relative transform between the pose blocks of two
// frames (camera from world), rigid (Se3Pose blocks, six residuals) or similarity (Sim3 blocks,
// seven residuals). Both are evaluated on doubles and on ceres::Jet scalars (automatic
// differentiation); every branch is taken on value parts only.

#include "slam/geometry/QuaternionLogMap.h"
#include "slam/geometry/Se3Pose.h"
#include "slam/geometry/Sim3.h"
#include "slam/geometry/Sim3Jet.h"

#include <ceres/sized_cost_function.h>

namespace bv {
namespace slam {

// Rigid edge between blocks x_A and x_B: E = x_B·x_A⁻¹, residuals w_r·log(q_E·q_inv) and
// w_t·(t_E − t_m), with q_inv the inverse of the measured rotation and t_m the measured
// translation. Zero when x_B·x_A⁻¹ is the measured transform.
struct RelativePoseCost {
    double inverseRotation[4]; // x, y, z, w
    double translation[3];
    double rotationWeights[3];
    double translationWeights[3];

    template <typename T>
    bool operator()(const T* first, const T* second, T* residuals) const
    {
        residualsOf(first, second, residuals);
        return true;
    }

    // Writes the residuals and returns the unweighted rotation residual log(q_E·q_inv).
    template <typename T>
    Eigen::Matrix<T, 3, 1> residualsOf(const T* first, const T* second, T* residuals) const
    {
        Se3Pose<T> e = Se3Pose<T>::fromValues(second);
        e *= Se3Pose<T>::fromValues(first).inverse();
        T q[4] = {e.values[0], e.values[1], e.values[2], e.values[3]};
        const T inverse[4] = {T(inverseRotation[0]), T(inverseRotation[1]),
                              T(inverseRotation[2]), T(inverseRotation[3])};
        quaternionProductRenormalized(q, inverse);
        const Eigen::Matrix<T, 3, 1> omega = quaternionLogMap(q);
        for (int i = 0; i < 3; ++i) {
            residuals[i] = T(rotationWeights[i]) * omega[i];
            residuals[3 + i] =
                T(translationWeights[i]) * (e.values[4 + i] - T(translation[i]));
        }
        return omega;
    }
};

// The rigid edge with its Jacobians written out, for blocks moved by LocalParamSe3Analytic
// (x ⊞ (ρ, φ) = (q·exp(φ), t + R(q)·ρ)). The residuals are those of RelativePoseCost. In the
// tangent of each block, with e = x_B·x_A⁻¹, v = R_Aᵀ·t_A, ω the rotation residual and J_l⁻¹ the
// inverse left Jacobian of SO(3):
//   ∂ω/∂φ_B = J_l⁻¹(ω)·R_B = −∂ω/∂φ_A, ∂t_e/∂ρ_B = R_B = −∂t_e/∂ρ_A,
//   ∂t_e/∂φ_B = R_B·[v]× = −∂t_e/∂φ_A,
// and no rotation residual depends on ρ. They are handed to Ceres in the block's ambient seven
// coordinates through the pseudo-inverse of the manifold's plus Jacobian, so that Ceres' product
// with that Jacobian gives them back. Automatic differentiation of the same residuals costs
// about four times as much per evaluation, which is most of a pose-graph run.
class RelativePoseEdgeCost : public ceres::SizedCostFunction<6, 7, 7>
{
public:
    explicit RelativePoseEdgeCost(const RelativePoseCost& residuals) : m_residuals(residuals) {}

    bool Evaluate(double const* const* parameters, double* residuals,
                  double** jacobians) const override;

private:
    RelativePoseCost m_residuals;
};

// Similarity edge between blocks S_A and S_B: D = S_B·S_A⁻¹·M with M the measured similarity,
// (u, ω, σ) = log D, residuals w_t·u, w_r·ω and w_s·σ. Zero when S_B·S_A⁻¹ = M⁻¹.
struct RelativeSim3Cost {
    double measured[7];
    double scaleWeight;
    double rotationWeights[3];
    double translationWeights[3];

    template <typename T>
    bool operator()(const T* first, const T* second, T* residuals) const
    {
        Sim3<T> d = Sim3<T>::fromValuesOf(second);
        d *= Sim3<T>::fromValuesOf(first).inverse();
        Sim3<T> m;
        for (int i = 0; i < 7; ++i)
            m.values[i] = T(measured[i]);
        d *= m;
        T tangent[7];
        d.log(tangent);
        for (int i = 0; i < 3; ++i) {
            residuals[i] = T(translationWeights[i]) * tangent[i];
            residuals[3 + i] = T(rotationWeights[i]) * tangent[3 + i];
        }
        residuals[6] = T(scaleWeight) * tangent[6];
        return true;
    }
};

} // namespace slam
} // namespace bv
