#pragma once

// Point-to-plane ICP with projective data association, coarse to fine over the frames' pyramids.
// Reference samples (IcpFrame) are projected into the live depth image through the current pose;
// a live pixel whose depth agrees with the projected point within the sensor's noise
// (a·m² + b·m + c, m = max(0.5 m, z)) pairs with the sample. Each Gauss-Newton step minimises
//   Σ w (n · (q − T p))²,  p the live point, q and n the reference point and normal,
// linearised as r = n · (q − p'), J = (p' × n, n) (rotation first), H = Σ w J Jᵀ, g = Σ w J r,
// δ = H⁻¹ g and T ← exp(δ) · T. Sums run in double precision.
//
// Poses: align's poses map live-camera points to reference-camera points (metres);
// findCorrespondences takes the inverse (reference to live). A result that turned more than
// 15° (10° after a failed frame) or moved more than √0.1 m (√0.15 m) from the initial pose is
// refused. Failures give false; nothing is logged or thrown. One thread at a time.

#include "base/geometry/Pose3.h"
#include "tracking/dense/variants/icp/IcpFrame.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <vector>

namespace bv {

// One live pixel paired with a reference sample. The sample index is 32-bit: a level of a large
// frame easily holds more than 65,536 samples.
struct IcpCorrespondence {
    int16_t column;
    int16_t row;
    uint32_t sampleIndex;
    uint16_t depthFifthMm; // live depth in units of 0.2 mm, truncated
};

class IcpAligner
{
public:
    static constexpr double kMinDeterminant = 1e-15;
    static constexpr float kMinEigenRatioTest = 1e-15f; // ratios at or below: test off
    static constexpr float kSmallRotationCos = 0.99999f;
    static constexpr float kSmallTranslationSq = 9.999999e-9f;
    // Live depths are stored in fifths of a millimetre.
    static constexpr float kDepthUnitsPerMm = 5.0f;

    // iterationSchedule: iterations per pyramid level, finest first (levels with 0 or fewer are
    // skipped); camera: the live frame's camera.
    IcpAligner(const std::vector<int32_t>& iterationSchedule, const KV::Intrinsics& camera);
    ~IcpAligner();

    // Aligns live onto reference from initial (live to reference). Prepares live as live side
    // and reference as reference side when they are not (sampleFraction, minSamples, no pose).
    // lostFlag picks the tighter limits of a tracker that failed its last frame. weightingMode:
    // 1 → 1/z, 2 → 1/z², 3 → 1/z⁴, 4 → 1/z⁶, 5 → the sensor-noise weight, other values 1.
    // useDistortion moves live pixels through the camera's radial distortion. True with out set
    // on success; out untouched otherwise.
    bool align(IcpFrame& live, IcpFrame& reference, Pose3f& out, const Pose3f& initial,
               bool lostFlag, float sampleFraction, int32_t minSamples, int32_t weightingMode,
               bool useDistortion);

    // Pairs the reference samples of a level with live pixels; poseReferenceToLive maps
    // reference-camera points into the live camera. Replaces the buffer's contents.
    void findCorrespondences(std::vector<IcpCorrespondence>& buffer, const IcpFrame& live,
                             const IcpFrame& reference, int32_t level,
                             const Pose3f& poseReferenceToLive, bool useDistortion);
    // The weighted normal equations of the correspondences (H row-major 6 × 6, g six values).
    void accumulateNormalEquations(const std::vector<IcpCorrespondence>& buffer,
                                   const IcpFrame& live, const IcpFrame& reference, int32_t level,
                                   const Pose3f& poseLiveToReference, float H[36], float g[6],
                                   int32_t weightingMode, bool useDistortion);
    // Whether the rotation and translation blocks of H have smallest / largest eigenvalue ratios
    // of at least the minima (a minimum at or below 1e-15 switches its test off). With store the
    // translation block's extreme eigenvalues are kept.
    bool isWellConditioned(const float H[36], bool store);

    // The weight of a live depth z (metres) in a weighting mode.
    static float depthWeight(float z, int32_t weightingMode);
    // The depth-agreement tolerance at live depth z (metres).
    float depthTolerance(float z) const;

    KV::Intrinsics camera;
    std::vector<int32_t> iterationSchedule;
    float minEigenRatioTranslation = 0.01f;
    float minEigenRatioRotation = 0.003f;
    float cosMaxRotation;
    float maxTranslationSq = 0.1f;
    float cosMaxRotationLost;
    float maxTranslationSqLost = 0.15f;
    float maxDepth = 3.5f; // metres; live depth must be below
    float minDepth = 0.3f; // metres; live depth must be above
    float largestEigenvalue;
    float smallestEigenvalue;
    int32_t alignCount = 0;
    int32_t iterationCount = 0;
    float depthNoiseA = 0.00125f;
    float depthNoiseB = 0.0125f;
    float depthNoiseC = 0.02f;
    std::vector<float> lookUp;
    std::vector<IcpCorrespondence> correspondences;
};

} // namespace bv
