#pragma once

// Dense depth alignment: the rigid pose that carries a live DenseTrackingFrame onto a reference
// one, by Gauss-Newton over the frames' pyramid (coarsest level first) on point-to-plane distances
// in (column, row, shift value) space. After the iterations a result that moved too far from the
// initial pose fails, and optionally one whose final warp leaves too few pixels consistent with
// the reference surface.
//
// Poses map live-camera points to reference-camera points (metres). Increments are twists
// (ωx, ωy, ωz, tx, ty, tz), rotation first, applied as T ← exp(twist)·T. The 6×6 normal
// equations are accumulated in floats (four lanes in the SSE2 kernels) and solved in doubles.
//
// One aligner is used by one thread at a time: its scratch arrays are members so that repeated
// calls do not reallocate. Failures are reported only through the result; nothing is logged.

#include "base/geometry/Pose3.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <vector>

// A point or a normal of the aligner's scratch arrays.
struct AlignerVector3 {
    float x, y, z;
};

// Which realisation the four-lane kernels run: SSE2 intrinsics, or the plain scalar code that
// computes the same lanes in the same order (the reference of the SSE2 code, and its fallback on
// processors without SSE2).
enum class LaneKernelPath : int32_t { Sse2 = 0, PlainLanes = 1 };

class DenseAligner
{
public:
    // Gates of the alignment.
    static constexpr double kMinDeterminant = 1e-15;
    static constexpr float kSmallRotationCos = 0.99999f;      // about 0.26 degrees
    static constexpr float kSmallTranslationSq = 1e-8f;       // square metres
    static constexpr float kMinEigenRatioTest = 1e-15f;       // ratios at or below: test off
    static constexpr float kConsistencyThreshold = 2.0f;      // shift-space distance
    // Robust scale and weights (median absolute deviation; biweight and Huber thresholds).
    static constexpr float kMadToSigma = 1.4826f;
    static constexpr float kBiweightThreshold = 1.345f;
    static constexpr float kHuberThreshold = 4.685f;
    // The scalar kernel refuses reference lenses whose distortion exceeds this many pixels per
    // 640 of width at the left edge.
    static constexpr float kNegligibleDistortionPixels = 6.0f;

    explicit DenseAligner(const std::vector<int32_t>& iterationsPerLevel);
    ~DenseAligner();

    // Aligns live onto reference (both built), starting at initialPose. On success writes the
    // pose to outPose and returns true; on failure outPose keeps its contents. tightLimits picks
    // the tight motion limits. sampleFraction and minSamples drive the live sampling. undistort
    // moves live pixels through their undistortion map. robustKind 0 runs the plain kernel,
    // other values the robust one. Eigen ratios of 0 switch the conditioning tests off; NaN
    // consistency thresholds switch that test off.
    bool align(DenseTrackingFrame& live, DenseTrackingFrame& reference, Pose3f& outPose,
               const Pose3f& initialPose, bool tightLimits, float sampleFraction,
               int32_t minSamples, bool undistort, int32_t robustKind, float minRotationEigenRatio,
               float minTranslationEigenRatio, float minConsistentFraction,
               float minConsistentRatio);

    // Whether the rotation and translation blocks of the row-major 6×6 normal matrix have
    // eigenvalue ratios (smallest / largest) of at least the given minima; ratios at or below
    // 1e-15 switch a test off. With record set, the translation block's extreme eigenvalues are
    // stored in largestEigenvalue and smallestEigenvalue.
    bool isWellConditioned(const double normalMatrix[36], bool record, float minRotationEigenRatio,
                           float minTranslationEigenRatio);

    // The kernels of one pyramid level; H is row-major 6×6 (symmetric), g has six entries, both
    // cleared first. T maps live to reference points, B is the perturbation frame (the warp is
    // B·T·x). The four-lane kernels take the first floor(n / 4) × 4 samples of the level and
    // let the accepted count rounded down to a multiple of four enter the sums.
    //
    // Plain four-lane kernel: shift-noise weights when noiseScale is not NaN, else weight 1.
    // Returns the accepted count rounded down to a multiple of four.
    int32_t accumulateNormalEquations(const DenseTrackingFrame& live,
                                      const DenseTrackingFrame& reference, int32_t level,
                                      const Pose3f& T, const Pose3f& B, float H[36], float g[6],
                                      bool undistort, float noiseScale);
    // The same with B the identity.
    int32_t accumulateNormalEquationsDirect(const DenseTrackingFrame& live,
                                            const DenseTrackingFrame& reference, int32_t level,
                                            const Pose3f& T, float H[36], float g[6],
                                            bool undistort, float noiseScale);
    // Both passes of the robust kernel: weights from the residuals' robust scale by robustKind
    // (1 biweight, 2 Huber, others unweighted). Returns the accepted count (not rounded); sets
    // residualSum.
    int32_t accumulateRobustNormalEquations(const DenseTrackingFrame& live,
                                            const DenseTrackingFrame& reference, int32_t level,
                                            const Pose3f& T, const Pose3f& B, float H[36],
                                            float g[6], bool undistort, int32_t robustKind);
    // The scalar kernel: every sample one at a time (one scratch entry each, NaN residual when
    // rejected), optionally with a bilinear reference lookup; shift-noise weights replaced by
    // robust ones where robustKind asks. Returns the accepted count; sets residualSum.
    int32_t accumulateNormalEquationsScalar(const DenseTrackingFrame& live,
                                            const DenseTrackingFrame& reference, int32_t level,
                                            const Pose3f& T, const Pose3f& B, float H[36],
                                            float g[6], bool interpolate, bool undistort,
                                            int32_t robustKind, float noiseScale);

    // Tuning.
    std::vector<int32_t> iterationsPerLevel;
    float maxRotationCos;
    float maxTranslationSq;
    float tightRotationCos;
    float tightTranslationSq;
    float maxDepth; // metres
    float minDepth; // metres
    float noiseQuadratic;
    float noiseLinear;
    float noiseConstant;
    LaneKernelPath lanePath;

    // Scratch of the kernels.
    std::vector<AlignerVector3> points;
    std::vector<AlignerVector3> framePoints;
    std::vector<AlignerVector3> normals;
    std::vector<float> residuals;

    // Statistics.
    float residualSum = 0;
    float largestEigenvalue;
    float smallestEigenvalue;
    int32_t alignCount = 0;
    int32_t lastIterations = 0;

    // What the kernels of one level read (defined beside the kernels, DenseAlignerLevel.h).
    struct Level;

private:
    bool setUpLevel(const DenseTrackingFrame& live, const DenseTrackingFrame& reference,
                    int32_t level, const Pose3f& T, const Pose3f& B, bool direct, bool undistort,
                    Level& out) const;
    int32_t packAcceptedSamples(const Level& setup);
    void accumulatePacked(const Level& setup, int32_t count, const float* weights, float H[36],
                          float g[6]);
    bool passesConsistency(const DenseTrackingFrame& live, const DenseTrackingFrame& reference,
                           const Pose3f& T, bool undistort, float minConsistentFraction,
                           float minConsistentRatio) const;

    std::vector<float> m_weights;
    std::vector<float> m_selection;
    std::vector<AlignerVector3> m_scalarFramePoints;
};

// The matrix exponential of the twist (ωx, ωy, ωz, tx, ty, tz) as a pose: the rotation block and
// translation column of exp of the 4×4 matrix with rows (0, −ωz, ωy, tx), (ωz, 0, −ωx, ty),
// (−ωy, ωx, 0, tz), (0, 0, 0, 0).
Pose3f poseFromTwist(const float twist[6]);

// The robust weight of a residual r for a robust scale sigma (NaN: none) and a starting weight:
// kind 1 replaces it by the biweight (1 − (|r| / c)²)² within c = 1.345 σ and 0 beyond, kind 2
// by the Huber weight c / |r| beyond c = 4.685 σ; without a scale both give 1. Other kinds keep
// the starting weight.
float robustWeight(int32_t robustKind, float residual, float sigma, float startWeight);

// The robust scale of residuals: 1.4826 × the upper median of |r − m|, m their upper median
// (partial sorting into scratch). NaN when there is no residual.
float robustScale(const float* residuals, size_t count, std::vector<float>& scratch);

// The bilinear shift and normal of the reference at (u, v) (pixel centres at +0.5). Corners
// outside the image or without a value fall back to the top-left corner; the blended normal is
// normalised. Returns its length before normalising.
float sampleShiftAndNormal(const DepthImage& shift, const NormalImage& normals, float u, float v,
                           float& outShift, float outNormal[3]);
