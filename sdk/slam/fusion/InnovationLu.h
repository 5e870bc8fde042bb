#pragma once

// The LU factorisation of the fusion filters' innovation covariances, compiled once: the IMU
// fusion filter's three measurement sizes (6, 7 and 10 values), of both state sizes, and the
// relative-pose filter's 6-value measurement factorise the same K×K matrices. The factorisations
// are instantiated in FusionFilterSteps18.cpp; a file that includes this header before the
// filter's update is instantiated uses that copy instead of compiling its own (the same code with
// the same options, so every result stays bit for bit what it was).

#include <Eigen/Core>
#include <Eigen/LU>

extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>>::compute();
extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 7, 7>>::compute();
extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 10, 10>>::compute();
