/*
 * Carries out reset, validity and swap for the two matrix payloads. The colour-frame payload works
 * through the record behind its handle, so the handle itself stays put, while the matrix pair is a
 * plain value. The pair's constructor runs reset, so a new pair starts out invalid.
 */
#include "frames/session/MatrixPayloads.h"

#include "frames/color/MultiCameraColorFrameThat.h"

#include <cstring>
#include <utility>

namespace KV {

namespace {

// The quiet NaN with the sign bit set.
double negativeQuietNan()
{
    // Copying the bits keeps the exact pattern, which arithmetic on a NaN need not.
    const uint64_t bits = 0xFFF8000000000000ull;
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

} // namespace

bool allCamerasValid(const MultiCameraColorFrame& frame)
{
    // The count test comes first because the loop alone would call a frame with no cameras valid.
    bool valid = frame.getNumberOfCameras() > 0;
    for (int i = 0; i < frame.getNumberOfCameras(); ++i)
        valid = valid && frame.isValid(i);
    return valid;
}

void MultiCameraColorFrameWithMatrix::reset()
{
    matrix = Matrix4::identity();
    // Only this payload's share goes; the handle and its record stay.
    frame.that()->frame.reset();
}

bool MultiCameraColorFrameWithMatrix::isValid() const { return allCamerasValid(frame); }

void MultiCameraColorFrameWithMatrix::swap(MultiCameraColorFrameWithMatrix& other) noexcept
{
    std::swap(matrix, other.matrix);
    // Exchanges what the two records hold; each handle keeps its own record.
    frame.that()->frame.swap(other.frame.that()->frame);
}

void MatrixPairWithDoubles::reset()
{
    firstValue = negativeQuietNan();
    secondValue = negativeQuietNan();
    firstMatrix = Matrix4::nan();
    secondMatrix = Matrix4::nan();
}

bool MatrixPairWithDoubles::isValid() const
{
    return !(firstMatrix.hasNan() && secondMatrix.hasNan());
}

void MatrixPairWithDoubles::swap(MatrixPairWithDoubles& other) noexcept
{
    std::swap(firstValue, other.firstValue);
    std::swap(secondValue, other.secondValue);
    std::swap(firstMatrix, other.firstMatrix);
    std::swap(secondMatrix, other.secondMatrix);
}

} // namespace KV
