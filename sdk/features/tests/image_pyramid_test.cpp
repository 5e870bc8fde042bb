// Image pyramids: level sizes and scales, shared images, blurred twins, scaled intrinsics, the
// two kernels against OpenCV's separable filter, resampling (our shrinking against OpenCV's
// bilinear resize), and the builder factory.

#include "FeatureTestImages.h"

#include "base/Exception.h"
#include "features/pyramid/IntegerSmoothing.h"
#include "features/pyramid/ImagePyramid.h"
#include "features/pyramid/LinearShrinking.h"
#include "frames/camera/CameraModel.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using bv::PyramidBuilder;
using bv::PyramidLevel;

std::shared_ptr<CameraImage> noiseImage(int width, int height, uint32_t seed)
{
    auto image = std::make_shared<CameraImage>();
    std::vector<uint8_t> pixels(size_t(width) * size_t(height));
    std::mt19937 rng(seed);
    for (uint8_t& p : pixels)
        p = uint8_t(rng() & 0xFF);
    featuretest::fillCameraImage(*image, pixels, width, height);
    image->metadata.intrinsics = featuretest::pinhole(width, height, 500);
    return image;
}

cv::Mat viewOf(const CameraImage& image)
{
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()),
                   size_t(image.stride));
}

PyramidBuilder::Config config(int levels)
{
    PyramidBuilder::Config c;
    c.levels = levels;
    c.scaleFactor = 1.2f;
    c.smoothLevels = true;
    c.resizeLevels = true;
    return c;
}

std::vector<PyramidLevel> build(const PyramidBuilder::Config& c,
                                const std::shared_ptr<CameraImage>& image)
{
    std::vector<PyramidLevel> levels;
    bv::makePyramidBuilder(c)->build(image, levels);
    return levels;
}

TEST(ImagePyramid, SizesAndScalesAsOneTable)
{
    struct Case {
        const char* name;
        int width, height, levels;
        bool measured;
        std::vector<std::pair<int, int>> sizes;
        std::vector<std::pair<float, float>> scales;
    };
    const Case cases[] = {
        {"640 × 480, eight nominal levels", 640, 480, 8, false,
         {{640, 480}, {533, 400}, {444, 333}, {370, 277}, {308, 231}, {257, 192}, {214, 160},
          {178, 133}},
         {{1, 1}, {1.2f, 1.2f}, {1.44f, 1.44f}, {1.728f, 1.728f}, {2.0736f, 2.0736f},
          {2.48832f, 2.48832f}, {2.985984f, 2.985984f}, {3.5831808f, 3.5831808f}}},
        {"one level", 640, 480, 1, false, {{640, 480}}, {{1, 1}}},
        {"no levels still builds level 0", 64, 48, 0, false, {{64, 48}}, {{1, 1}}},
        {"measured scales of a 641-wide image", 641, 480, 2, true, {{641, 480}, {534, 400}},
         {{1, 1}, {641.0f / 534.0f, 480.0f / 400.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PyramidBuilder::Config cfg = config(c.levels);
        cfg.measuredScale = c.measured;
        const std::vector<PyramidLevel> levels = build(cfg, noiseImage(c.width, c.height, 1));
        ASSERT_EQ(levels.size(), c.sizes.size());
        for (size_t i = 0; i < levels.size(); ++i) {
            EXPECT_EQ(levels[i].image->width, c.sizes[i].first) << "level " << i;
            EXPECT_EQ(levels[i].image->height, c.sizes[i].second) << "level " << i;
            EXPECT_FLOAT_EQ(levels[i].scaleX, c.scales[i].first) << "level " << i;
            EXPECT_FLOAT_EQ(levels[i].scaleY, c.scales[i].second) << "level " << i;
            EXPECT_FALSE(levels[i].scores) << "level " << i;
        }
    }
    // The measured scale is not the nominal one.
    PyramidBuilder::Config measured = config(2);
    measured.measuredScale = true;
    EXPECT_FLOAT_EQ(build(measured, noiseImage(641, 480, 2))[1].scaleX, 1.2003745f);
}

TEST(ImagePyramid, SharingTwinsIntrinsicsAndResampling)
{
    const std::shared_ptr<CameraImage> input = noiseImage(160, 120, 3);
    input->metadata.timestamp = 12.5;

    // Without base smoothing level 0 is the caller's image itself; its twin carries a metadata
    // copy, upper twins default metadata.
    std::vector<PyramidLevel> plain = build(config(3), input);
    EXPECT_EQ(plain[0].image.get(), input.get());
    ASSERT_TRUE(plain[0].smoothed);
    EXPECT_NE(plain[0].smoothed.get(), input.get());
    EXPECT_EQ(plain[0].smoothed->metadata.timestamp, 12.5);
    EXPECT_EQ(plain[0].smoothed->metadata.intrinsics.fx, input->metadata.intrinsics.fx);
    EXPECT_TRUE(std::isnan(plain[1].smoothed->metadata.intrinsics.fx));
    for (size_t i = 1; i < plain.size(); ++i) {
        const CameraImage& previous = *plain[i - 1].image;
        const CameraImage& level = *plain[i].image;
        const KV::Intrinsics expected =
            Intrinsics::scaledToSize(level.width, level.height, previous.metadata.intrinsics);
        EXPECT_EQ(level.metadata.intrinsics.fx, expected.fx) << "level " << i;
        EXPECT_EQ(level.metadata.intrinsics.cy, expected.cy) << "level " << i;
        EXPECT_EQ(level.metadata.intrinsics.width, level.width) << "level " << i;
        EXPECT_TRUE(std::isnan(level.metadata.timestamp)) << "level " << i;
        // Each level is the previous one resampled bilinearly.
        cv::Mat resized;
        cv::resize(viewOf(previous), resized, cv::Size(level.width, level.height), 0, 0,
                   cv::INTER_LINEAR);
        EXPECT_EQ(cv::norm(resized, viewOf(level), cv::NORM_INF), 0.0) << "level " << i;
        // And its twin the level blurred.
        const cv::Mat kernel(1, bv::kPyramidKernelTaps, CV_32F,
                             const_cast<float*>(bv::kBinomialPyramidKernel));
        cv::Mat blurred;
        cv::sepFilter2D(viewOf(level), blurred, CV_8U, kernel, kernel, cv::Point(-1, -1), 0,
                        cv::BORDER_REFLECT_101);
        EXPECT_EQ(cv::norm(blurred, viewOf(*plain[i].smoothed), cv::NORM_INF), 0.0);
    }

    // With base smoothing level 0's image and twin are one object.
    PyramidBuilder::Config smoothBase = config(2);
    smoothBase.smoothBaseLevel = true;
    std::vector<PyramidLevel> smoothed = build(smoothBase, input);
    EXPECT_EQ(smoothed[0].image.get(), smoothed[0].smoothed.get());
    EXPECT_NE(smoothed[0].image.get(), input.get());

    // Neither switch: no twin at all.
    PyramidBuilder::Config bare = config(2);
    bare.smoothLevels = false;
    std::vector<PyramidLevel> noTwins = build(bare, input);
    EXPECT_FALSE(noTwins[0].smoothed);
    EXPECT_FALSE(noTwins[1].smoothed);

    // Without resizing upper levels have their sizes and intrinsics but are not resampled: they
    // and their twins are black, not the pixels of a pyramid freed just before (the memory the
    // allocator is likely to hand back).
    PyramidBuilder::Config unfilled = config(3);
    unfilled.resizeLevels = false;
    build(config(3), input);
    std::vector<PyramidLevel> sized = build(unfilled, input);
    ASSERT_EQ(sized.size(), 3u);
    EXPECT_EQ(sized[2].image->width, 111);
    EXPECT_EQ(sized[2].image->height, 83);
    EXPECT_EQ(sized[2].image->pixels.size(), size_t(111 * 83));
    EXPECT_FLOAT_EQ(sized[2].image->metadata.intrinsics.fx,
                    Intrinsics::scaledToSize(111, 83, sized[1].image->metadata.intrinsics).fx);
    for (size_t i = 1; i < sized.size(); ++i) {
        ASSERT_TRUE(sized[i].smoothed);
        EXPECT_EQ(cv::countNonZero(viewOf(*sized[i].image)), 0) << i;
        EXPECT_EQ(cv::countNonZero(viewOf(*sized[i].smoothed)), 0) << i;
    }
}

TEST(ImagePyramid, KernelsOnALonePixelAndAgainstTheSeparableFilter)
{
    // A lone 81 under the triangle kernel becomes 81 · (a_i a_j) / 81 = a_i · a_j, a = 1 2 3 2 1.
    const int taps[5] = {1, 2, 3, 2, 1};
    CameraImage lone;
    featuretest::fillCameraImage(lone, std::vector<uint8_t>(15 * 15, 0), 15, 15);
    lone.pixels.data()[7 * 15 + 7] = 81;
    PyramidBuilder::Config triangle = config(1);
    triangle.triangleKernel = true;
    const std::shared_ptr<CameraImage> t = bv::smoothPyramidImage(triangle, lone);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 15; ++x) {
            const bool inside = std::abs(x - 7) <= 2 && std::abs(y - 7) <= 2;
            const int expected = inside ? taps[x - 5] * taps[y - 5] : 0;
            EXPECT_EQ(t->pixels.data()[y * 15 + x], expected) << x << ", " << y;
        }
    EXPECT_EQ(t->pixels.data()[7 * 15 + 7], 9);

    // Both kernels equal OpenCV's separable filter on noise, also from a padded source whose
    // rows are further apart than its width (the filter reads the caller's rows in place).
    CameraImage padded;
    padded.allocate8bit(67, 41);
    padded.width = 61;
    std::mt19937 rng(9);
    for (uint64_t i = 0; i < padded.pixels.size(); ++i)
        padded.pixels.data()[i] = uint8_t(rng() & 0xFF);
    for (bool useTriangle : {false, true}) {
        PyramidBuilder::Config cfg = config(1);
        cfg.triangleKernel = useTriangle;
        const float* k = useTriangle ? bv::kTrianglePyramidKernel : bv::kBinomialPyramidKernel;
        const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(k));
        cv::Mat packed = viewOf(padded).clone(), expected;
        cv::sepFilter2D(packed, expected, CV_8U, kernel, kernel, cv::Point(-1, -1), 0,
                        cv::BORDER_REFLECT_101);
        const std::shared_ptr<CameraImage> out = bv::smoothPyramidImage(cfg, padded);
        EXPECT_EQ(out->stride, 61);
        EXPECT_EQ(cv::norm(expected, viewOf(*out), cv::NORM_INF), 0.0) << useTriangle;
    }
}

// The integer blurs equal OpenCV's separable filter with the float taps, pixel for pixel, on
// every width and height up to the vector lengths and beyond (with the binomial kernel the filter
// rounds halves to even except in its last width % 4 columns), on noise, on black and white, on
// multiples of 64 (a quarter of whose binomial sums fall exactly halfway) and on near-white
// (the largest sums), in 8 and 16 lanes, from packed and padded rows.
TEST(ImagePyramid, IntegerBlursEqualTheSeparableFilter)
{
    std::mt19937 rng(21);
    const auto pixel = [&](int content) {
        const uint32_t r = rng();
        switch (content) {
        case 0:
            return uint8_t(r & 0xFF);
        case 1:
            return uint8_t((r & 1) ? 255 : 0);
        case 2:
            return uint8_t(std::min<uint32_t>(255, (r % 5) * 64));
        default:
            return uint8_t(250 + r % 6);
        }
    };
    const auto check = [&](bool triangle, int width, int height, int content, int padding) {
        cv::Mat storage(height, width + padding, CV_8UC1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width + padding; ++x)
                storage.at<uint8_t>(y, x) = pixel(content);
        const cv::Mat source = storage(cv::Rect(0, 0, width, height));
        const cv::Mat kernel(1, bv::kPyramidKernelTaps, CV_32F,
                             const_cast<float*>(triangle ? bv::kTrianglePyramidKernel
                                                         : bv::kBinomialPyramidKernel));
        // Filtered as a copy: on a view into a wider matrix the filter would read the pixels
        // beyond the view's edge instead of mirroring.
        cv::Mat expected;
        cv::sepFilter2D(source.clone(), expected, CV_8U, kernel, kernel, cv::Point(-1, -1), 0,
                        cv::BORDER_REFLECT_101);
        for (bool wide : {false, true}) {
            cv::Mat out(height, width, CV_8UC1, cv::Scalar(7));
            bv::smoothPyramidRows(triangle, source.data, int64_t(source.step), width, height,
                                  out.data, int64_t(out.step), wide);
            ASSERT_EQ(cv::norm(expected, out, cv::NORM_INF), 0.0)
                << (triangle ? "triangle " : "binomial ") << width << " x " << height
                << ", content " << content << ", padding " << padding << ", wide " << wide;
        }
    };
    for (bool triangle : {false, true}) {
        for (int width = 1; width <= 72; ++width)
            for (int height = 1; height <= 9; ++height)
                for (int content = 0; content < 4; ++content)
                    check(triangle, width, height, content, (width + height) % 3 == 0 ? 5 : 0);
        for (const cv::Size size : {cv::Size(640, 480), cv::Size(444, 333), cv::Size(1283, 6),
                                    cv::Size(3, 200)})
            for (int content = 0; content < 4; ++content)
                check(triangle, size.width, size.height, content, content == 1 ? 9 : 0);
    }

    // Through the pyramid: the twin of a padded image is the filter's output, both kernels.
    CameraImage padded;
    padded.allocate8bit(203, 77);
    padded.width = 197;
    for (uint64_t i = 0; i < padded.pixels.size(); ++i)
        padded.pixels.data()[i] = pixel(2);
    for (bool triangle : {false, true}) {
        PyramidBuilder::Config c = config(1);
        c.triangleKernel = triangle;
        const cv::Mat kernel(1, bv::kPyramidKernelTaps, CV_32F,
                             const_cast<float*>(triangle ? bv::kTrianglePyramidKernel
                                                         : bv::kBinomialPyramidKernel));
        cv::Mat expected;
        cv::sepFilter2D(viewOf(padded).clone(), expected, CV_8U, kernel, kernel, cv::Point(-1, -1),
                        0, cv::BORDER_REFLECT_101);
        const std::shared_ptr<CameraImage> out = bv::smoothPyramidImage(c, padded);
        EXPECT_EQ(cv::norm(expected, viewOf(*out), cv::NORM_INF), 0.0) << triangle;
    }
}

TEST(ImagePyramid, ShrinkingEqualsOpenCvBilinearResize)
{
    std::mt19937 rng(35);
    const auto fill = [&](cv::Mat& m, int content) {
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) {
                const uint32_t r = rng();
                m.at<uint8_t>(y, x) = content == 0   ? uint8_t(r & 0xFF)
                                      : content == 1 ? uint8_t((r & 1) ? 255 : 0)
                                                     : uint8_t(255 - r % 3);
            }
    };
    // Source sw × sh (rows `padding` bytes longer than the view) shrunk to w × h.
    const auto check = [&](int sw, int sh, int w, int h, int content, int padding) {
        cv::Mat storage(sh, sw + padding, CV_8UC1);
        fill(storage, content);
        const cv::Mat source = storage(cv::Rect(0, 0, sw, sh));
        cv::Mat expected;
        cv::resize(source, expected, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        ASSERT_TRUE(bv::shrinksPyramidRows(sw, sh, w, h)) << sw << " x " << sh;
        for (bool vector : {false, true}) {
            cv::Mat out(h, w + 3, CV_8UC1, cv::Scalar(7));
            const bv::PyramidShrink shrink(sw, sh, w, h, vector);
            ASSERT_TRUE(shrink.valid());
            ASSERT_EQ(shrink.height(), h);
            shrink.shrinkRows(source.data, int64_t(source.step), out.data, int64_t(out.step), 0, h);
            ASSERT_EQ(cv::norm(expected, out(cv::Rect(0, 0, w, h)), cv::NORM_INF), 0.0)
                << sw << " x " << sh << " to " << w << " x " << h << ", content " << content
                << ", padding " << padding << ", vector " << vector;
            // The bytes past each output row stay untouched.
            ASSERT_EQ(cv::countNonZero(out(cv::Rect(w, 0, 3, h)) != 7), 0) << sw << " x " << sh;
            // Bands of rows filled last to first, one row and seven rows at a time, give the
            // same rows; bands reaching past the image are clamped.
            for (const int band : {1, 7}) {
                cv::Mat banded(h, w + 3, CV_8UC1, cv::Scalar(7));
                for (int first = (h - 1) / band * band; first >= 0; first -= band)
                    shrink.shrinkRows(source.data, int64_t(source.step), banded.data,
                                      int64_t(banded.step), first, first + band);
                shrink.shrinkRows(source.data, int64_t(source.step), banded.data,
                                  int64_t(banded.step), -5, 0); // nothing
                ASSERT_EQ(cv::norm(expected, banded(cv::Rect(0, 0, w, h)), cv::NORM_INF), 0.0)
                    << sw << " x " << sh << " to " << w << " x " << h << ", bands of " << band;
                ASSERT_EQ(cv::countNonZero(banded(cv::Rect(w, 0, 3, h)) != 7), 0);
            }
        }
    };
    // Every output size of small sources, half sizes along one axis included.
    for (int sw = 1; sw <= 37; ++sw)
        for (int sh = 1; sh <= 6; ++sh)
            for (int w = 1; w <= sw; ++w)
                for (int h = 1; h <= sh; ++h)
                    if (bv::shrinksPyramidRows(sw, sh, w, h))
                        check(sw, sh, w, h, (sw + w + h) % 3, (sw + sh) % 4 == 0 ? 5 : 0);
    // Camera sizes shrunk by the pyramid's factors and others, odd sizes and wide strides.
    const struct {
        int sw, sh, w, h;
    } large[] = {{640, 480, 533, 400}, {533, 400, 444, 333}, {444, 333, 370, 278},
                 {641, 481, 534, 401}, {640, 480, 427, 320}, {640, 480, 320, 241},
                 {640, 480, 320, 480}, {640, 480, 213, 160}, {1283, 7, 121, 3},
                 {5, 900, 4, 17},     {1280, 960, 1279, 959}, {640, 480, 640, 480}};
    for (const auto& c : large)
        for (int content = 0; content < 3; ++content)
            check(c.sw, c.sh, c.w, c.h, content, content == 1 ? 11 : 0);

    // Halving both sizes, growing and empty sizes are left to the caller, nothing written.
    const std::vector<uint8_t> source(64 * 64, 9);
    for (const cv::Size size : {cv::Size(32, 32), cv::Size(65, 64), cv::Size(64, 65),
                                cv::Size(0, 10), cv::Size(10, 0)}) {
        EXPECT_FALSE(bv::shrinksPyramidRows(64, 64, size.width, size.height)) << size;
        const bv::PyramidShrink shrink(64, 64, size.width, size.height);
        EXPECT_FALSE(shrink.valid());
        EXPECT_EQ(shrink.height(), 0);
        std::vector<uint8_t> out(70 * 70, 7);
        shrink.shrinkRows(source.data(), 64, out.data(), 70, 0, 70);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 7; }));
    }
    EXPECT_FALSE(bv::shrinksPyramidRows(0, 10, 0, 5));

    // Through the pyramid, factor 1.2 and 2 (halving goes through OpenCV): each level the
    // previous one resized, also with its rows in bands beside the shared queue's workers (only
    // levels of two million pixels or more are spread, so the input is that large).
    const std::shared_ptr<CameraImage> input = noiseImage(2048, 1536, 8);
    for (const uint32_t helpers : {0u, 1u, 3u})
        for (float factor : {1.2f, 2.0f, 1.5f}) {
            PyramidBuilder::Config c = config(4);
            c.scaleFactor = factor;
            c.rowHelpers = helpers;
            const std::vector<PyramidLevel> levels = build(c, input);
            ASSERT_EQ(levels.size(), 4u);
            for (size_t i = 1; i < levels.size(); ++i) {
                cv::Mat resized;
                cv::resize(viewOf(*levels[i - 1].image), resized,
                           cv::Size(levels[i].image->width, levels[i].image->height), 0, 0,
                           cv::INTER_LINEAR);
                EXPECT_EQ(cv::norm(resized, viewOf(*levels[i].image), cv::NORM_INF), 0.0)
                    << factor << " level " << i << ", " << helpers << " helpers";
            }
        }
}

TEST(ImagePyramid, FactoryKindsAndBadInput)
{
    for (uint32_t kind : {0u, 1u, 2u}) {
        PyramidBuilder::Config c = config(2);
        c.kind = kind;
        const std::unique_ptr<PyramidBuilder> builder = bv::makePyramidBuilder(c);
        const bool alternative = dynamic_cast<bv::AlternativePyramidBuilder*>(builder.get());
        const bool cpu = dynamic_cast<bv::CpuPyramidBuilder*>(builder.get());
        EXPECT_EQ(alternative, kind != 0) << kind;
        EXPECT_EQ(cpu, kind == 0) << kind;
        std::vector<PyramidLevel> levels;
        builder->build(noiseImage(40, 30, 4), levels);
        EXPECT_EQ(levels.size(), 2u);
    }
    PyramidBuilder::Config unknown = config(2);
    unknown.kind = 3;
    try {
        bv::makePyramidBuilder(unknown);
        ADD_FAILURE() << "kind 3 made a builder";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }

    struct Bad {
        const char* name;
        float factor;
        std::shared_ptr<CameraImage> image;
    };
    auto shortBuffer = noiseImage(40, 30, 5);
    shortBuffer->height = 31; // the buffer does not hold this many rows
    const Bad bad[] = {
        {"empty image", 1.2f, std::make_shared<CameraImage>()},
        {"short buffer", 1.2f, shortBuffer},
        {"factor below 1", 0.5f, noiseImage(40, 30, 6)},
        {"NaN factor", NAN, noiseImage(40, 30, 6)},
        {"no image", 1.2f, nullptr},
    };
    for (const Bad& b : bad) {
        PyramidBuilder::Config c = config(3);
        c.scaleFactor = b.factor;
        std::vector<PyramidLevel> levels;
        EXPECT_THROW(bv::makePyramidBuilder(c)->build(b.image, levels), bv::exception) << b.name;
    }
}

// The banded fill lays out the levels build() makes and, with its bands filled by several
// threads taking them in increasing order, writes exactly build()'s pixels.
TEST(ImagePyramid, BandedFillGivesTheWholeBuildsLevels)
{
    struct Case {
        const char* name;
        int width, height, levels;
        float factor;
        bool measured, smoothBase;
        unsigned threads;
    };
    const Case cases[] = {
        {"VGA, three levels, one thread", 640, 480, 3, 1.2f, false, false, 1},
        {"VGA, three levels, four threads", 640, 480, 3, 1.2f, false, false, 4},
        {"odd sizes, measured scales, five levels", 641, 479, 5, 1.2f, true, false, 3},
        {"level 0 blurred, factor 1.5", 300, 200, 4, 1.5f, false, true, 4},
        {"one level: nothing to fill", 64, 48, 1, 1.2f, false, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<CameraImage> input = noiseImage(c.width, c.height, 11);
        PyramidBuilder::Config settings = config(c.levels);
        settings.scaleFactor = c.factor;
        settings.measuredScale = c.measured;
        settings.smoothBaseLevel = c.smoothBase;
        settings.smoothLevels = false;
        const std::vector<PyramidLevel> whole = build(settings, input);

        bv::BandedPyramidFill fill;
        std::vector<PyramidLevel> banded;
        ASSERT_TRUE(fill.prepare(settings, input, banded));
        ASSERT_EQ(banded.size(), whole.size());
        EXPECT_EQ(fill.bandCount() == 0, c.levels < 2);
        std::atomic<uint64_t> next{0};
        const auto take = [&] {
            for (uint64_t i = next++; i < fill.bandCount(); i = next++)
                fill.fillBand(i);
        };
        std::vector<std::thread> threads;
        for (unsigned t = 1; t < c.threads; ++t)
            threads.emplace_back(take);
        take();
        fill.waitUntilFilled();
        for (std::thread& t : threads)
            t.join();

        EXPECT_EQ(banded[0].image.get(), c.smoothBase ? banded[0].smoothed.get() : input.get());
        for (size_t i = 0; i < whole.size(); ++i) {
            const CameraImage& a = *whole[i].image;
            const CameraImage& b = *banded[i].image;
            ASSERT_EQ(b.width, a.width) << "level " << i;
            ASSERT_EQ(b.height, a.height) << "level " << i;
            EXPECT_EQ(banded[i].scaleX, whole[i].scaleX) << "level " << i;
            EXPECT_EQ(banded[i].scaleY, whole[i].scaleY) << "level " << i;
            EXPECT_EQ(b.metadata.intrinsics.fx, a.metadata.intrinsics.fx) << "level " << i;
            EXPECT_EQ(b.metadata.intrinsics.cx, a.metadata.intrinsics.cx) << "level " << i;
            EXPECT_EQ(b.metadata.intrinsics.width, a.metadata.intrinsics.width) << "level " << i;
            EXPECT_EQ(!banded[i].smoothed, !whole[i].smoothed) << "level " << i;
            EXPECT_EQ(cv::norm(viewOf(a), viewOf(b), cv::NORM_INF), 0.0) << "level " << i;
        }
    }
}

#if defined(__linux__)
// The scheduler's state letter of thread `tid` of this process ('R' running, 'S' asleep), or 0.
static char threadState(long tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')'); // the name in parentheses may hold spaces
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Threads that wait for bands nobody has taken yet stop spinning and sleep; filling the bands
// wakes every one of them (none is left asleep), and the pixels are build()'s.
TEST(ImagePyramid, BandedFillWakesTheThreadsAsleepOnItsBands)
{
    const std::shared_ptr<CameraImage> input = noiseImage(640, 480, 5);
    PyramidBuilder::Config settings = config(3);
    settings.smoothLevels = false;
    const std::vector<PyramidLevel> whole = build(settings, input);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        bv::BandedPyramidFill fill;
        std::vector<PyramidLevel> banded;
        ASSERT_TRUE(fill.prepare(settings, input, banded));
        ASSERT_GT(fill.bandCount(), 2u);
        constexpr int kWaiters = 3;
        std::atomic<long> tids[kWaiters];
        for (std::atomic<long>& t : tids)
            t = 0;
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; ++w)
            waiters.emplace_back([&, w] {
                tids[w] = long(syscall(SYS_gettid));
                fill.waitUntilFilled();
            });
        // Until each waiter sleeps (a bound only against a waiter that never does).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool asleep = false;
        while (!asleep && std::chrono::steady_clock::now() < giveUp) {
            asleep = true;
            for (const std::atomic<long>& t : tids)
                asleep = asleep && t != 0 && threadState(t) == 'S';
            if (!asleep)
                std::this_thread::yield();
        }
        EXPECT_TRUE(asleep) << "a thread waiting for a band never went to sleep";
        for (uint64_t i = 0; i < fill.bandCount(); ++i)
            fill.fillBand(i);
        for (std::thread& t : waiters)
            t.join();
        for (size_t i = 0; i < whole.size(); ++i)
            EXPECT_EQ(cv::norm(viewOf(*whole[i].image), viewOf(*banded[i].image), cv::NORM_INF),
                      0.0)
                << "level " << i;
    }
}
#endif

// What has no banded form is declined with nothing appended; bad input throws as build() does.
TEST(ImagePyramid, BandedFillDeclinesWhatItCannotBandAndRejectsBadInput)
{
    struct Declined {
        const char* name;
        bool smoothLevels, resizeLevels;
        float factor;
    };
    const Declined declined[] = {
        {"blurred twins above level 0", true, true, 1.2f},
        {"levels not resampled", false, false, 1.2f},
        {"exact halves (averaged, not bilinear)", false, true, 2.0f},
    };
    for (const Declined& d : declined) {
        PyramidBuilder::Config settings = config(3);
        settings.smoothLevels = d.smoothLevels;
        settings.resizeLevels = d.resizeLevels;
        settings.scaleFactor = d.factor;
        bv::BandedPyramidFill fill;
        std::vector<PyramidLevel> levels;
        EXPECT_FALSE(fill.prepare(settings, noiseImage(160, 120, 2), levels)) << d.name;
        EXPECT_TRUE(levels.empty()) << d.name;
        EXPECT_EQ(fill.bandCount(), 0u) << d.name;
    }
    PyramidBuilder::Config settings = config(3);
    settings.smoothLevels = false;
    bv::BandedPyramidFill fill;
    std::vector<PyramidLevel> levels;
    EXPECT_THROW(fill.prepare(settings, nullptr, levels), bv::exception);
    EXPECT_THROW(fill.prepare(settings, std::make_shared<CameraImage>(), levels), bv::exception);
    EXPECT_TRUE(levels.empty());
}

} // namespace
