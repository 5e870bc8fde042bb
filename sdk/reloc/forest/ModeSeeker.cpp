/*
 * Builds the vote-weighting functions passed to ModeSeeker3f::findModes, either from a ready
 * cut-off and coefficient or from a bandwidth.
 */
#include "reloc/forest/ModeSeeker.h"

namespace bv::reloc {

ModeSeeker3f::Kernel gaussianVoteKernel(float cutoff, float coefficient)
{
    return [cutoff, coefficient](int32_t, const ScenePoint& vote, const ScenePoint& centre) {
        float squared = 0;
        for (int k = 0; k < 3; ++k) {
            const float d = vote[k] - centre[k];
            squared += d * d;
        }
        if (std::sqrt(squared) > cutoff)
            return 0.0f;
        return std::exp(coefficient * squared);
    };
}

ModeSeeker3f::Kernel gaussianVoteKernelForSigma(float sigma)
{
    // Sigma 0.1 gives cut-off 0.3 and coefficient -50, so a vote at the cut-off still weighs
    // exp(-4.5), about 0.011, and counts as support.
    const float cutoff = static_cast<float>(3.0 * static_cast<double>(sigma));
    const float sigmaSquared = sigma * sigma;
    const float coefficient = static_cast<float>(-0.5 / static_cast<double>(sigmaSquared));
    return gaussianVoteKernel(cutoff, coefficient);
}

} // namespace bv::reloc
