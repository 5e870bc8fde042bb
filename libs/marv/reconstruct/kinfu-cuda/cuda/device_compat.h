#pragma once

// Qualifiers of the functions that both the CUDA kernels and the host code run. Under nvcc they
// become __host__ __device__; a plain C++ compiler sees ordinary inline functions, so the same
// maths can be tested on the CPU.

#if defined(__CUDACC__)
#define KF_HOST_DEVICE __host__ __device__
#else
#define KF_HOST_DEVICE
#endif

#define KF_HD_INLINE KF_HOST_DEVICE inline
