#pragma once

// What the alignment kernels of one pyramid level read, gathered once per call: the live samples
// and their camera, the warp, the reference images and camera, the shift mapping and the gates.
// Internal to the dense aligner's kernels.

#include "frames/camera/UndistortionMapCache.h"
#include "tracking/dense/alignment/DenseAligner.h"

#include <memory>

struct DenseAligner::Level {
    // Live side.
    const DepthSample* samples = nullptr;
    int32_t sampleCount = 0;
    float liveFx, liveFy, liveCx, liveCy;
    // Undistorted positions of the live level's pixels (x, y a pixel, row-major), or null.
    std::shared_ptr<const UndistortionMap> map;
    const float* undistorted = nullptr;
    int32_t liveWidth = 0;

    // Warp: T (live to reference), B·T, and the rotation of B projected onto the nearest
    // rotation; all column-major with the translation last.
    float T[12];
    float BT[12];
    float RB[9];
    bool direct = false; // B is the identity: p = B·T·x and gT = grad

    // Reference side (sizes: the smallest of the shift, depth and normal images).
    const DepthImage* refDepth = nullptr;
    const DepthImage* refShift = nullptr;
    const NormalImage* refNormals = nullptr;
    int32_t refWidth = 0;
    int32_t refHeight = 0;
    KV::Intrinsics refIntrinsics;
    float refFx, refFy, refCx, refCy;

    // The live frame's shift mapping q = K1 / (1000 z' − z0) − K2 and its slope K3.
    float K1, K2, z0, K3;

    float minDepth, maxDepth;
    float noiseQuadratic, noiseLinear, noiseConstant;

    // The pixel position of sample i.
    void pixelOf(const DepthSample& s, float& u, float& v) const
    {
        if (undistorted) {
            const float* at = undistorted + (size_t(s.row) * size_t(liveWidth) + s.column) * 2;
            u = at[0];
            v = at[1];
        } else {
            u = float(s.column) + 0.5f;
            v = float(s.row) + 0.5f;
        }
    }

    // The depth gate at live depth z (metres): |d − z'| may reach this much.
    float gate(float z) const
    {
        const float zg = z > kGateMinDepth ? z : kGateMinDepth;
        return noiseQuadratic * zg * zg + noiseLinear * zg + noiseConstant;
    }

    static constexpr float kGateMinDepth = 0.5f;        // metres
    static constexpr float kMinWarpedDepth = 1e-5f;     // metres
    static constexpr float kMillimetresToMetres = 0.001f;
    static constexpr float kMetresToMillimetres = 1000.0f;
};

namespace dense_kernels {

// The per-sample warp of the four-lane kernels, on one lane, in the order the SSE2 code follows:
// the point x = K⁻¹(u z, v z, z), p = T·x, w = B·T·x, its projection (u', v') into the reference
// and the shift value q of w. Returns false when the depth range, the warped depth or the
// projection bounds reject it.
bool warpLane(const DenseAligner::Level& level, float u, float v, float z, float p[3], float w[3],
              float& uProjected, float& vProjected, float& q);

// The lookups after the warp: the depth gate and the nearest reference normal and shift; writes
// the normal and the residual. Returns false when the sample is rejected.
bool lookUpNearest(const DenseAligner::Level& level, float z, const float w[3], float uProjected,
                   float vProjected, float q, float normal[3], float& residual);

// The Jacobian row of an accepted sample: grad of the residual with respect to the warped point
// w, gT = R_Bᵀ grad (grad itself when direct), J = (p × gT, gT).
void jacobian(const DenseAligner::Level& level, const float w[3], const float p[3],
              const float n[3], float J[6]);

// The shift-noise weight of a warped depth (metres): t = noiseScale·K3 / (1000 z')²,
// w = 2 / (t² + 1); 1 when noiseScale is NaN.
float shiftNoiseWeight(float noiseScale, float K3, float warpedDepth);

} // namespace dense_kernels
