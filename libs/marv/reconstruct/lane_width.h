#pragma once

// The SIMD width of the fusion kernels, chosen at run time: eight lanes where the processor has
// AVX2, four with SSE2, one otherwise, or narrower where a caller forces it to compare a kernel
// with its narrower references.

namespace marv {

// True on x86-64 processors that run AVX2.
bool processorHasAvx2();

// The lanes a kernel uses when at most `allowed` (8, 4 or 1) are allowed.
int laneWidth(int allowed);

// The same for a kernel's `Lanes` choice (Widest, Four or One).
template <class Lanes>
int laneWidth(Lanes chosen)
{
    return laneWidth(chosen == Lanes::Widest ? 8 : chosen == Lanes::Four ? 4 : 1);
}

} // namespace marv
