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

} // namespace bv
