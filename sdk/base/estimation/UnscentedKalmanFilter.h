#pragma once

// The generic unscented Kalman filter on which the library's inertial filters run. It holds a
// state vector of N values and its covariance and offers two steps: a time update that draws
// sigma points over the state augmented with M process-noise terms and passes them through a
// process model, and a measurement update for a measurement of any fixed size K, drawn through a
// measurement model. Models, noise matrices and a fix-up come with every call; the fix-up runs
// once at the end of each step (owners use it to fold an error state into their nominal values).
//
// Sigma points are formed, averaged and differenced by plain vector arithmetic: the template does
// no angle handling of its own. All sizes are compile-time constants and every working set is a
// fixed-size value held in the object; only the five last-update members live on the heap. A step
// whose covariance cannot be factorised, or whose innovation covariance cannot be inverted,
// reports false and leaves the filter as it was.
//
// No lock: the owner serialises every call and is the only writer of state and covariance.

// The innovation covariances' LU factorisations of the sizes the library's filters use are
// compiled once, there.
#include "base/estimation/SharedDecompositions.h"
#include "base/estimation/SharedProducts.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

namespace bv {

template <int N, int M>
class UnscentedKalmanFilter
{
public:
    static_assert(N > 0 && M >= 0, "the state needs at least one value");

    // Size of the augmented state of the time update.
    static constexpr int kAugmentedSize = N + M;
    // Scaling of the sigma points: spread α, prior knowledge β (2 is optimal for Gaussians) and
    // the secondary scaling κ.
    static constexpr double kAlpha = 0.001;
    static constexpr double kBeta = 2.0;
    static constexpr double kKappa = 10.0;
    // Floor of the diagonal of the scaled covariance before its factorisation.
    static constexpr double kDiagonalFloor = 1e-16;
    // The predicted measurement is summed in values scaled by this factor.
    static constexpr double kMeasurementSumScale = 1000.0;
    // Negative variances after an update below this are reported before they are cleared.
    static constexpr double kNegativeVarianceWarning = -0.001;
    // An innovation covariance whose smallest LU pivot is not above this share of its largest is
    // taken as singular: its inverse would carry no significant digit.
    static constexpr double kMinimumPivotRatio = 1e-15;

    using StateVector = Eigen::Matrix<double, N, 1>;
    using StateMatrix = Eigen::Matrix<double, N, N>;
    using NoiseVector = Eigen::Matrix<double, M, 1>;
    using NoiseMatrix = Eigen::Matrix<double, M, M>;
    template <int K>
    using MeasurementVector = Eigen::Matrix<double, K, 1>;
    template <int K>
    using MeasurementMatrix = Eigen::Matrix<double, K, K>;

    // (state, noise sample) -> new state.
    using ProcessModel = std::function<StateVector(const StateVector&, const NoiseVector&)>;
    // state -> predicted measurement.
    template <int K>
    using MeasurementModel = std::function<MeasurementVector<K>(const StateVector&)>;
    // Runs on the step's result; may change both.
    using FixUp = std::function<void(StateVector&, StateMatrix&)>;

    template <int D>
    struct SigmaPoint {
        Eigen::Matrix<double, D, 1> point = Eigen::Matrix<double, D, 1>::Zero();
        double meanWeight = NAN;
        double covarianceWeight = NAN;
    };
    // Index 0 is the centre, 1 to D the plus points, D + i mirrors i.
    template <int D>
    using SigmaPointSet = std::array<SigmaPoint<D>, 2 * D + 1>;

    // The weights of a set of dimension D, evaluated in this order in doubles:
    // λ = α²(D + κ) − D; centre mean weight λ / (D + λ), centre covariance weight that plus
    // (1 − α² + β); every other point 1 / (2(D + λ)).
    struct Weights {
        double scale;            // D + λ, carrying the rounding of λ
        double centreMean;
        double centreCovariance;
        double other;
    };
    template <int D>
    static Weights weightsFor()
    {
        const double lambda = kAlpha * kAlpha * (D + kKappa) - D;
        Weights w;
        w.scale = D + lambda;
        w.centreMean = lambda / (D + lambda);
        w.centreCovariance = w.centreMean + (1.0 - kAlpha * kAlpha + kBeta);
        w.other = 1.0 / (2.0 * (D + lambda));
        return w;
    }

    // Points m and m ± the columns of the lower Cholesky factor of c·P (its diagonal floored at
    // 1e-16, NaN kept). A factorisation that meets a non-positive pivot is not reported here; the
    // steps use fillSigmaPoints, which is.
    template <int D>
    static SigmaPointSet<D> makeSigmaPoints(const Eigen::Matrix<double, D, 1>& mean,
                                            const Eigen::Matrix<double, D, D>& covariance);

    // As makeSigmaPoints, into caller-owned storage (factorisation is its working matrix). False
    // when the factorisation met a pivot that is not positive; the set is then unusable.
    template <int D>
    static bool fillSigmaPoints(const Eigen::Matrix<double, D, 1>& mean,
                                const Eigen::Matrix<double, D, D>& covariance,
                                Eigen::LLT<Eigen::Matrix<double, D, D>>& factorisation,
                                SigmaPointSet<D>& set);

    template <int D>
    static Eigen::Matrix<double, D, 1> weightedMean(const SigmaPointSet<D>& set);

    // Σ covarianceWeight·(point − mean)(point − mean)ᵀ as one product of the deviations.
    template <int D>
    static Eigen::Matrix<double, D, D> weightedCovariance(const SigmaPointSet<D>& set,
                                                          const Eigen::Matrix<double, D, 1>& mean);

    // The time update: sigma points of the state augmented with the zero-mean process noise,
    // each propagated by processModel(state part, noise part), recombined; additiveNoise is added
    // to the covariance, then fixUp runs. Nothing changes when a model call throws. Returns false,
    // and changes nothing, when the augmented covariance cannot be factorised (not positive
    // definite).
    bool predict(ProcessModel processModel, const StateMatrix& additiveNoise,
                 const NoiseMatrix& processNoise, FixUp fixUp);

    // The measurement update with a K-value measurement z and its noise R. The innovation
    // covariance is inverted as a general matrix. Afterwards negative variances are cleared
    // (below −0.001 with a warning on the error stream). Returns false, and changes nothing
    // (state, covariance and the last-update members stay as they were), when the state
    // covariance cannot be factorised or the innovation covariance is singular or not finite.
    template <int K>
    bool update(const MeasurementVector<K>& measurement, const MeasurementMatrix<K>& measurementNoise,
                const MeasurementModel<K>& measurementModel, FixUp fixUp);

    StateVector state = StateVector::Zero();
    StateMatrix covariance = StateMatrix::Zero();
    // Of the most recent update only; empty before the first.
    Eigen::MatrixXd lastGain;
    Eigen::MatrixXd lastInnovationCovariance;
    Eigen::MatrixXd lastCrossCovariance;
    Eigen::VectorXd lastPredictedMeasurement;
    Eigen::VectorXd lastInnovation;

private:
    using AugmentedVector = Eigen::Matrix<double, kAugmentedSize, 1>;
    using AugmentedMatrix = Eigen::Matrix<double, kAugmentedSize, kAugmentedSize>;

    template <int D>
    static void weightedCovarianceInto(const SigmaPointSet<D>& set, const Eigen::Matrix<double, D, 1>& mean,
                                       Eigen::Matrix<double, D, 2 * D + 1>& deviations,
                                       Eigen::Matrix<double, D, 2 * D + 1>& weighted,
                                       Eigen::Matrix<double, D, D>& out);

    // The fixed-size working sets of both steps. They live in the object, not on the caller's
    // stack: the time update of a 24-value state needs about 140 KB, more than the small stacks
    // of the dispatch-queue threads that run the filters can spare.
    struct Workspace {
        AugmentedVector augmentedMean;
        AugmentedMatrix augmentedCovariance;
        Eigen::LLT<AugmentedMatrix> augmentedFactorisation;
        SigmaPointSet<kAugmentedSize> augmentedPoints;
        Eigen::Matrix<double, kAugmentedSize, 2 * kAugmentedSize + 1> deviations;
        Eigen::Matrix<double, kAugmentedSize, 2 * kAugmentedSize + 1> weightedDeviations;
        Eigen::LLT<StateMatrix> stateFactorisation;
        SigmaPointSet<N> statePoints;
    };
    Workspace m_workspace;
};

// The steps are defined outside the class, so that they are not inline: a file that sees an
// `extern template` declaration of a size uses the copy compiled where that size is explicitly
// instantiated instead of compiling its own (each size's steps cost several seconds to compile).

template <int N, int M>
template <int D>
typename UnscentedKalmanFilter<N, M>::template SigmaPointSet<D>
UnscentedKalmanFilter<N, M>::makeSigmaPoints(const Eigen::Matrix<double, D, 1>& mean,
                                             const Eigen::Matrix<double, D, D>& covariance)
{
    SigmaPointSet<D> set;
    Eigen::LLT<Eigen::Matrix<double, D, D>> factorisation;
    fillSigmaPoints<D>(mean, covariance, factorisation, set);
    return set;
}

template <int N, int M>
template <int D>
bool UnscentedKalmanFilter<N, M>::fillSigmaPoints(const Eigen::Matrix<double, D, 1>& mean,
                                                  const Eigen::Matrix<double, D, D>& covariance,
                                                  Eigen::LLT<Eigen::Matrix<double, D, D>>& factorisation,
                                                  SigmaPointSet<D>& set)
{
    const Weights w = weightsFor<D>();
    Eigen::Matrix<double, D, D> scaled = w.scale * covariance;
    for (int i = 0; i < D; ++i)
        if (scaled(i, i) < kDiagonalFloor)
            scaled(i, i) = kDiagonalFloor;
    factorisation.compute(scaled);
    // Only the lower triangle of the factorised matrix holds F; the rest is ignored.
    const Eigen::Matrix<double, D, D>& factor = factorisation.matrixLLT();
    set[0].point = mean;
    set[0].meanWeight = w.centreMean;
    set[0].covarianceWeight = w.centreCovariance;
    for (int i = 0; i < D; ++i) {
        SigmaPoint<D>& plus = set[1 + i];
        SigmaPoint<D>& minus = set[1 + D + i];
        plus.point = mean;
        minus.point = mean;
        for (int r = i; r < D; ++r) {
            const double f = factor(r, i);
            plus.point(r) += f;
            minus.point(r) -= f;
        }
        plus.meanWeight = plus.covarianceWeight = w.other;
        minus.meanWeight = minus.covarianceWeight = w.other;
    }
    return factorisation.info() == Eigen::Success;
}

template <int N, int M>
template <int D>
Eigen::Matrix<double, D, 1> UnscentedKalmanFilter<N, M>::weightedMean(const SigmaPointSet<D>& set)
{
    Eigen::Matrix<double, D, 1> mean = Eigen::Matrix<double, D, 1>::Zero();
    for (const SigmaPoint<D>& p : set)
        mean += p.meanWeight * p.point;
    return mean;
}

template <int N, int M>
template <int D>
Eigen::Matrix<double, D, D>
UnscentedKalmanFilter<N, M>::weightedCovariance(const SigmaPointSet<D>& set,
                                                const Eigen::Matrix<double, D, 1>& mean)
{
    Eigen::Matrix<double, D, 2 * D + 1> deviations;
    Eigen::Matrix<double, D, 2 * D + 1> weighted;
    Eigen::Matrix<double, D, D> out;
    weightedCovarianceInto<D>(set, mean, deviations, weighted, out);
    return out;
}

template <int N, int M>
bool UnscentedKalmanFilter<N, M>::predict(ProcessModel processModel, const StateMatrix& additiveNoise,
                                          const NoiseMatrix& processNoise, FixUp fixUp)
{
    Workspace& ws = m_workspace;
    ws.augmentedMean.setZero();
    ws.augmentedMean.template head<N>() = state;
    ws.augmentedCovariance.setZero();
    ws.augmentedCovariance.template topLeftCorner<N, N>() = covariance;
    ws.augmentedCovariance.template bottomRightCorner<M, M>() = processNoise;

    if (!fillSigmaPoints<kAugmentedSize>(ws.augmentedMean, ws.augmentedCovariance,
                                         ws.augmentedFactorisation, ws.augmentedPoints))
        return false;
    for (SigmaPoint<kAugmentedSize>& p : ws.augmentedPoints) {
        const StateVector x = p.point.template head<N>();
        const NoiseVector w = p.point.template tail<M>();
        p.point.template head<N>() = processModel(x, w);
    }
    ws.augmentedMean = weightedMean<kAugmentedSize>(ws.augmentedPoints);
    weightedCovarianceInto<kAugmentedSize>(ws.augmentedPoints, ws.augmentedMean, ws.deviations,
                                           ws.weightedDeviations, ws.augmentedCovariance);

    state = ws.augmentedMean.template head<N>();
    covariance = ws.augmentedCovariance.template topLeftCorner<N, N>() + additiveNoise;
    fixUp(state, covariance);
    return true;
}

template <int N, int M>
template <int K>
bool UnscentedKalmanFilter<N, M>::update(const MeasurementVector<K>& measurement,
                                         const MeasurementMatrix<K>& measurementNoise,
                                         const MeasurementModel<K>& measurementModel, FixUp fixUp)
{
    constexpr int kPoints = 2 * N + 1;
    Workspace& ws = m_workspace;
    if (!fillSigmaPoints<N>(state, covariance, ws.stateFactorisation, ws.statePoints))
        return false;
    const SigmaPointSet<N>& points = ws.statePoints;
    std::array<MeasurementVector<K>, kPoints> predicted;
    for (int i = 0; i < kPoints; ++i)
        predicted[i] = measurementModel(points[i].point);

    MeasurementVector<K> expected = MeasurementVector<K>::Zero();
    for (int i = 0; i < kPoints; ++i)
        expected += (predicted[i] * points[i].meanWeight) * kMeasurementSumScale;
    expected /= kMeasurementSumScale;

    MeasurementMatrix<K> innovationCovariance = MeasurementMatrix<K>::Zero();
    Eigen::Matrix<double, N, K> cross = Eigen::Matrix<double, N, K>::Zero();
    for (int i = 0; i < kPoints; ++i) {
        const MeasurementVector<K> dz = predicted[i] - expected;
        innovationCovariance += points[i].covarianceWeight * dz * dz.transpose();
        cross += points[i].covarianceWeight * (points[i].point - state) * dz.transpose();
    }
    innovationCovariance += measurementNoise;
    if (!innovationCovariance.allFinite())
        return false;
    const Eigen::PartialPivLU<MeasurementMatrix<K>> lu(innovationCovariance);
    const auto pivots = lu.matrixLU().diagonal().cwiseAbs();
    if (!(pivots.minCoeff() > kMinimumPivotRatio * pivots.maxCoeff()))
        return false;
    const Eigen::Matrix<double, N, K> gain = cross * lu.inverse();
    const MeasurementVector<K> innovation = measurement - expected;
    if (!gain.allFinite())
        return false;

    lastInnovation = innovation;
    lastInnovationCovariance = innovationCovariance;
    lastCrossCovariance = cross;
    lastPredictedMeasurement = expected;
    lastGain = gain;

    state += gain * innovation;
    covariance -= gain * innovationCovariance * gain.transpose();
    fixUp(state, covariance);
    for (int j = 0; j < N; ++j) {
        if (covariance(j, j) < 0.0) {
            if (covariance(j, j) < kNegativeVarianceWarning)
                std::fprintf(stderr, "Warning: negative variance cov(%d,%d) = %f\n", j, j,
                             covariance(j, j));
            covariance(j, j) = 0.0;
        }
    }
    return true;
}

template <int N, int M>
template <int D>
void UnscentedKalmanFilter<N, M>::weightedCovarianceInto(const SigmaPointSet<D>& set,
                                                         const Eigen::Matrix<double, D, 1>& mean,
                                                         Eigen::Matrix<double, D, 2 * D + 1>& deviations,
                                                         Eigen::Matrix<double, D, 2 * D + 1>& weighted,
                                                         Eigen::Matrix<double, D, D>& out)
{
    for (int i = 0; i < 2 * D + 1; ++i) {
        deviations.col(i) = set[i].point - mean;
        weighted.col(i) = set[i].covarianceWeight * deviations.col(i);
    }
    out.noalias() = weighted * deviations.transpose();
}

} // namespace bv
