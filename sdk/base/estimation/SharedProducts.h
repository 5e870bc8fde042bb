#pragma once

// Eigen's general product kernels for double matrices of dynamic size (or too large for its
// coefficient-wise product), compiled once (SharedProducts.cpp). Every file that multiplies such
// matrices, solves a triangular system with several right-hand sides or multiplies one by a
// vector otherwise compiles its own copy of the blocked kernels (all of them together take 3 s,
// the few a file uses 1-2 s). A file that includes this header (before its products) calls these
// instead: the same code built with the same options, so every product stays bit for bit what it
// was.
//
// The kernels named here are the ones the library and its tests use: the column-major block
// kernel with its packing routines, the matrix-matrix and rank-update drivers for the storage
// orders that occur, the triangular solves with a matrix of right-hand sides and the
// matrix-vector kernels. Other forms compile their own copy as before.

#include <Eigen/Core>

namespace bv::sharedproducts {

using Index = Eigen::Index;
using Packet = Eigen::internal::packet_traits<double>::type;
template <int Order>
using ConstMapper = Eigen::internal::const_blas_data_mapper<double, Index, Order>;
using ResultMapper = Eigen::internal::blas_data_mapper<double, Index, Eigen::ColMajor, Eigen::Unaligned, 1>;

} // namespace bv::sharedproducts

#define KV_SHARED_PRODUCT_KERNELS(prefix)                                                              \
  prefix struct Eigen::internal::gebp_kernel<double, double, Eigen::Index,                             \
                                             bv::sharedproducts::ResultMapper, 4, 4, false, false>;   \
  prefix struct Eigen::internal::gemm_pack_lhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ConstMapper<Eigen::ColMajor>, 4,   \
                                               2, bv::sharedproducts::Packet, Eigen::ColMajor, false, \
                                               false>;                                                 \
  prefix struct Eigen::internal::gemm_pack_lhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ConstMapper<Eigen::RowMajor>, 4,   \
                                               2, bv::sharedproducts::Packet, Eigen::RowMajor, false, \
                                               false>;                                                 \
  prefix struct Eigen::internal::gemm_pack_lhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ResultMapper, 4, 2,                \
                                               bv::sharedproducts::Packet, Eigen::ColMajor, false,    \
                                               true>;                                                  \
  prefix struct Eigen::internal::gemm_pack_rhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ConstMapper<Eigen::ColMajor>, 4,   \
                                               Eigen::ColMajor, false, false>;                         \
  prefix struct Eigen::internal::gemm_pack_rhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ConstMapper<Eigen::RowMajor>, 4,   \
                                               Eigen::RowMajor, false, false>;                         \
  prefix struct Eigen::internal::gemm_pack_rhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ConstMapper<Eigen::RowMajor>, 4,   \
                                               Eigen::RowMajor, false, true>;                          \
  prefix struct Eigen::internal::gemm_pack_rhs<double, Eigen::Index,                                   \
                                               bv::sharedproducts::ResultMapper, 4, Eigen::ColMajor,  \
                                               false, true>;                                           \
  prefix struct Eigen::internal::general_matrix_matrix_product<                                        \
      Eigen::Index, double, Eigen::ColMajor, false, double, Eigen::ColMajor, false, Eigen::ColMajor, 1>; \
  prefix struct Eigen::internal::general_matrix_matrix_product<                                        \
      Eigen::Index, double, Eigen::ColMajor, false, double, Eigen::RowMajor, false, Eigen::ColMajor, 1>; \
  prefix struct Eigen::internal::general_matrix_matrix_product<                                        \
      Eigen::Index, double, Eigen::RowMajor, false, double, Eigen::ColMajor, false, Eigen::ColMajor, 1>; \
  prefix struct Eigen::internal::general_matrix_matrix_triangular_product<                             \
      Eigen::Index, double, Eigen::ColMajor, false, double, Eigen::RowMajor, false, Eigen::ColMajor, 1, \
      Eigen::Lower, 0>;                                                                                \
  prefix struct Eigen::internal::triangular_solve_matrix<double, Eigen::Index, Eigen::OnTheLeft,       \
                                                         Eigen::Lower | Eigen::UnitDiag, false,        \
                                                         Eigen::ColMajor, Eigen::ColMajor, 1>;         \
  prefix struct Eigen::internal::triangular_solve_matrix<double, Eigen::Index, Eigen::OnTheLeft,       \
                                                         Eigen::Upper, false, Eigen::ColMajor,         \
                                                         Eigen::ColMajor, 1>;                          \
  prefix struct Eigen::internal::triangular_solve_matrix<double, Eigen::Index, Eigen::OnTheRight,      \
                                                         Eigen::Upper, false, Eigen::RowMajor,         \
                                                         Eigen::ColMajor, 1>;                          \
  prefix struct Eigen::internal::triangular_solve_matrix<double, Eigen::Index, Eigen::OnTheRight,      \
                                                         Eigen::Lower, false, Eigen::RowMajor,         \
                                                         Eigen::ColMajor, 1>;                          \
  prefix struct Eigen::internal::triangular_solve_matrix<double, Eigen::Index, Eigen::OnTheRight,      \
                                                         Eigen::Upper | Eigen::UnitDiag, false,        \
                                                         Eigen::RowMajor, Eigen::ColMajor, 1>;         \
  prefix struct Eigen::internal::triangular_solve_matrix<double, Eigen::Index, Eigen::OnTheLeft,       \
                                                         Eigen::Upper | Eigen::UnitDiag, false,        \
                                                         Eigen::RowMajor, Eigen::ColMajor, 1>;         \
  prefix struct Eigen::internal::general_matrix_vector_product<                                        \
      Eigen::Index, double, bv::sharedproducts::ConstMapper<Eigen::ColMajor>, Eigen::ColMajor, false,  \
      double, bv::sharedproducts::ConstMapper<Eigen::RowMajor>, false, 0>;                            \
  prefix struct Eigen::internal::general_matrix_vector_product<                                        \
      Eigen::Index, double, bv::sharedproducts::ConstMapper<Eigen::ColMajor>, Eigen::ColMajor, false,  \
      double, bv::sharedproducts::ConstMapper<Eigen::ColMajor>, false, 0>;                            \
  prefix struct Eigen::internal::general_matrix_vector_product<                                        \
      Eigen::Index, double, bv::sharedproducts::ConstMapper<Eigen::RowMajor>, Eigen::RowMajor, false,  \
      double, bv::sharedproducts::ConstMapper<Eigen::ColMajor>, false, 0>;                            \
  prefix struct Eigen::internal::general_matrix_vector_product<                                        \
      Eigen::Index, double, bv::sharedproducts::ConstMapper<Eigen::RowMajor>, Eigen::RowMajor, false,  \
      double, bv::sharedproducts::ConstMapper<Eigen::RowMajor>, false, 1>;

// The packet type's alignment attributes do not take part in the template's identity (Eigen names
// the same type inside its own headers, where this warning is off).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
KV_SHARED_PRODUCT_KERNELS(extern template)
#pragma GCC diagnostic pop
