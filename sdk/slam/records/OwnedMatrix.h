#pragma once

// A dynamic matrix of doubles that may own its buffer: the estimate blocks of a frame keep three.
// Copies deep-copy the values into an owned buffer; a matrix with a zero dimension holds no buffer.

#include <cstdint>

namespace bv {
namespace slam {

class OwnedMatrix
{
public:
    OwnedMatrix() = default;
    // rows × columns values, zero, owned (none when a dimension is not positive).
    OwnedMatrix(int32_t rows, int32_t columns);
    OwnedMatrix(const OwnedMatrix& other);
    OwnedMatrix(OwnedMatrix&& other) noexcept;
    OwnedMatrix& operator=(const OwnedMatrix& other);
    OwnedMatrix& operator=(OwnedMatrix&& other) noexcept;
    ~OwnedMatrix();

    int32_t rows() const { return rows_; }
    int32_t columns() const { return columns_; }
    bool ownsBuffer() const { return owns_; }
    double* data() { return data_; }
    const double* data() const { return data_; }
    // Element (row, column), column-major.
    double& at(int32_t row, int32_t column) { return data_[row + rows_ * column]; }
    double at(int32_t row, int32_t column) const { return data_[row + rows_ * column]; }

private:
    void release();
    void copyFrom(const OwnedMatrix& other);

    double* data_ = nullptr;
    bool owns_ = false;
    int32_t rows_ = 0;
    int32_t columns_ = 0;
};

} // namespace slam
} // namespace bv
