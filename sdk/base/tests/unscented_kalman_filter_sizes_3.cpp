// The filter tests' size 3/2, compiled once.
#include "unscented_kalman_filter_sizes.h"

namespace bv {

template class UnscentedKalmanFilter<3, 2>;
KV_UKF_TEST_UPDATE(, ukf_test_sizes::Filter3x2, 2);
KV_UKF_TEST_UPDATE(, ukf_test_sizes::Filter3x2, 6);
KV_UKF_TEST_UPDATE(, ukf_test_sizes::Filter3x2, 7);
KV_UKF_TEST_SIGMA_POINTS(, ukf_test_sizes::Filter3x2, 3);
KV_UKF_TEST_SIGMA_POINTS(, ukf_test_sizes::Filter3x2, 5);

} // namespace bv
