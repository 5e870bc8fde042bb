#pragma once

// The arithmetic of the forward block paths on lanes of four pixels, written once over the
// operations of a register type: the 128-bit SSSE3 ones (ColorConversionSimd.cpp) and the 256-bit
// AVX2 ones (ColorConversionAvx2.cpp), whose instructions treat each 128-bit lane alike. Included
// only by those two files, each built for its instruction set; everything here has internal
// linkage, so each keeps its own code.
//
// Luma: each pixel's bytes shuffled to R, G, G, B and multiplied and added by (77, 51, 99, 29) into
// two words, whose horizontal sum is 77R + 150G + 29B. Chroma: per row the sums of each channel
// over a pixel pair (a shuffle to R0 R1 G0 G1 B0 B1 and a multiply-add by one), both rows added
// and shifted right by 2 give the 2x2 means (R, G, B, 0), packed to bytes by the caller; a shuffle
// to B B R G R R G B and a multiply-add by (127, 1, -43, -85, 127, 1, -107, -21) give
// 128B - 43R - 85G and 128R - 107G - 21B in word pairs, and their horizontal sums v lie within
// -32,640 to 32,640, so (v >> 8) + 128 with the arithmetic shift equals the logical
// (32768 + v) >> 8 of the fixed-point formulas.

#include "frames/kernels/ColorConversionBlocks.h"

namespace {

// Ops: the register type V; broadcast (16 bytes into every lane); shuffle, maddubs, hadd and add
// of 16-bit words; srli<N> and srai<N> shifts of 16-bit words.
template <class Ops>
struct LaneArithmetic {
    using V = typename Ops::V;
    V luma, lumaWeights, pairs, ones, chromaLow, chromaHigh, chromaWeights;

    explicit LaneArithmetic(const PixelLayout& l)
    {
        alignas(16) static constexpr int8_t allOnes[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        const LaneShuffles s = laneShuffles(l);
        luma = Ops::broadcast(s.luma);
        lumaWeights = Ops::broadcast(s.lumaWeights);
        pairs = Ops::broadcast(s.pairs);
        ones = Ops::broadcast(allOnes);
        chromaLow = Ops::broadcast(s.chromaLow);
        chromaHigh = Ops::broadcast(s.chromaHigh);
        chromaWeights = Ops::broadcast(s.chromaWeights);
    }

    // The luma words of the pixels of a and b, lane by lane: a's four, then b's four.
    V lumaOf(V a, V b) const
    {
        const V wa = Ops::maddubs(Ops::shuffle(a, luma), lumaWeights);
        const V wb = Ops::maddubs(Ops::shuffle(b, luma), lumaWeights);
        return Ops::template srli<8>(Ops::hadd(wa, wb));
    }

    // The mean words (R, G, B, 0) of the two 2x2 blocks of each lane of the two rows.
    V meansOf(V top, V bottom) const
    {
        const V t = Ops::maddubs(Ops::shuffle(top, pairs), ones);
        const V b = Ops::maddubs(Ops::shuffle(bottom, pairs), ones);
        return Ops::template srli<2>(Ops::add(t, b));
    }

    // Cb - 128 and Cr - 128 (words, in that order) of the four blocks of each lane of mean bytes.
    V chromaOf(V means) const
    {
        const V lo = Ops::maddubs(Ops::shuffle(means, chromaLow), chromaWeights);
        const V hi = Ops::maddubs(Ops::shuffle(means, chromaHigh), chromaWeights);
        return Ops::template srai<8>(Ops::hadd(lo, hi));
    }
};

} // namespace
