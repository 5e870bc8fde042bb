#pragma once

// Bilinear shrinking of 8-bit grey images, the resampling between pyramid levels, giving the
// pixels the pyramid has always had (those of OpenCV's bilinear resize of 8-bit images):
// - output pixel x reads source position fx = float((x + 0.5) · scale − 0.5), scale the double
//   source ÷ output size, at column floor(fx) (clamped into the image) with the weights
//   1 − frac and frac in 11-bit fixed point, rounded halves to even;
// - each source row is weighted along x in 32-bit integers and shifted right by 4 into 16 bits;
// - two such rows, with the row weights found the same way along y, are combined as
//   (((a · wa) >> 16) + ((b · wb) >> 16) + 2) >> 2, saturated to 0…255.
// Exactly halving both sizes is not this case (it averages 2 × 2 blocks) and is not covered.

#include <cstdint>
#include <memory>

namespace bv {

// True when PyramidShrink handles these sizes: every size at least 1, the output no larger than
// the source along either axis, and not exactly half of it along both.
bool shrinksPyramidRows(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height);

// One resampling of given sizes, prepared once, whose output rows can be filled in bands, also
// on several threads at once: every band gives exactly the rows the whole image gives.
class PyramidShrink
{
public:
    // Resamples sourceWidth × sourceHeight pixels into width × height; the source and output
    // rows must not overlap. Invalid (filling nothing) for sizes shrinksPyramidRows rejects. With
    // allowVector false the scalar code runs everywhere (a test compares the two).
    PyramidShrink(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height,
                  bool allowVector = true);

    bool valid() const { return m_plan != nullptr; }
    // Output rows; 0 when invalid.
    int32_t height() const;
    // Fills the output rows [rowBegin, rowEnd), clamped to the output, from the source image of
    // the prepared size. Bands of one image may be filled concurrently.
    void shrinkRows(const uint8_t* source, int64_t sourceStride, uint8_t* destination,
                    int64_t destinationStride, int32_t rowBegin, int32_t rowEnd) const;

private:
    struct Plan;
    std::shared_ptr<const Plan> m_plan;
};

} // namespace bv
