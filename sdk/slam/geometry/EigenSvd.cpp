/*
 * Compiles the two Jacobi SVD classes that the header declares extern.
 */
#include "slam/geometry/EigenDecompositions.h"

template class Eigen::JacobiSVD<Eigen::MatrixXd>;
template class Eigen::JacobiSVD<Eigen::Matrix3d>;
