#pragma once

// A row-major matrix view over memory the caller owns: the descriptor rows handed to the
// nearest-neighbour index (bytes, one descriptor per row) and the index's outputs (row numbers
// and distances as int32_t). Rows lie stride elements apart.

#include <cstdint>

namespace bv {

template <typename T>
struct DenseMatrix {
    uint64_t rows = 0;
    uint64_t cols = 0;   // elements per row
    uint64_t stride = 0; // elements from the start of one row to the next
    T* data = nullptr;

    DenseMatrix() = default;
    DenseMatrix(T* data_, uint64_t rows_, uint64_t cols_)
        : rows(rows_), cols(cols_), stride(cols_), data(data_)
    {
    }
    DenseMatrix(T* data_, uint64_t rows_, uint64_t cols_, uint64_t stride_)
        : rows(rows_), cols(cols_), stride(stride_), data(data_)
    {
    }

    T* row(uint64_t i) const { return data + i * stride; }
};

using DescriptorMatrix = DenseMatrix<const uint8_t>;
using IndexMatrix = DenseMatrix<int32_t>;

} // namespace bv
