/*
 * A matrix of doubles on the heap that deletes its array only while it holds the ownership flag.
 * Copying allocates a new array, moving hands the array over and leaves the source empty with
 * sizes 0 by 0. Both assignments release the old array first and rely on the empty state this
 * leaves.
 */
#include "slam/records/OwnedMatrix.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace bv {
namespace slam {

namespace {

size_t valueCount(int32_t rows, int32_t columns)
{
    if (rows <= 0 || columns <= 0)
        return 0;
    // Widened before multiplying: 50000 by 50000 is 2500000000, which would overflow int32.
    return static_cast<size_t>(rows) * static_cast<size_t>(columns);
}

} // namespace

OwnedMatrix::OwnedMatrix(int32_t rows, int32_t columns) : rows_(rows), columns_(columns)
{
    const size_t count = valueCount(rows, columns);
    if (count > 0) {
        // The trailing parentheses set the values to zero. With a zero or negative size nothing is
        // allocated, yet the sizes stay as given.
        data_ = new double[count]();
        owns_ = true;
    }
}

OwnedMatrix::OwnedMatrix(const OwnedMatrix& other) { copyFrom(other); }

OwnedMatrix::OwnedMatrix(OwnedMatrix&& other) noexcept
    : data_(other.data_), owns_(other.owns_), rows_(other.rows_), columns_(other.columns_)
{
    // The source must forget the array, or both destructors would delete it.
    other.data_ = nullptr;
    other.owns_ = false;
    other.rows_ = other.columns_ = 0;
}

OwnedMatrix& OwnedMatrix::operator=(const OwnedMatrix& other)
{
    if (this != &other) {
        release();
        copyFrom(other);
    }
    return *this;
}

OwnedMatrix& OwnedMatrix::operator=(OwnedMatrix&& other) noexcept
{
    if (this != &other) {
        release();
        // This matrix is empty after release, so swapping gives the source that empty state.
        std::swap(data_, other.data_);
        std::swap(owns_, other.owns_);
        std::swap(rows_, other.rows_);
        std::swap(columns_, other.columns_);
    }
    return *this;
}

OwnedMatrix::~OwnedMatrix() { release(); }

void OwnedMatrix::release()
{
    if (owns_)
        delete[] data_;
    data_ = nullptr;
    owns_ = false;
    rows_ = columns_ = 0;
}

// Expects this matrix to be empty, since an array still held here would be overwritten and leaked.
void OwnedMatrix::copyFrom(const OwnedMatrix& other)
{
    // Sizes are copied as they are; values only when both sizes are positive. A failed allocation
    // leaves this matrix empty and propagates.
    const size_t count = valueCount(other.rows_, other.columns_);
    if (count > 0 && other.data_ != nullptr) {
        data_ = new double[count];
        owns_ = true;
        std::copy(other.data_, other.data_ + count, data_);
    }
    rows_ = other.rows_;
    columns_ = other.columns_;
}

} // namespace slam
} // namespace bv
