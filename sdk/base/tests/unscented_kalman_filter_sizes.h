#pragma once

// The filter sizes the filter tests run, each compiled once in its own source
// (unscented_kalman_filter_sizes_*.cpp) rather than in every test file that steps it: each size's
// steps cost several seconds to compile.
#include "base/estimation/UnscentedKalmanFilter.h"

namespace bv {

namespace ukf_test_sizes {
using Filter2x1 = UnscentedKalmanFilter<2, 1>;
using Filter3x2 = UnscentedKalmanFilter<3, 2>;
using Filter5x6 = UnscentedKalmanFilter<5, 6>;
using Filter24x15 = UnscentedKalmanFilter<24, 15>;
} // namespace ukf_test_sizes

#define KV_UKF_TEST_UPDATE(prefix, F, K)                                                                     \
    prefix template bool F::update<K>(const F::MeasurementVector<K>&, const F::MeasurementMatrix<K>&,         \
                                      const F::MeasurementModel<K>&, F::FixUp)
#define KV_UKF_TEST_SIGMA_POINTS(prefix, F, D)                                                               \
    prefix template F::SigmaPointSet<D> F::makeSigmaPoints<D>(const Eigen::Matrix<double, D, 1>&,           \
                                                              const Eigen::Matrix<double, D, D>&)

// Sizes 2/1, 5/6 and 24/15 (unscented_kalman_filter_sizes_others.cpp). Size 5/6 is only measured,
// so its time update, which no test runs, is not compiled.
extern template class UnscentedKalmanFilter<2, 1>;
KV_UKF_TEST_UPDATE(extern, ukf_test_sizes::Filter2x1, 2);
KV_UKF_TEST_UPDATE(extern, ukf_test_sizes::Filter5x6, 2);
extern template class UnscentedKalmanFilter<24, 15>;

// Size 3/2 (unscented_kalman_filter_sizes_3.cpp).
extern template class UnscentedKalmanFilter<3, 2>;
KV_UKF_TEST_UPDATE(extern, ukf_test_sizes::Filter3x2, 2);
KV_UKF_TEST_UPDATE(extern, ukf_test_sizes::Filter3x2, 6);
KV_UKF_TEST_UPDATE(extern, ukf_test_sizes::Filter3x2, 7);
KV_UKF_TEST_SIGMA_POINTS(extern, ukf_test_sizes::Filter3x2, 3);
KV_UKF_TEST_SIGMA_POINTS(extern, ukf_test_sizes::Filter3x2, 5);

} // namespace bv
