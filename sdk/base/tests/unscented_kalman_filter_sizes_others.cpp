// The filter tests' sizes 2/1, 5/6 (its measurement update) and 24/15 (its time update), compiled once.
#include "unscented_kalman_filter_sizes.h"

namespace bv {

template class UnscentedKalmanFilter<2, 1>;
KV_UKF_TEST_UPDATE(, ukf_test_sizes::Filter2x1, 2);
KV_UKF_TEST_UPDATE(, ukf_test_sizes::Filter5x6, 2);
template class UnscentedKalmanFilter<24, 15>;

} // namespace bv
