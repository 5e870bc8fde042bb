// Camera image kernels: golden values, block paths against their scalar references, and the
// demosaicers on a synthetic colour chart.

#include "calibration/kernels/CameraKernels.h"
#include "calibration/kernels/ColorCorrectionPresets.h"
#include "calibration/kernels/Demosaic.h"
#include "calibration/kernels/ToneCurves.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The seed is fixed and the mt19937 sequence is defined by the C++ standard, so a failing size can
// be repeated with the same bytes.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(random());
    return v;
}

TEST(CameraKernels, GoldenValues)
{
    // The kernel keeps the low ten bits and drops two of them: 1023 becomes 255 and 4 becomes 1.
    // Bits above the tenth are ignored, so 1024 gives 0 and 0x7FF gives 255 like 1023.
    const uint16_t tenBit[4] = {1023, 1024, 4, 0x3FF + 0x400};
    uint8_t eight[4];
    tenBitToEightBit(tenBit, eight, 4);
    EXPECT_EQ(std::vector<uint8_t>(eight, eight + 4), (std::vector<uint8_t>{255, 0, 1, 255}));

    // The chroma gain and the white-balance gain step, in both the block path and the tail.
    const uint8_t chroma[4] = {128, 160, 200, 60};
    // The gain of 2.25 acts on the distance from 128 and the result is clamped: 160 gives 128 + 32
    // · 2.25 = 200, 200 gives 290 and so 255, 60 gives -25 and so 0. Neutral 128 does not move.
    const uint8_t boosted[4] = {128, 200, 255, 0};
    std::vector<uint8_t> in, expected;
    // Five copies make 20 bytes, so a 16-byte block leaves four bytes for the tail.
    for (int i = 0; i < 5; ++i) {
        in.insert(in.end(), chroma, chroma + 4);
        expected.insert(expected.end(), boosted, boosted + 4);
    }
    std::vector<uint8_t> out(in.size());
    chromaGain(in.data(), out.data(), 2.25f, in.size());
    EXPECT_EQ(out, expected);

    std::vector<uint8_t> rgb(3 * 20);
    // A pixel has three bytes, so alternating by byte index gives neighbouring pixels opposite
    // patterns, and each channel sees both values. With a gain of 1.5, 100 becomes 150 and 200
    // saturates at 255.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = i % 2 ? 100 : 200;
    std::vector<uint8_t> gained(rgb.size());
    applyRgbGains(rgb.data(), gained.data(), 20, 1, {1.5f, 1.5f, 1.5f});
    for (size_t i = 0; i < rgb.size(); ++i)
        ASSERT_EQ(gained[i], i % 2 ? 150 : 255) << i;
}

TEST(WhiteBalance, GainChoice)
{
    // No red or blue: the default gains, applied as they are.
    for (float red : {0.0f, 1e-40f}) {
        // 1e-40 is above zero but below the smallest normal float, so a bare comparison with zero
        // would not catch it. It has to count as no red.
        const WhiteBalanceGains g = chooseWhiteBalanceGains(red, 0.0f);
        EXPECT_EQ(g, kDefaultWhiteBalanceGains);
    }
    std::vector<uint8_t> mosaic(16 * 8, 0);
    // The width is even, so i % 2 is also the column parity. Odd rows and even columns are green;
    // red and blue sites stay 0, which leads to the default gains.
    for (size_t i = 0; i < mosaic.size(); ++i)
        if ((i / 16) % 2 == 1 && i % 2 == 0)
            mosaic[i] = 100; // green of the red rows only
    // Input and output are the same buffer, so this also covers use in place. Entry 16 is the
    // first pixel of row 1, a green one.
    whiteBalanceMosaic(mosaic.data(), mosaic.data(), 16, 8);
    EXPECT_EQ(mosaic[16], 100); // green gain 1

    // Equal means: the search stops where both balanced means agree; the smallest gain is 1.
    const WhiteBalanceGains g = chooseWhiteBalanceGains(80.0f, 80.0f);
    // The gains are scaled so that the smallest is exactly 1, which means that no channel is
    // darkened.
    EXPECT_EQ(std::min(g[0], std::min(g[1], g[2])), 1.0f);
    EXPECT_NEAR(g[0] / g[2], 1.0, 0.01);
    // More red than blue: red is held back against blue.
    const WhiteBalanceGains warm = chooseWhiteBalanceGains(120.0f, 60.0f);
    EXPECT_LT(warm[0] / warm[2], 1.0f);
}

TEST(WhiteBalance, BlackBodyTable)
{
    struct Row {
        int index;
        float r, g, b;
    };
    // Rows 55 and 56 lie on either side of the change of the leading channel: red is 1 up to row
    // 55, with blue at 0.967, and from row 56 blue is 1 and red falls to 0.981.
    const Row rows[] = {{0, 1, 0.003104f, 0},           {17, 1, 0.132308f, 0.009264f},
                        {40, 1, 0.569171f, 0.339962f},  {55, 1, 0.878361f, 0.966885f},
                        {56, 0.981222f, 0.881105f, 1},  {100, 0.268631f, 0.416749f, 1},
                        {390, 0.087711f, 0.216083f, 1}};
    for (const Row& r : rows) {
        const auto& c = blackBodyColor(r.index);
        // Compared exactly, so the returned floats must match these literals to the last bit.
        EXPECT_EQ(c[0], r.r) << r.index;
        EXPECT_EQ(c[1], r.g) << r.index;
        EXPECT_EQ(c[2], r.b) << r.index;
    }
    // Smooth where the white balance reads it (rows 17-91): small steps, largest component 1.
    for (int i = 17; i < 91; ++i) {
        const auto& a = blackBodyColor(i);
        // Looks one row ahead, which is why the loop ends at 90: row 91 is reached here.
        const auto& b = blackBodyColor(i + 1);
        EXPECT_EQ(std::max(a[0], std::max(a[1], a[2])), 1.0f) << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_LT(std::fabs(a[size_t(k)] - b[size_t(k)]), 0.05f) << i << " " << k;
    }
}

TEST(ToneCurves, EntriesAndClampedBlackLevels)
{
    std::vector<uint8_t> tone;
    buildToneLut10(true, 0, tone);
    ASSERT_EQ(tone.size(), 1024u);
    EXPECT_EQ(tone[0], 0);
    EXPECT_EQ(tone[4], 4);
    EXPECT_EQ(tone[1023], 255);
    // A table that already has entries is left alone, even when the arguments differ. Anyone who
    // needs another curve or black level has to pass an empty vector.
    buildToneLut10(false, 0, tone); // kept as first built
    // Shows that the first table survived: a linear one would have 4 / 4 = 1 here.
    EXPECT_EQ(tone[4], 4);
    std::vector<uint8_t> linear;
    buildToneLut10(false, 0, linear);
    EXPECT_EQ(linear[1023], 255);
    EXPECT_EQ(linear[402], 101); // 402 / 4 = 100.5, half away from zero

    std::vector<uint8_t> srgb;
    buildSrgbLut(true, 20, srgb);
    // Every input up to and including the black level maps to 0; the first one above it must
    // already be brighter.
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(srgb[size_t(i)], 0) << i;
    EXPECT_GT(srgb[21], 0);
    EXPECT_EQ(srgb[255], 255);
    std::vector<uint8_t> none;
    // Turned off, this builder leaves the vector empty, unlike buildToneLut10, which fills in a
    // linear table. Users of the sRGB table must check for empty before indexing.
    buildSrgbLut(false, 0, none);
    EXPECT_TRUE(none.empty());

    // Black levels at full scale are clamped instead of dividing by zero.
    std::vector<uint8_t> full10, full8, inverse709, inverseSrgb;
    // At 1023 no range is left above the black level. The clamp keeps a usable table that still
    // runs from 0 to 255 instead of an undefined one.
    buildToneLut10(true, 1023, full10);
    buildSrgbLut(true, 255, full8);
    EXPECT_EQ(full10[1023], 255);
    EXPECT_EQ(full10[1021], 0);
    EXPECT_EQ(full8[255], 255);
    buildInverseBt709Lut(true, 16, inverse709);
    buildInverseSrgbLut(true, 0, inverseSrgb);
    // In the inverse table the black level is the lowest output: input 0 gives 16, not 0, and full
    // scale stays at 255.
    EXPECT_EQ(inverse709[0], 16);
    EXPECT_EQ(inverse709[255], 255);
    EXPECT_EQ(inverseSrgb[128], 55); // ((128/255 + 0.055) / 1.055)^2.4 · 255 = 54.6
}

TEST(ColorCorrectionPresets, Lookups)
{
    const ColorCorrectionPresets::Matrix identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(ColorCorrectionPresets::lookup("IDENTITY"), identity);
    const ColorCorrectionPresets::Matrix def = ColorCorrectionPresets::lookup("DEFAULT");
    EXPECT_EQ(def[0], 0.9868432f);
    EXPECT_EQ(def[8], 1.1514134f);
    // An empty key, an unknown name and the default sensor key all return the DEFAULT matrix, so a
    // lookup with an unknown sensor does not fail.
    for (const char* key : {"", "no such sensor", ColorCorrectionPresets::kDefaultSensorKey})
        EXPECT_EQ(ColorCorrectionPresets::lookup(key), def) << key;
}

TEST(CameraKernels, BlockPathsMatchTheirScalarReferences)
{
    uint32_t seed = 1;
    // The widths sit below, at and just above multiples of 16, with odd ones among them, to reach
    // the block loop, its remainder and the case where no full block fits. Heights down to 1 cover
    // images without any interior rows.
    for (int width : {2, 3, 8, 15, 16, 17, 31, 33, 48, 70}) {
        for (int height : {1, 2, 3, 5, 8, 13}) {
            SCOPED_TRACE(testing::Message() << width << " x " << height);
            const size_t n = size_t(width) * size_t(height);
            // Three bytes for each pixel let one buffer serve as an RGB image, while its first n
            // bytes serve as a mosaic. Each size gets its own seed.
            const std::vector<uint8_t> bytes = randomBytes(n * 3, seed++);
            // Each output has a sentinel tail that must stay untouched.
            auto check = [&](const char* name, auto&& simd, auto&& scalar, size_t outBytes) {
                // Both buffers begin with the same fill, so a byte that only one of the two paths
                // writes shows up as a difference unless it happens to be 0xA5.
                std::vector<uint8_t> a(outBytes + 32, 0xA5), b(outBytes + 32, 0xA5);
                simd(a.data());
                scalar(b.data());
                EXPECT_EQ(a, b) << name;
                // The comparison above would still pass if both paths overran in the same way, so
                // the tail is checked against the fill value as well.
                for (size_t i = outBytes; i < a.size(); ++i)
                    ASSERT_EQ(a[i], 0xA5) << name;
            };
            std::vector<uint16_t> tenBit(n);
            // Eight bits shifted up by three plus three more make an 11-bit value of up to 2047.
            // The extra top bit checks that both paths ignore bits beyond ten in the same way.
            for (size_t i = 0; i < n; ++i)
                tenBit[i] = uint16_t(bytes[i] << 3 | bytes[n + i] >> 5);
            check("10-bit", [&](uint8_t* o) { tenBitToEightBit(tenBit.data(), o, n); },
                  [&](uint8_t* o) { tenBitToEightBitScalar(tenBit.data(), o, n); }, n);
            check("chroma gain", [&](uint8_t* o) { chromaGain(bytes.data(), o, 1.7f, n); },
                  [&](uint8_t* o) { chromaGainScalar(bytes.data(), o, 1.7f, n); }, n);
            // Three different gains, so that swapping two channels or shifting the mosaic pattern
            // by one pixel changes the result.
            const WhiteBalanceGains gains{1.31f, 1.0f, 1.77f};
            check("mosaic gains", [&](uint8_t* o) { applyMosaicGains(bytes.data(), o, width, height, gains); },
                  [&](uint8_t* o) { applyMosaicGainsScalar(bytes.data(), o, width, height, gains); }, n);
            check("rgb gains", [&](uint8_t* o) { applyRgbGains(bytes.data(), o, width, height, gains); },
                  [&](uint8_t* o) { applyRgbGainsScalar(bytes.data(), o, width, height, gains); }, 3 * n);
            check("spike filter",
                  [&](uint8_t* o) {
                      std::copy(bytes.begin(), bytes.begin() + long(n), o);
                      // The block path works in place while the scalar reference reads an
                      // untouched source. They agree only if the filter uses the original
                      // neighbours and not those it has already replaced.
                      spikeFilter(o, o, width, height); // in place
                  },
                  [&](uint8_t* o) {
                      // The output is filled with the input first, so pixels that the filter does
                      // not write, such as the border, hold the same values on both sides.
                      std::copy(bytes.begin(), bytes.begin() + long(n), o);
                      spikeFilterScalar(bytes.data(), o, width, height);
                  },
                  n);
            // Sizes without a full 2 x 2 neighbourhood, such as 3 x 1, run through here too, so
            // the demosaicers must cope with missing neighbours. The output has three bytes for
            // each pixel.
            check("bilinear", [&](uint8_t* o) { demosaicBilinear(bytes.data(), o, width, height); },
                  [&](uint8_t* o) { demosaicBilinearScalar(bytes.data(), o, width, height); }, 3 * n);
            check("directional", [&](uint8_t* o) { demosaicDirectional(bytes.data(), o, width, height); },
                  [&](uint8_t* o) { demosaicDirectionalScalar(bytes.data(), o, width, height); }, 3 * n);

            check("swapRedBlue", [&](uint8_t* o) { swapRedBlue(bytes.data(), o, n); },
                  [&](uint8_t* o) { swapRedBlueScalar(bytes.data(), o, n); }, 3 * n);

            // The image version is handed an empty target, so it has to allocate the pixels itself
            // and copy the metadata. The camera kind 4 serves as the marker for that copy.
            CameraImage source, swapped;
            source.allocate(width, height, 3);
            std::copy(bytes.begin(), bytes.end(), source.pixels.data());
            source.metadata.cameraKind = 4;
            swapRedBlue(source, swapped);
            std::vector<uint8_t> reference(3 * n);
            swapRedBlueScalar(bytes.data(), reference.data(), n);
            EXPECT_EQ(std::vector<uint8_t>(swapped.pixels.data(), swapped.pixels.data() + 3 * n), reference);
            EXPECT_EQ(swapped.metadata.cameraKind, 4);
        }
    }
}

TEST(SpikeFilter, ClampsToTheNeighbourRange)
{
    std::vector<uint8_t> image(5 * 4, 50);
    image[1 * 5 + 2] = 250; // a spike
    // The dip lies directly under the spike. Its original neighbours range from 50 to 250, so 10
    // is raised to 50; the spike's neighbours reach at most 50, so 250 comes down to 50. Working
    // from the original values gives 50 for both.
    image[2 * 5 + 2] = 10;  // a dip below its neighbours (one of them the spike)
    image[0] = 200;         // a border pixel stays
    spikeFilter(image.data(), image.data(), 5, 4);
    EXPECT_EQ(image[1 * 5 + 2], 50);
    EXPECT_EQ(image[2 * 5 + 2], 50);
    EXPECT_EQ(image[0], 200);
}

// A B G / G R render of a chart of flat patches whose colours are known.
struct Chart {
    // Even, so each patch starts at the same position of the 2 x 2 colour pattern. The chart is 96
    // x 72 pixels.
    static constexpr int kPatch = 24;
    static constexpr int kColumns = 4, kRows = 3;
    static constexpr int kWidth = kPatch * kColumns, kHeight = kPatch * kRows;
    // Red, green, blue for each patch, listed row by row from the top left, four to a row.
    std::array<std::array<uint8_t, 3>, kColumns * kRows> colours{{{{200, 40, 40}},
                                                                  {{40, 180, 60}},
                                                                  {{30, 60, 200}},
                                                                  {{220, 210, 60}},
                                                                  {{120, 120, 120}},
                                                                  {{240, 240, 240}},
                                                                  {{20, 20, 20}},
                                                                  {{180, 90, 160}},
                                                                  {{90, 200, 200}},
                                                                  {{150, 100, 60}},
                                                                  {{60, 100, 150}},
                                                                  {{250, 130, 30}}}};
    std::vector<uint8_t> mosaic = std::vector<uint8_t>(kWidth * kHeight);

    const std::array<uint8_t, 3>& colourAt(int x, int y) const
    {
        // Whole patches down times four, plus whole patches across: pixel (30, 50) lies in patch 2
        // · 4 + 1 = 9.
        return colours[size_t((y / kPatch) * kColumns + x / kPatch)];
    }
    Chart()
    {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Picks the one channel that a pixel of the mosaic records: blue at even row and
                // even column, red at odd row and odd column, green elsewhere. The demosaicers
                // under test expect this same phase.
                const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 2 : 1) : (x % 2 == 0 ? 1 : 0);
                mosaic[size_t(y * kWidth + x)] = colourAt(x, y)[size_t(channel)];
            }
    }
    // Pixels at least margin away from a patch edge (the reach of the demosaicer).
    template <typename F>
    void forInteriors(int margin, F f) const
    {
        // With a margin of 3, positions 3 to 20 of the 24 in a patch are visited in each
        // direction; with 6 it is 6 to 17. Nearer the edge, the neighbouring patch would mix into
        // the colour.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (x % kPatch >= margin && x % kPatch < kPatch - margin && y % kPatch >= margin &&
                    y % kPatch < kPatch - margin)
                    f(x, y, colourAt(x, y));
    }
};

TEST(Demosaic, ChartPatchesComeBack)
{
    const Chart chart;
    const int w = Chart::kWidth, h = Chart::kHeight;
    using Demosaicer = void (*)(const uint8_t*, uint8_t*, int32_t, int32_t);
    const std::pair<const char*, Demosaicer> demosaicers[] = {{"bilinear", demosaicBilinear},
                                                              {"directional", demosaicDirectional}};
    for (const auto& d : demosaicers) {
        std::vector<uint8_t> rgb(size_t(w * h * 3));
        d.second(chart.mosaic.data(), rgb.data(), w, h);
        // Misses are counted rather than reported one by one, so a broken demosaicer gives one
        // number instead of thousands of messages. A difference of 1 is allowed for rounding.
        int wrong = 0;
        chart.forInteriors(3, [&](int x, int y, const std::array<uint8_t, 3>& c) {
            const uint8_t* p = rgb.data() + size_t((y * w + x) * 3);
            for (int k = 0; k < 3; ++k)
                wrong += std::abs(int(p[k]) - int(c[size_t(k)])) > 1;
        });
        EXPECT_EQ(wrong, 0) << d.first;
    }

    // Chroma is stored at half size in both directions with two bytes for each 2 x 2 block, which
    // comes to w · h / 2 bytes: 48 · 36 · 2 = 3456 for the chart.
    std::vector<uint8_t> work(size_t(w * h * 3)), luma(size_t(w * h)), chroma(size_t(w * h / 2));
    demosaicToYCbCr(chart.mosaic.data(), work.data(), luma.data(), chroma.data(), w, h);
    // Luma takes the chroma of the neighbouring blocks, which reach two pixels further.
    int wrong = 0;
    chart.forInteriors(6, [&](int x, int y, const std::array<uint8_t, 3>& c) {
        const double R = c[0], G = c[1], B = c[2];
        // Full-range BT.601 weights, as used in JPEG. The luma weights add up to 1 and each chroma
        // row to 0, so a grey of 120 gives Y = 120 with both chroma values at 128.
        const double Y = 0.299 * R + 0.587 * G + 0.114 * B;
        const double Cb = 128 - 0.168736 * R - 0.331264 * G + 0.5 * B;
        const double Cr = 128 + 0.5 * R - 0.418688 * G - 0.081312 * B;
        wrong += std::fabs(luma[size_t(y * w + x)] - Y) > 2;
        // A chroma row takes w bytes and covers two image rows, and each pair holds Cb and then
        // Cr. Pixel (7, 9) reads from byte 4 · 96 + 6 = 390.
        const uint8_t* pair = chroma.data() + size_t((y / 2) * w + (x / 2) * 2);
        wrong += std::fabs(pair[0] - Cb) > 2;
        wrong += std::fabs(pair[1] - Cr) > 2;
    });
    EXPECT_EQ(wrong, 0);
}

TEST(Demosaic, UniformMosaicsStayUniform)
{
    for (uint8_t v : {uint8_t(0), uint8_t(37), uint8_t(128), uint8_t(255)}) {
        // 16 is one full block of sixteen pixels and 22 leaves a remainder of six, so both parts
        // of a row are covered.
        for (int w : {16, 22}) {
            const int h = 10;
            const std::vector<uint8_t> mosaic(size_t(w * h), v);
            // The fill of 1 is none of the tested values, so a byte left unwritten fails the
            // comparison.
            std::vector<uint8_t> a(size_t(w * h * 3), 1), b(a.size(), 1);
            demosaicBilinear(mosaic.data(), a.data(), w, h);
            demosaicDirectional(mosaic.data(), b.data(), w, h);
            // The whole image is compared, borders included, which the chart test leaves out.
            EXPECT_EQ(a, std::vector<uint8_t>(a.size(), v)) << int(v) << " " << w;
            EXPECT_EQ(b, std::vector<uint8_t>(b.size(), v)) << int(v) << " " << w;
            std::vector<uint8_t> work(a.size()), luma(size_t(w * h)), chroma(size_t(w * h / 2));
            demosaicToYCbCr(mosaic.data(), work.data(), luma.data(), chroma.data(), w, h);
            EXPECT_EQ(luma, std::vector<uint8_t>(luma.size(), v)) << int(v);
            // Equal red, green and blue carry no colour, so both chroma bytes are 128 at every
            // brightness, including the extremes 0 and 255.
            EXPECT_EQ(chroma, std::vector<uint8_t>(chroma.size(), 128)) << int(v);
        }
    }
}

} // namespace
