/*
 * Compares a reference keyframe with a live one under a pose hypothesis and turns the differences
 * into 6 × 6 normal equations. For a pyramid level, computePhotometricResiduals projects the
 * reference points into the live image, writes residuals and weights into the reference level's
 * arrays and returns their spread as sigma. accumulateHuberNormalEquations then combines those
 * arrays with the Jacobians stored in the keyframe, using sigma to set the robust threshold.
 * photometricLevelStep runs both and adds the conditioning and coverage figures. Because the
 * reference is written to, two threads must not evaluate the same reference at once.
 */
#include "tracking/dense/photometric/PhotometricResiduals.h"

#include "base/estimation/SharedDecompositions.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_PHOTOMETRIC_SSE2 1
#endif

namespace {

using C = PhotometricResidualConstants;
// Must match the group size the keyframe code rounds its point counts to, since the loops here
// read whole groups of four.
constexpr int32_t kLanes = 4;
constexpr uint8_t kMaskVisible = 255;

// What the point loop needs of the live camera.
struct LiveCamera {
    const uint8_t* pixels = nullptr;
    int64_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    float fx = NAN, fy = NAN, cx = NAN, cy = NAN, k1 = 0, k2 = 0;
    const CameraImage* mask = nullptr;
    bool registered = false;
};

// Out-of-view test, mask test and bilinear sample of one lane at (u, v); K = 0 out of view.
inline bool sampleLive(const LiveCamera& cam, float u, float v, float& K)
{
    K = 0.0f;
    // Keeps the 2 × 2 sample inside the image. At width 640 the largest u is 638, so x = 637.5 and
    // the columns read are 637 and 638. A NaN projection fails these comparisons as well.
    if (!(u >= 1.0f && v >= 1.0f && u <= float(cam.width - 2) && v <= float(cam.height - 2)))
        return false;
    if (cam.mask) {
        const int32_t mc = int32_t(u - 0.5f), mr = int32_t(v - 0.5f);
        // The mask is tested at the upper left pixel of the 2 × 2 sample, and only an exact 255
        // passes, which is stricter than the threshold used when reference points are selected.
        if (cam.mask->pixels.data()[mr * cam.mask->stride + mc] != kMaskVisible)
            return false;
    }
    const float x = u - 0.5f, y = v - 0.5f;
    const int32_t c = int32_t(x), r = int32_t(y);
    // Fractions between pixel centres weight the four neighbours: with a = 0.25, b = 0 and values
    // 100 and 140, K = 0.75 × 100 + 0.25 × 140 = 110.
    const float a = x - float(c), b = y - float(r);
    const uint8_t* p = cam.pixels + r * cam.stride + c;
    K = (1 - a) * (1 - b) * float(p[0]) + a * (1 - b) * float(p[1]) +
        (1 - a) * b * float(p[cam.stride]) + a * b * float(p[cam.stride + 1]);
    return true;
}

// Projection of four points through T (rotation column by column, then translation) into the
// live camera, one lane at a time.
inline void projectPlain(const float* T, const LiveCamera& cam, const float* x, const float* y,
                         const float* z, float u[4], float v[4])
{
    for (int32_t l = 0; l < kLanes; ++l) {
        const float X = T[0] * x[l] + T[3] * y[l] + T[6] * z[l] + T[9];
        const float Y = T[1] * x[l] + T[4] * y[l] + T[7] * z[l] + T[10];
        const float Z = T[2] * x[l] + T[5] * y[l] + T[8] * z[l] + T[11];
        const float xn = X / Z, yn = Y / Z;
        // A registered live frame was found to have no distortion, so the radial terms can be left
        // out. The other branch uses the same k1 and k2 model as point selection.
        if (cam.registered) {
            u[l] = cam.fx * xn + cam.cx;
            v[l] = cam.fy * yn + cam.cy;
        } else {
            const float r2 = xn * xn + yn * yn;
            const float f = 1.0f + cam.k1 * r2 + cam.k2 * r2 * r2;
            u[l] = cam.fx * f * xn + cam.cx;
            v[l] = cam.fy * f * yn + cam.cy;
        }
    }
}

#if KV_PHOTOMETRIC_SSE2
// The vector form of projectPlain, with the same operations in the same order so that the two
// paths agree closely. A change to the camera model has to be made in both. Loads are unaligned
// because the point arrays carry no alignment promise.
inline void projectSse2(const float* T, const LiveCamera& cam, const float* x, const float* y,
                        const float* z, float u[4], float v[4])
{
    const __m128 px = _mm_loadu_ps(x), py = _mm_loadu_ps(y), pz = _mm_loadu_ps(z);
    auto row = [&](int32_t i) {
        __m128 s = _mm_mul_ps(_mm_set1_ps(T[i]), px);
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(T[i + 3]), py));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(T[i + 6]), pz));
        return _mm_add_ps(s, _mm_set1_ps(T[i + 9]));
    };
    const __m128 X = row(0), Y = row(1), Z = row(2);
    const __m128 xn = _mm_div_ps(X, Z), yn = _mm_div_ps(Y, Z);
    __m128 U, V;
    if (cam.registered) {
        U = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(cam.fx), xn), _mm_set1_ps(cam.cx));
        V = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(cam.fy), yn), _mm_set1_ps(cam.cy));
    } else {
        const __m128 r2 = _mm_add_ps(_mm_mul_ps(xn, xn), _mm_mul_ps(yn, yn));
        __m128 f = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(cam.k1), r2));
        f = _mm_add_ps(f, _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(cam.k2), r2), r2));
        U = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(cam.fx), f), xn), _mm_set1_ps(cam.cx));
        V = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(cam.fy), f), yn), _mm_set1_ps(cam.cy));
    }
    _mm_storeu_ps(u, U);
    _mm_storeu_ps(v, V);
}
#endif

// Does no bounds check; callers test the coordinates first. The image must have been allocated
// with four bytes a pixel.
void paintPixel(CameraImage& image, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b)
{
    uint8_t* p = image.pixels.data() + y * image.stride + x * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
}

void clearDebugImage(CameraImage& image, int32_t width, int32_t height)
{
    image.allocate(width, height, 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            paintPixel(image, x, y, 0, 0, 0);
}

// Shows the size of a residual, not its sign: kDebugGreyRange and above map to white. NaN fails
// the comparison and also comes out as 255, which avoids converting it to an integer.
uint8_t debugGrey(float value)
{
    const float g = std::fabs(value) / C::kDebugGreyRange * 255.0f;
    return uint8_t(g < 255.0f ? g : 255.0f);
}

// The scratch of the centred residual view, one per thread.
struct DebugScratch {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> values;
};

// The same buffer is handed to every call on a thread, so its contents last only until that
// thread's next use. It is refilled with NaN per evaluation, and NaN means no point fell on the
// pixel.
DebugScratch& debugScratch()
{
    thread_local DebugScratch scratch;
    return scratch;
}

bv::Histogram makeResidualHistogram()
{
    return bv::Histogram(C::kHistogramMinimum, C::kHistogramMaximum, C::kHistogramBinWidth,
                         C::kMinimumScale);
}

} // namespace

// Evaluates one level in a single pass over the points and returns the spread of the residuals, or
// 0 when the level does not exist or no statistics can be formed. The accumulation step treats 0
// as "no scale" and leaves its sums at zero. Overwrites the residual and weight arrays of the
// reference level; the points and Jacobians are only read.
double computePhotometricResiduals(const PhotometricLevelRequest& request,
                                   PhotometricKeyframe& reference, const PhotometricKeyframe& live,
                                   const Pose3f& hypothesis, const PhotometricOptions& options,
                                   std::vector<float>* residualOutput, CameraImage* debugImage,
                                   CameraImage* secondDebugImage, PhotometricLanes lanes)
{
    const int32_t levelIndex = request.level;
    if (levelIndex < 0 || levelIndex >= int32_t(reference.levels.size()) ||
        levelIndex >= int32_t(live.levels.size())) {
        if (residualOutput)
            residualOutput->clear();
        return 0.0;
    }
    PhotometricKeyframeLevel& level = reference.levels[size_t(levelIndex)];
    const PhotometricKeyframeLevel& liveLevel = live.levels[size_t(levelIndex)];
    // pointCount is a multiple of four, so the loop in steps of four ends exactly at count and
    // residualOutput is never overrun.
    const int32_t count = std::max(0, std::min(level.pointCount, level.allocatedPoints));
    // Points are chosen per level, so the level's own count sizes the output.
    if (residualOutput)
        residualOutput->assign(size_t(count), 0.0f);

    const KV::Intrinsics& di = level.depth.metadata.intrinsics;
    const int32_t refWidth = level.depth.width, refHeight = level.depth.height;
    if (debugImage)
        clearDebugImage(*debugImage, refWidth, refHeight);
    DebugScratch* scratch = nullptr;
    if (secondDebugImage) {
        clearDebugImage(*secondDebugImage, refWidth, refHeight);
        scratch = &debugScratch();
        scratch->width = refWidth;
        scratch->height = refHeight;
        scratch->values.assign(size_t(std::max(refWidth, 0)) * size_t(std::max(refHeight, 0)), NAN);
    }

    LiveCamera cam;
    const CameraImage* liveImage = liveLevel.intensity.get();
    if (liveImage && liveImage->width > 0 && liveImage->height > 0) {
        const KV::Intrinsics& li = liveImage->metadata.intrinsics;
        cam.pixels = liveImage->pixels.data();
        cam.stride = liveImage->stride;
        cam.width = liveImage->width;
        cam.height = liveImage->height;
        cam.fx = li.fx;
        cam.fy = li.fy;
        cam.cx = li.cx;
        cam.cy = li.cy;
        cam.k1 = li.k1;
        cam.k2 = li.k2;
        const CameraImage* mask = liveImage->attached.get();
        // A mask of a different size cannot be indexed with live pixel coordinates, so it is left
        // out.
        if (mask && mask->width == cam.width && mask->height == cam.height)
            cam.mask = mask;
    }
    // The live frame's flag is what counts here, since it tells whether the live image has
    // distortion; how the reference was built does not matter.
    cam.registered = live.registered != 0;
    const bool haveLive = cam.pixels != nullptr;

    // Read from right to left: the hypothesis takes a point from the reference depth camera to the
    // live depth camera, and the live extrinsics take it on to the live intensity camera.
    const Pose3f T = live.extrinsics * hypothesis;
    const float lo = options.intensityMargin;
    // Both intensities must lie inside this band. A margin of 5 accepts 5 to 250 and so leaves out
    // pixels near black or saturation, whose differences say little about motion.
    const float hi = 255.0f - options.intensityMargin;

    bv::Histogram histogram = makeResidualHistogram();
    const float* ax = level.array(kPointX);
    const float* ay = level.array(kPointY);
    const float* az = level.array(kPointZ);
    const float* am = level.array(kPointIntensity);
    float* ar = level.array(kPointResidual);
    float* aw = level.array(kPointWeight);
    for (int32_t i = 0; i < count; i += kLanes) {
        float u[4], v[4];
#if KV_PHOTOMETRIC_SSE2
        if (lanes == PhotometricLanes::Sse2)
            projectSse2(T.m, cam, ax + i, ay + i, az + i, u, v);
        else
#endif
            projectPlain(T.m, cam, ax + i, ay + i, az + i, u, v);
        for (int32_t l = 0; l < kLanes; ++l) {
            const int32_t p = i + l;
            float K = 0.0f;
            const bool inView = haveLive && sampleLive(cam, u[l], v[l], K);
            const float M = am[p];
            const bool rejected = K < lo || K > hi || M < lo || M > hi;
            // Reference minus live: M = 120 and K = 100 give +20. The sign has to fit the stored
            // Jacobians, which are derivatives of the reference intensity.
            const float residual = M - K;
            ar[p] = residual;
            // Points out of view or outside the band keep their slot with weight 0 instead of
            // being removed, so the arrays stay aligned with the Jacobians.
            aw[p] = inView && !rejected ? 1.0f : 0.0f;
            // Points outside the intensity band still enter the histogram as long as they are in
            // view, so the spread covers more points than the equations do.
            if (inView)
                histogram.add(residual);
            if (residualOutput)
                (*residualOutput)[size_t(p)] = residual;
            if (debugImage) {
                // Recovers the reference pixel by projecting the point with the depth camera's
                // intrinsics. Blue marks points out of view, yellow those outside the intensity
                // band, and grey the size of the residual.
                const int32_t px = int32_t(ax[p] / az[p] * di.fx + di.cx);
                const int32_t py = int32_t(ay[p] / az[p] * di.fy + di.cy);
                if (px >= 0 && py >= 0 && px < refWidth && py < refHeight) {
                    if (!inView)
                        paintPixel(*debugImage, px, py, 0, 0, 255);
                    else if (rejected)
                        paintPixel(*debugImage, px, py, 255, 255, 0);
                    else {
                        const uint8_t g = debugGrey(residual);
                        paintPixel(*debugImage, px, py, g, g, g);
                    }
                    if (scratch)
                        scratch->values[size_t(py) * size_t(refWidth) + size_t(px)] = residual;
                }
            }
        }
    }

    bv::Histogram statistics = histogram;
    bool ok = statistics.computeStatistics();
    if (ok && options.centreResiduals) {
        // Subtracting the median removes a uniform brightness offset between the two images:
        // residuals 8, 10 and 12 become -2, 0 and 2. The spread is then taken again from the
        // centred values, so sigma matches what the equations use.
        const float m = float(statistics.median);
        statistics.clear();
        for (int32_t p = 0; p < count; ++p) {
            ar[p] -= m;
            statistics.add(ar[p]);
        }
        ok = statistics.computeStatistics();
        if (request.lastIteration && request.finestLevel && secondDebugImage && scratch)
            for (int32_t y = 0; y < refHeight; ++y)
                for (int32_t x = 0; x < refWidth; ++x) {
                    const float s = scratch->values[size_t(y) * size_t(refWidth) + size_t(x)];
                    // Pixels no point fell on are still NaN and stay black.
                    if (std::isfinite(s)) {
                        const uint8_t g = debugGrey(s - m);
                        paintPixel(*secondDebugImage, x, y, g, g, g);
                    }
                }
    }
    return ok ? statistics.spread : 0.0;
}

// Sums w' J r into the gradient and w' J Jᵀ into the Hessian, where w' is the point weight times
// the Huber weight over the variance. The outputs are cleared first, so they are never added to
// earlier sums; combining several terms is left to addNormalMatrix. The lanes argument has an
// effect only in builds with SSE2.
void accumulateHuberNormalEquations(const float* const jacobians[6], const float* residuals,
                                    const float* weights, int32_t count, double sigma,
                                    double gradient[6], double hessian[36], double& logLikelihood,
                                    int32_t& inlierCount, PhotometricLanes lanes)
{
    std::fill(gradient, gradient + 6, 0.0);
    std::fill(hessian, hessian + 36, 0.0);
    logLikelihood = 0.0;
    inlierCount = 0;
    // Without a positive scale there are no weights to give; the sums stay zero.
    if (count <= 0 || !(sigma > 0.0) || !std::isfinite(sigma))
        return;
    const float s = float(sigma);
    // Residuals up to k are treated as Gaussian, larger ones with reduced weight. Since k scales
    // with sigma, the threshold follows the noise of the current level.
    const float k = float(double(C::kHuberFactor) * sigma);
    const float invVar = float(1.0 / (sigma * sigma));
    const float logNorm = float(-std::log(std::sqrt(6.283185307179586) * sigma));
    const float halfInvVar = 1.0f / ((s + s) * s);
    // A count that is not a multiple of four is rounded up, so all input arrays must be readable
    // that far and the extra entries need weight 0, or they join the sums.
    const int32_t padded = (count + kLanes - 1) / kLanes * kLanes;

    // Partial sums per lane: 6 gradient entries, then the 21 upper-triangle entries.
    constexpr int32_t kSums = 6 + 21;
    alignas(16) float partial[kSums][kLanes] = {};
    for (int32_t i = 0; i < padded; i += kLanes) {
        float wr[kLanes], wPrime[kLanes];
        for (int32_t l = 0; l < kLanes; ++l) {
            const float r = residuals[i + l];
            const float w = weights[i + l];
            const float a = std::fabs(r);
            // Beyond k the weight falls as k / |r|, which limits a point's pull on the gradient.
            // With k = 2, |r| = 4 and w = 1 the factor is halved, and w' r is the same as at |r| =
            // 2. There is no division by zero, as a > k > 0 in that branch.
            wPrime[l] = a > k ? w * invVar * k / a : w * invVar;
            const float clipped = std::min(a, k);
            // Log density of a Gaussian with the residual clipped at k, so an outlier costs a
            // fixed amount however large it is.
            const float ll = logNorm - clipped * clipped * halfInvVar;
            // Score and inlier count take only points above kInlierWeight, while the sums below
            // take every point at its own weight.
            if (w > C::kInlierWeight) {
                ++inlierCount;
                logLikelihood += double(ll);
            }
            wr[l] = wPrime[l] * r;
        }
#if KV_PHOTOMETRIC_SSE2
        if (lanes == PhotometricLanes::Sse2) {
            __m128 J[6];
            for (int32_t j = 0; j < 6; ++j)
                J[j] = _mm_loadu_ps(jacobians[j] + i);
            const __m128 WR = _mm_loadu_ps(wr), W = _mm_loadu_ps(wPrime);
            for (int32_t j = 0; j < 6; ++j)
                _mm_store_ps(partial[j], _mm_add_ps(_mm_load_ps(partial[j]), _mm_mul_ps(J[j], WR)));
            // Entry e runs through the upper triangle row by row: row 0 fills 6 to 11, and row 1
            // starts with (1, 1) at 12. The scalar branch and the unpacking at the end rely on the
            // same order.
            int32_t e = 6;
            for (int32_t j = 0; j < 6; ++j) {
                const __m128 JW = _mm_mul_ps(J[j], W);
                for (int32_t c = j; c < 6; ++c, ++e)
                    _mm_store_ps(partial[e], _mm_add_ps(_mm_load_ps(partial[e]), _mm_mul_ps(JW, J[c])));
            }
            continue;
        }
#endif
        // The scalar path keeps four separate lane sums as the vector path does, so both round in
        // nearly the same way.
        for (int32_t l = 0; l < kLanes; ++l) {
            float J[6];
            for (int32_t j = 0; j < 6; ++j)
                J[j] = jacobians[j][i + l];
            for (int32_t j = 0; j < 6; ++j)
                partial[j][l] += J[j] * wr[l];
            int32_t e = 6;
            for (int32_t j = 0; j < 6; ++j) {
                const float jw = J[j] * wPrime[l];
                for (int32_t c = j; c < 6; ++c, ++e)
                    partial[e][l] += jw * J[c];
            }
        }
    }
    auto total = [&](int32_t e) {
        // The lanes are joined in pairs in single precision and only then widened to double.
        return double((partial[e][0] + partial[e][1]) + (partial[e][2] + partial[e][3]));
    };
    for (int32_t j = 0; j < 6; ++j)
        gradient[j] = total(j);
    int32_t e = 6;
    for (int32_t j = 0; j < 6; ++j)
        for (int32_t c = j; c < 6; ++c, ++e) {
            hessian[j * 6 + c] = total(e);
            // Only the upper triangle was summed; mirroring it gives callers a full symmetric
            // matrix.
            hessian[c * 6 + j] = total(e);
        }
}

// Runs the two halves in the order they depend on: residuals first, because they fill the arrays
// and the sigma that the accumulation reads. The reference must have been through build, or there
// are no valid Jacobians to combine.
void buildPhotometricNormalEquations(const PhotometricLevelRequest& request,
                                     PhotometricKeyframe& reference,
                                     const PhotometricKeyframe& live, const Pose3f& hypothesis,
                                     PhotometricTermResult& result,
                                     const PhotometricOptions& options, CameraImage* debugImage,
                                     CameraImage* secondDebugImage, PhotometricLanes lanes)
{
    result.sigma = computePhotometricResiduals(request, reference, live, hypothesis, options,
                                               options.keepResiduals ? &result.residuals : nullptr,
                                               debugImage, secondDebugImage, lanes);
    const bool haveLevel = request.level >= 0 && request.level < int32_t(reference.levels.size());
    // Returns early because there are no arrays to point into. A level missing only from the live
    // keyframe needs no such test: sigma is then 0 and the accumulation leaves zeros.
    if (!haveLevel) {
        std::fill(result.b, result.b + 6, 0.0);
        std::fill(result.H, result.H + 36, 0.0);
        result.score = 0;
        result.accepted = 0;
        return;
    }
    PhotometricKeyframeLevel& level = reference.levels[size_t(request.level)];
    const float* jacobians[6];
    for (int32_t j = 0; j < 6; ++j)
        jacobians[j] = level.array(kPointJ0 + j);
    accumulateHuberNormalEquations(jacobians, level.array(kPointResidual),
                                   level.array(kPointWeight),
                                   std::min(level.pointCount, level.allocatedPoints), result.sigma,
                                   result.b, result.H, result.score, result.accepted, lanes);
}

// One full evaluation of a level: equations, a conditioning check, and a class for how much of the
// level was selected. The class is both stored in the result and returned.
int32_t photometricLevelStep(float t0, float t1, const PhotometricLevelRequest& request,
                             PhotometricKeyframe& reference, const PhotometricKeyframe& live,
                             const Pose3f& hypothesis, PhotometricTermResult& result,
                             const PhotometricOptions& options, CameraImage* debugImage,
                             CameraImage* secondDebugImage)
{
    buildPhotometricNormalEquations(request, reference, live, hypothesis, result, options,
                                    debugImage, secondDebugImage);
    // A non-finite matrix gives a NaN determinant, which fails this comparison and counts as badly
    // conditioned. largestEigenvalue is then left as it was, so read it only when wellConditioned
    // is set.
    result.wellConditioned = uint8_t(determinant6(result.H) > C::kMinDeterminant);
    if (result.wellConditioned)
        result.largestEigenvalue = largestEigenvalue6(result.H);
    float ratio = NAN;
    if (request.level >= 0 && request.level < int32_t(reference.levels.size())) {
        const PhotometricKeyframeLevel& level = reference.levels[size_t(request.level)];
        ratio = float(level.selectedCount) / float(level.pixelCount);
    }
    // The share of selected pixels is sorted by two thresholds, expected in the order t0 ≤ t1.
    // With t0 = 0.05 and t1 = 0.2, 1000 of 10000 pixels give 0.1 and class 1, while 3000 give
    // class 2.
    result.coverageClass = ratio < t0 ? 0 : (ratio < t1 ? 1 : 2);
    result.computed = 1;
    return result.coverageClass;
}

void addNormalMatrix(double target[36], const double source[36])
{
    for (int32_t i = 0; i < 36; ++i)
        target[i] += source[i];
}

// Uses an LU decomposition with partial pivoting. NaN is returned for non-finite input, so a test
// of the form "greater than a limit" rejects it without a separate check.
double determinant6(const double m[36])
{
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> matrix(m);
    if (!matrix.allFinite())
        return NAN;
    return matrix.partialPivLu().determinant();
}

// Expects a symmetric matrix, because the solver reads only one triangle of it. Non-finite input
// returns NaN before the iterative solver is started.
double largestEigenvalue6(const double m[36])
{
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> matrix(m);
    if (!matrix.allFinite())
        return NAN;
    // Copied into a plain matrix: the solver for that input is the library's shared one.
    const Eigen::Matrix<double, 6, 6> dense = matrix;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(dense, Eigen::EigenvaluesOnly);
    // The solver sorts eigenvalues in increasing order, so the last of the six is the largest.
    return solver.eigenvalues()(5);
}
