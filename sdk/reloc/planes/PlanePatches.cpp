/*
 * Cuts a square grey patch around a sample and scores how well it matches another image through a
 * homography. cutPatch fills two parallel lists, and warpedPatchCost pairs them by index, so both
 * must come from the same cut, with the same centre and patch size. A patch that does not fit
 * yields false or NaN instead of a partial result.
 */
#include "reloc/planes/PlanePatches.h"

#include "slam/records/ImageSampling.h"

namespace bv {
namespace planes {

bool cutPatch(const CameraImage& image, PixelPoint centre, int32_t patchSize, std::vector<float>& values,
              std::vector<PixelPoint>& positions)
{
    values.clear();
    positions.clear();
    const int32_t a = patchSize;
    // Truncation centres odd sizes and shifts even ones: size 7 spans -3 to +3 around the centre,
    // size 8 spans -4 to +3.
    const float half = float(int32_t(float(a) * 0.5f));
    const float left = centre[0] - half, top = centre[1] - half;
    // The condition is a negated conjunction so that NaN, which fails every comparison, is
    // rejected too. With width 100 and size 7, left = 93.5 passes, as its last column 99.5
    // truncates to 99.
    if (!(a > 0 && left >= 0.0f && top >= 0.0f && left + float(a - 1) < float(image.width) &&
          top + float(a - 1) < float(image.height)))
        return false;
    values.reserve(size_t(a) * size_t(a));
    positions.reserve(size_t(a) * size_t(a));
    for (int32_t i = 0; i < a; ++i) {
        // Truncation equals rounding down here because top was checked to be non-negative. Rows
        // are stepped by stride, which need not equal the width.
        const uint8_t* row = image.pixels.data() + int64_t(top + float(i)) * image.stride;
        for (int32_t k = 0; k < a; ++k) {
            positions.push_back({left + float(k), top + float(i)});
            values.push_back(float(row[int32_t(left + float(k))]));
        }
    }
    return true;
}

float warpedPatchCost(const CameraImage& target, const PlaneHomography& H, PixelPoint centre, int32_t patchSize,
                      const std::vector<PixelPoint>& positions, const std::vector<float>& values,
                      HistogramDistance distance, int32_t costFunction)
{
    constexpr float kInvalidCost = std::numeric_limits<float>::quiet_NaN();
    const float half = float(int32_t(float(patchSize) * 0.5f));
    // Testing the corners first rejects most misfits before any allocation or sampling. For even
    // sizes this is stricter than the patch itself: at size 8 the corner lies at +4 while
    // positions end at +3.
    for (const PixelPoint corner : {PixelPoint{centre[0] - half, centre[1] - half},
                                    PixelPoint{centre[0] + half, centre[1] - half},
                                    PixelPoint{centre[0] - half, centre[1] + half},
                                    PixelPoint{centre[0] + half, centre[1] + half}}) {
        const PixelPoint q = mapPixel(H, corner);
        if (!slam::containsSamplePoint(target, q[0], q[1]))
            return kInvalidCost;
    }
    std::vector<float> warped(positions.size());
    for (size_t i = 0; i < warped.size(); ++i) {
        const PixelPoint q = mapPixel(H, positions[i]);
        // Each position is tested again before it is sampled, so the bilinear read does not rest
        // on the corner test alone.
        if (!slam::containsSamplePoint(target, q[0], q[1]))
            return kInvalidCost;
        warped[i] = slam::sampleBilinear(target, q[0], q[1]);
    }
    float cost = distance(values, warped.data());
    // Turns a summed difference into a mean per pixel, so costs compare across patch sizes: 490
    // over a 7 × 7 patch becomes 10. The cosine cost is left as it is.
    if (costFunction == kHistogramL1 || costFunction == kHistogramCenteredL1)
        cost /= float(values.size());
    return cost;
}

} // namespace planes
} // namespace bv
