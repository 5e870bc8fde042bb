// The maths the GPU kernels share with the host, run on the CPU: half floats, millimetres,
// voxel fusion weights, the ICP sums and the per-pixel image operations.

#include <marv/reconstruct/kinfu-cuda/cuda/half_float.h>
#include <marv/reconstruct/kinfu-cuda/cuda/icp_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/imgproc_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace kfusion::device;
using kfusion::cuda::PtrStepSz;

// Comparing bit patterns tells -0 from +0 and lets a NaN match a given pattern, neither of which
// float equality can do. The memcpy avoids the undefined behaviour of reading a float through an
// integer pointer.
uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// A host image with a view the per-pixel functions read.
template <class T>
struct HostImage
{
    int cols, rows;
    // view() points into this storage, so later writes through at() show up in an existing view,
    // and a view must not outlive its image.
    std::vector<T> pixels;
    HostImage(int c, int r, T fill = T()) : cols(c), rows(r), pixels(size_t(c) * size_t(r), fill) {}
    // Takes the row first, whereas the per-pixel functions under test take x first: pixel (x 5, y
    // 2) is at(2, 5).
    T& at(int y, int x) { return pixels[size_t(y) * size_t(cols) + size_t(x)]; }
    // The step is in bytes, and here the rows have no padding between them.
    PtrStepSz<T> view() { return PtrStepSz<T>(pixels.data(), size_t(cols) * sizeof(T), cols, rows); }
};

TEST(GpuHalfFloat, DecodesEveryClassOfHalf)
{
    struct Case
    {
        uint16_t half;
        uint32_t floatBits;
    };
    // The expected values follow from the format: 0x7BFF has the highest finite exponent and a
    // full mantissa, (1 + 1023/1024) * 2^15 = 65504. NaNs of either sign and any payload listed
    // here decode to one pattern, so they can be compared by bits too.
    const Case cases[] = {
        {0x3C00, bitsOf(1.0f)},
        {0xC000, bitsOf(-2.0f)},
        {0x0001, bitsOf(std::ldexp(1.0f, -24))},     // smallest subnormal
        {0x03FF, bitsOf(std::ldexp(1023.0f, -24))},  // largest subnormal
        {0x0400, bitsOf(std::ldexp(1.0f, -14))},     // smallest normal
        {0x7BFF, bitsOf(65504.0f)},                   // largest normal
        {0x0000, 0x00000000u},
        {0x8000, 0x80000000u},                        // negative zero keeps its sign
        {0x7C00, 0x7F800000u},                        // +infinity
        {0xFC00, 0xFF800000u},                        // -infinity
        {0x7E00, 0x7FFFFFFFu},                        // NaN, whatever its sign and payload
        {0xFE00, 0x7FFFFFFFu},
        {0x7C01, 0x7FFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bitsOf(halfToFloat(c.half)), c.floatBits) << std::hex << c.half;
}

TEST(GpuHalfFloat, EncodesWithRoundingToNearestEven)
{
    struct Case
    {
        float value;
        uint16_t half;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Halves just above 1.0 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01,
    // and the even code wins. At the top the spacing is 32: 65520 is midway between 65504 and
    // 65536, and rounding to even carries into the exponent, which gives the code of infinity.
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},               // tie: stays on the even 1.0
        {1.0f + 3.0f * std::ldexp(1.0f, -11), 0x3C02},        // tie: up to the even neighbour
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01}, // just above the tie
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},                                   // rounds past the largest half
        {1e6f, 0x7C00},
        {-inf, 0xFC00},
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},                      // tie at half the smallest: even zero
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(1023.5f, -24), 0x0400},                   // subnormal rounding into the normals
        {-0.0f, 0x8000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    // A NaN is checked by class, not by exact code: the exponent bits must all be set and the
    // mantissa must not be zero, since a zero mantissa would mean infinity.
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x7C00, 0x7C00);
    EXPECT_NE(floatToHalf(std::numeric_limits<float>::quiet_NaN()) & 0x03FF, 0);
}

TEST(GpuHalfFloat, EveryFiniteHalfSurvivesTheRoundTrip)
{
    // The counter is wider than 16 bits because a uint16_t could never reach 0x10000 and the loop
    // would not end.
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        // NaNs cannot round-trip, as decoding folds their payloads into one pattern. The two signs
        // with 1024 mantissas each leave out 2048 codes, so 63488 are checked.
        if ((h & 0x7C00u) == 0x7C00u)
            continue; // infinities and NaNs
        // ASSERT stops at the first mismatch instead of printing thousands of them.
        ASSERT_EQ(floatToHalf(halfToFloat(uint16_t(h))), uint16_t(h)) << std::hex << h;
    }
}

TEST(GpuDepthUnits, MetresToMillimetresRoundsAndRefusesWhatSixteenBitsCannotHold)
{
    struct Case
    {
        float metres;
        uint16_t millimetres;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero is the code for a missing measurement, so whatever does not fit has to become 0.
    // Negative, NaN and oversized inputs need their own rows because casting them directly to a
    // 16-bit integer is undefined in C++.
    const Case cases[] = {
        {0.0005f, 1},      // rounds up to 1 mm: a valid measurement
        {0.0004f, 0},      // rounds to 0: no measurement
        {1.2344f, 1234},
        {1.2346f, 1235},
        {65.535f, 65535},  // the largest representable depth
        {65.536f, 0},      // beyond 16 bits: no measurement, not 0 mm after wrapping
        {70.0f, 0},        // would wrap to 4464 mm
        {131.072f, 0},     // would wrap to 0 mm
        {0.0f, 0},
        {-0.5f, 0},
        {nan, 0},
        {std::numeric_limits<float>::infinity(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metresToMillimetres(c.metres), c.millimetres) << c.metres;
}

TEST(GpuTsdfMaths, ObservationWeightFallsWithDistanceAndIsOneOnBorders)
{
    struct Case
    {
        float dist;
        bool border;
        int weight;
    };
    // From 1 to 2 the weight halves, 26 to 13, and at 50 it is still 1, so a far observation keeps
    // counting. The border flag overrides the distance: 0.4 earns the full 64 inside a surface but
    // 1 on a border.
    const Case cases[] = {
        {0.4f, false, 64}, {2.0f, false, 13}, {1.0f, false, 26}, {0.2f, false, 64}, // capped at the increment
        {20.0f, false, 2}, {50.0f, false, 1}, {0.4f, true, 1},   {2.0f, true, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(observationWeight(c.dist, c.border, 64), c.weight) << c.dist << " border " << c.border;
}

TEST(GpuTsdfMaths, FusionIsTheWeightedMeanWithACappedWeight)
{
    struct Case
    {
        float oldTsdf, oldWeight, tsdf;
        int weight;
        float newTsdf, newWeight;
    };
    // Second row: (0.5 * 13 - 0.25 * 13) / 26 = 0.125. Last row: 16380 + 64 = 16444 is cut to
    // 16384, which stops old voxels from becoming ever harder to change.
    const Case cases[] = {
        {0.0f, 0.0f, 0.5f, 13, 0.5f, 13.0f},          // empty voxel takes the observation
        {0.5f, 13.0f, -0.25f, 13, 0.125f, 26.0f},
        {1.0f, 3.0f, 0.0f, 1, 0.75f, 4.0f},
        {0.2f, 16380.0f, 0.2f, 64, 0.2f, 16384.0f},  // capped at the maximum weight
    };
    for (const Case& c : cases) {
        const uint32_t fused = fuseVoxel(packVoxel(c.oldTsdf, c.oldWeight), c.tsdf, c.weight, 16384);
        // The tsdf shares a 32-bit word with the weight and loses precision when packed, hence the
        // tolerance; the weights must come back exactly.
        EXPECT_NEAR(voxelTsdf(fused), c.newTsdf, 1e-3f);
        EXPECT_EQ(voxelWeight(fused), c.newWeight);
    }
    // Zero-filled memory therefore reads as voxels with distance 0 and weight 0, which take the
    // first observation unchanged.
    EXPECT_EQ(packVoxel(0.0f, 0.0f), 0u) << "a cleared voxel is all zero";
}

TEST(GpuIcpMaths, TwentySevenSumsAreTheUpperTriangleOfTheAugmentedNormalEquations)
{
    // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    float sums[kIcpSums] = {};
    // The reference keeps the full matrix in double and ignores symmetry, so it shares neither the
    // packing nor the rounding of the code it checks.
    double A[6][6] = {}, b[6] = {};
    for (int n = 0; n < 50; ++n) {
        float row[7];
        for (float& v : row)
            v = value(random);
        accumulateIcpRow(row, sums);
        for (int i = 0; i < 6; ++i) {
            // Elements 0 to 5 of a row are the coefficients and element 6 is the right-hand side.
            b[i] += double(row[i]) * row[6];
            for (int j = 0; j < 6; ++j)
                A[i][j] += double(row[i]) * row[j];
        }
    }
    float unpackedA[36], unpackedB[6];
    // The sums hold only the upper triangle; unpacking must mirror it into all 36 entries, which
    // the loop below checks in row-major order.
    unpackIcpSums(sums, unpackedA, unpackedB);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(unpackedB[i], b[i], 1e-4);
        for (int j = 0; j < 6; ++j)
            EXPECT_NEAR(unpackedA[i * 6 + j], A[i][j], 1e-4) << i << "," << j;
    }
    // The triangle is stored row by row. Row 0 fills indices 0 to 6, row 1 starts at its diagonal
    // with index 7, and so on: 7 + 6 + 5 + 4 + 3 + 2 = 27 sums, the last at index 26.
    EXPECT_EQ(icpSumIndex(0, 6), 6);
    EXPECT_EQ(icpSumIndex(1, 1), 7);
    EXPECT_EQ(icpSumIndex(5, 6), 26);
}

// Points and normals of one pixel of a plane z = 1 (point map) seen by an identity motion.
struct IcpFixture
{
    static constexpr int kCols = 8, kRows = 8;
    // The helper keeps views into these members, so a copied fixture would still read the images
    // of the one it was copied from. Pass it by reference.
    HostImage<Vec4f> currPoints{kCols, kRows}, currNormals{kCols, kRows};
    HostImage<Vec4f> prevPoints{kCols, kRows}, prevNormals{kCols, kRows};
    // Only fills the depth argument: row() passes false for the depth form, so the previous frame
    // is read from prevPoints.
    HostImage<uint16_t> noDepth{kCols, kRows};
    ComputeIcpHelper helper{};

    IcpFixture()
    {
        // The inverse focal lengths and the centre must agree with helper.f, helper.c and
        // helper.finv below, or the points would not project back onto their own pixels. Pixel (5,
        // 2) becomes (1.5 / 4, -1.5 / 4, 1) = (0.375, -0.375, 1).
        const Reprojector reproj{{1.0f / 4.0f, 1.0f / 4.0f}, {3.5f, 3.5f}};
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kCols; ++x) {
                // Both frames start identical, so under the identity motion a pixel matches itself
                // at distance zero and each test can disturb one thing.
                currPoints.at(y, x) = prevPoints.at(y, x) = makePoint(reproj(x, y, 1.0f));
                currNormals.at(y, x) = prevNormals.at(y, x) = Vec4f{0.0f, 0.0f, -1.0f, 0.0f};
            }
        // The cosine of 0.5 rad is about 0.878; normals whose dot product falls below it do not
        // match.
        helper.min_cosine = std::cos(0.5f);
        // Compared with a squared distance, so 0.01 stands for 10 cm.
        helper.dist2_thres = 0.1f * 0.1f;
        helper.aff = Aff3f{Mat33{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0}};
        helper.rows = kRows;
        helper.cols = kCols;
        helper.f = {4.0f, 4.0f};
        helper.c = {3.5f, 3.5f};
        helper.finv = {0.25f, 0.25f};
        helper.vcurr = currPoints.view();
        helper.ncurr = currNormals.view();
    }
    bool row(int x, int y, float out[7])
    {
        return helper.correspondenceRow(x, y, prevPoints.view(), noDepth.view(), prevNormals.view(), false, out);
    }
};

TEST(GpuIcpMaths, CorrespondenceRowHoldsPointCrossNormalNormalAndPlaneDistance)
{
    IcpFixture f;
    // At z = 0.95 the point of pixel (5, 2) projects to x = 4 * 0.375 / 0.95 + 3.5 = 5.08 and y =
    // 1.92, which still round to the same pixel, and 5 cm is within the distance limit.
    f.helper.aff.t = Vec3f{0.0f, 0.0f, -0.05f}; // the current frame sits 5 cm closer to the plane
    float row[7];
    ASSERT_TRUE(f.row(5, 2, row));
    const Vec3f p = f.helper.aff * xyz(f.currPoints.at(2, 5));
    const Vec3f n{0.0f, 0.0f, -1.0f};
    // With p = (0.375, -0.375, 0.95) and n = (0, 0, -1) the product is (0.375, 0.375, 0). The
    // order matters, because n x p would flip the signs.
    const Vec3f pxn = cross(p, n);
    EXPECT_FLOAT_EQ(row[0], pxn.x);
    EXPECT_FLOAT_EQ(row[1], pxn.y);
    EXPECT_FLOAT_EQ(row[2], pxn.z);
    EXPECT_FLOAT_EQ(row[5], -1.0f);
    // q lies on z = 1 and p on z = 0.95: n·(q - p) = -0.05.
    EXPECT_NEAR(row[6], -0.05f, 1e-6f);
}

TEST(GpuIcpMaths, CorrespondencesOutsideTheLimitsContributeNothing)
{
    struct Case
    {
        const char* what;
        void (*change)(IcpFixture&);
    };
    // The lambdas capture nothing and so convert to plain function pointers. "too far" moves the
    // point by 0.2, whose square 0.04 exceeds 0.01, while it still projects onto pixel (5, 2). The
    // tilted normal has cosine 0.6, below 0.878. A shift of 5 in x projects to column 25 of 8.
    const Case cases[] = {
        {"too far", [](IcpFixture& f) { f.helper.aff.t = Vec3f{0.0f, 0.0f, 0.2f}; }},
        {"normal angle", [](IcpFixture& f) { f.prevNormals.at(2, 5) = Vec4f{0.0f, 0.8f, -0.6f, 0.0f}; }},
        {"undefined current normal", [](IcpFixture& f) { f.currNormals.at(2, 5) = undefinedPoint(); }},
        {"undefined previous normal", [](IcpFixture& f) { f.prevNormals.at(2, 5) = undefinedPoint(); }},
        {"undefined previous point", [](IcpFixture& f) { f.prevPoints.at(2, 5) = undefinedPoint(); }},
        {"projects outside", [](IcpFixture& f) { f.helper.aff.t = Vec3f{5.0f, 0.0f, 0.0f}; }},
        {"behind the camera", [](IcpFixture& f) { f.helper.aff.t = Vec3f{0.0f, 0.0f, -2.0f}; }},
    };
    for (const Case& c : cases) {
        IcpFixture f;
        float row[7];
        // Proves that the pixel matches before the change, so the refusal afterwards is due to the
        // change. A new fixture for each case keeps the changes from piling up.
        ASSERT_TRUE(f.row(5, 2, row));
        c.change(f);
        EXPECT_FALSE(f.row(5, 2, row)) << c.what;
    }
    IcpFixture f;
    float row[7];
    // HostDevice::icpReduce relies on this refusal: it rounds its block grid up and asks for
    // pixels past the image edge.
    EXPECT_FALSE(f.row(IcpFixture::kCols, 0, row)) << "pixels beyond the level's width";
}

TEST(GpuImageMaths, DepthBorderMarksMissingDepthAndJumpsOverAnEighth)
{
    struct Case
    {
        uint16_t centre, diagonal;
        uint8_t border;
    };
    const Case cases[] = {
        {1000, 1130, 1}, // 130 > 1000 / 8
        {1000, 1120, 0},
        {1000, 876, 0},  // 124 is within an eighth
        {1000, 870, 1},
        {0, 0, 1},       // no measurement
        {1000, 0, 1},    // next to a hole
    };
    for (const Case& c : cases) {
        HostImage<uint16_t> depth(4, 4, 1000);
        // The rest of the image is 1000, so with a centre of 1000 only the diagonal neighbour can
        // mark the pixel; the limit is then 1000 / 8 = 125.
        depth.at(1, 1) = c.centre;
        depth.at(2, 2) = c.diagonal;
        EXPECT_EQ(depthBorderPixel(depth.view(), 1, 1), c.border) << c.centre << " -> " << c.diagonal;
    }
}

TEST(GpuImageMaths, DilationReachesThreePixels)
{
    HostImage<uint8_t> border(16, 16, 0);
    border.at(8, 8) = 1;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The reach is a square and not a disc: the corner (11, 11) is marked as well.
            // Visiting all pixels also covers windows that hang over the image edge.
            const bool near = std::abs(x - 8) <= 3 && std::abs(y - 8) <= 3;
            EXPECT_EQ(dilatedBorderPixel(border.view(), x, y), near ? 1 : 0) << x << "," << y;
        }
}

TEST(GpuImageMaths, BilateralFilterSmoothsNoiseButKeepsDepthSteps)
{
    HostImage<uint16_t> depth(16, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            depth.at(y, x) = uint16_t((x < 8 ? 1000 : 2000) + ((x + y) % 2 ? 4 : -4));
    // The filter takes 1 / (2 sigma^2), here for sigmas of 4.5 pixels and 30 mm. Across the step
    // of about 1000 mm the range exponent is near -1000000 / 1800 = -556, which leaves the other
    // side no weight.
    const float space = 0.5f / (4.5f * 4.5f);
    const float range = 0.5f / (30.0f * 30.0f); // 3 cm in millimetres
    const uint16_t nearSide = bilateralPixel(depth.view(), 4, 4, 7, space, range);
    // A window of 7 centred on column 9 takes in columns 6 and 7 from the near side, so this pixel
    // is the one that tests the step.
    const uint16_t farSide = bilateralPixel(depth.view(), 9, 4, 7, space, range);
    EXPECT_NEAR(nearSide, 1000, 1);
    EXPECT_NEAR(farSide, 2000, 1);
    // Alone in a window of zeros a measurement keeps its value (the zeros weigh nothing).
    HostImage<uint16_t> lonely(8, 8, 0);
    lonely.at(4, 4) = 1500;
    EXPECT_EQ(bilateralPixel(lonely.view(), 4, 4, 7, space, range), 1500);
    // Values beyond 32767 are clamped.
    HostImage<uint16_t> far(4, 4, 40000);
    EXPECT_EQ(bilateralPixel(far.view(), 1, 1, 3, space, range), 32767);
    // Unset filter settings (window -1, sigmas NaN) leave the depth as it is.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The checkerboard gives this pixel 996, outside the 1000 ± 1 that filtering yields, so an
    // unwanted filter pass would be noticed.
    EXPECT_EQ(bilateralPixel(depth.view(), 4, 4, -1, space, range), depth.at(4, 4));
    EXPECT_EQ(bilateralPixel(depth.view(), 4, 4, 7, nan, nan), depth.at(4, 4));
}

TEST(GpuImageMaths, RoundingToPixelsRefusesWhatIsNotANumber)
{
    struct Case
    {
        float value;
        int rounded;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Halves round towards positive infinity, so -0.5 gives 0 and -1.5 gives -1. Unusable values,
    // including 3e9, which exceeds a 32-bit int, give a large negative number that a test for
    // coordinates below zero rejects.
    const Case cases[] = {{0.5f, 1},          {-0.5f, 0},         {1.49f, 1},      {-1.5f, -1},
                          {639.5f, 640},      {nan, -1073741824}, {3e9f, -1073741824},
                          {-3e9f, -1073741824}, {std::numeric_limits<float>::infinity(), -1073741824}};
    for (const Case& c : cases)
        EXPECT_EQ(roundToInt(c.value), c.rounded) << c.value;
}

TEST(GpuImageMaths, PyramidAveragesNeighboursWithinTheThreshold)
{
    HostImage<uint16_t> depth(8, 8, 1000);
    depth.at(2, 3) = 1010;
    depth.at(3, 2) = 5000; // another surface: ignored
    // Pixel (1, 1) of the half-size image is centred on (2, 2): 23 values of 1000, one of 1010.
    EXPECT_EQ(pyramidPixel(depth.view(), 1, 1, 90.0f), (23 * 1000 + 1010) / 24);
    depth.at(2, 2) = 0;
    EXPECT_EQ(pyramidPixel(depth.view(), 1, 1, 90.0f), 0) << "a missing centre stays missing";
}

TEST(GpuImageMaths, NormalsOfATiltedPlaneFaceTheCamera)
{
    // Plane through (0, 0, 1) with unit normal m: depth of pixel (x, y) = 1 / (m · ray) · (m · p0).
    const Vec3f m = normalized(Vec3f{0.3f, -0.2f, -1.0f});
    const Reprojector reproj{{1.0f / 100.0f, 1.0f / 100.0f}, {15.5f, 11.5f}};
    HostImage<uint16_t> depth(32, 24);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) {
            const Vec3f ray = reproj(x, y, 1.0f);
            depth.at(y, x) = uint16_t(std::lround(1000.0 * dot(m, Vec3f{0, 0, 1}) / dot(m, ray)));
        }
    for (int y = 4; y < 20; y += 5)
        for (int x = 4; x < 28; x += 5) {
            const Vec4f n = depthNormal(depth.view(), x, y, reproj);
            // Depths are whole millimetres and neighbouring pixels lie about 10 mm apart at 1 m,
            // so rounding alone tilts a normal by a few degrees; 0.99 allows about 8.
            EXPECT_GT(dot(xyz(n), m), 0.99f) << x << "," << y;
            EXPECT_LT(dot(xyz(n), xyz(depthPoint(depth.view(), x, y, reproj))), 0.0f);
        }
    // A normal needs the neighbour at x + 1, so the last column has none, and a hole at (6, 6)
    // also removes the normal of pixel (5, 6).
    EXPECT_TRUE(isNaN(depthNormal(depth.view(), 31, 5, reproj).x)) << "last column";
    depth.at(6, 6) = 0;
    EXPECT_TRUE(isNaN(depthNormal(depth.view(), 5, 6, reproj).x)) << "neighbour without depth";
    EXPECT_TRUE(isNaN(depthPoint(depth.view(), 6, 6, reproj).x));
}

TEST(GpuImageMaths, HalfSizeMapsAverageBlocksAndPropagateHoles)
{
    HostImage<Vec4f> points(4, 2), normals(4, 2);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 2; ++y) {
            points.at(y, x) = Vec4f{float(x), float(y), 1.0f, 0.0f};
            // The y parts of neighbouring columns cancel, so the block's mean normal points
            // straight along -z.
            normals.at(y, x) = Vec4f{0.0f, x % 2 ? 0.2f : -0.2f, -1.0f, 0.0f};
        }
    // Row 1, column 3 lies in the second 2 x 2 block only; the first block above must stay
    // unaffected.
    points.at(1, 3) = undefinedPoint();
    Vec4f p, n;
    resizePointNormal(points.view(), normals.view(), 0, 0, p, n);
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 0.5f);
    EXPECT_NEAR(n.z, -1.0f, 1e-6f);
    resizePointNormal(points.view(), normals.view(), 1, 0, p, n);
    EXPECT_TRUE(isNaN(p.x) && isNaN(n.x)) << "one undefined point in the block";
}

TEST(GpuImageMaths, RayDistanceGrowsTowardsTheImageCorners)
{
    const Reprojector reproj{{1.0f / 500.0f, 1.0f / 500.0f}, {320.0f, 240.0f}};
    EXPECT_FLOAT_EQ(rayDistance(2000, 320, 240, reproj), 2.0f);
    // Column 820 is 500 pixels from the centre, so its ray is (1, 0, 1) with length sqrt(2),
    // scaled by a depth of 2000 mm = 2 m.
    EXPECT_FLOAT_EQ(rayDistance(2000, 820, 240, reproj), 2.0f * std::sqrt(2.0f));
    EXPECT_EQ(rayDistance(0, 10, 10, reproj), 0.0f);
}

TEST(GpuImageMaths, ShadingMarksHitsAndLeavesMissesBlack)
{
    const Vec4f point{0.0f, 0.0f, 1.0f, 0.0f};
    // The light sits at the origin, so this normal points straight at it and the grazing one is
    // perpendicular to it. The grazing pixel must stay above zero to differ from a miss.
    const uint32_t facing = shadePixel(point, Vec4f{0.0f, 0.0f, -1.0f, 0.0f}, Vec3f{0, 0, 0});
    const uint32_t grazing = shadePixel(point, Vec4f{1.0f, 0.0f, 0.0f, 0.0f}, Vec3f{0, 0, 0});
    EXPECT_EQ(facing & 0xFFu, 255u);
    EXPECT_GT(grazing & 0xFFu, 0u);
    EXPECT_LT(grazing & 0xFFu, facing & 0xFFu);
    EXPECT_EQ(shadePixel(undefinedPoint(), Vec4f{0, 0, -1, 0}, Vec3f{0, 0, 0}) & 0xFFFFFFu, 0u);
    // Components from -1 to 1 map to bytes with x highest: 1 gives FF, 0 gives 80 and -1 gives 00.
    // The mask leaves the top byte out of the check.
    EXPECT_EQ(normalColorPixel(Vec4f{1.0f, 0.0f, -1.0f, 0.0f}) & 0xFFFFFFu, 0xFF8000u);
}

} // namespace
