// The double and four-component Jet forms of the rotation and pose routines, compiled once here so
// that a change that breaks either form fails in this module rather than in a distant residual.
#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/QuaternionLogMap.h"
#include "slam/geometry/Se3Pose.h"

#include <ceres/jet.h>

namespace bv {

using RotationJet = ceres::Jet<double, 4>;

template Eigen::Quaternion<double>& quaternionExpMap<double>(Eigen::Quaternion<double>&,
                                                             const Eigen::Matrix<double, 3, 1>&);
template Eigen::Quaternion<RotationJet>& quaternionExpMap<RotationJet>(
    Eigen::Quaternion<RotationJet>&, const Eigen::Matrix<RotationJet, 3, 1>&);
template Eigen::Matrix<double, 3, 1> quaternionLogMap<double>(const double*);
template Eigen::Matrix<RotationJet, 3, 1> quaternionLogMap<RotationJet>(const RotationJet*);
template double* quaternionProductRenormalized<double>(double*, const double*);
template RotationJet* quaternionProductRenormalized<RotationJet>(RotationJet*, const RotationJet*);
template struct Se3Pose<double>;
template struct Se3Pose<RotationJet>;
// The Jet sizes of the line costs: ray depths (2), endpoints (6), pose and endpoints (13).
template struct Se3Pose<ceres::Jet<double, 2>>;
template struct Se3Pose<ceres::Jet<double, 6>>;
template struct Se3Pose<ceres::Jet<double, 13>>;

} // namespace bv
