// Pinhole and fisheye undistortion tables: table contents, caches, and a synthetic checkerboard
// seen through a distorting lens and resampled back, with OpenCV's remap as the oracle.

#include "frames/camera/FisheyeModel.h"
#include "frames/camera/RemapTables.h"

#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSquare = 40;

KV::Intrinsics pinhole(float k1 = 0)
{
    return KV::Intrinsics(kWidth, kHeight, 500, 500, 320, 240, k1, 0, 0, 0, 0);
}

FisheyeIntrinsics fisheyeModel()
{
    FisheyeIntrinsics f;
    f.fx = 300;
    f.fy = 300;
    f.cx = 320;
    f.cy = 240;
    f.k1 = 0.05f;
    f.k2 = -0.01f;
    f.k3 = 0.002f;
    f.k4 = 0;
    f.width = kWidth;
    f.height = kHeight;
    return f;
}

// The ideal (pinhole) checkerboard at a continuous position in pixel-edge coordinates.
float idealValue(float x, float y)
{
    const int cx = int(std::floor((x - 20.0f) / kSquare));
    const int cy = int(std::floor((y - 20.0f) / kSquare));
    return ((cx + cy) & 1) ? 220.0f : 30.0f;
}

// Renders what a lens shows: each image pixel averages 4 × 4 sub-samples of the ideal board at
// the ideal positions that toIdeal gives for them.
cv::Mat renderThroughLens(const std::function<void(float&, float&)>& toIdeal)
{
    cv::Mat image(kHeight, kWidth, CV_8U);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            float sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    float x = c + (i + 0.5f) / 4;
                    float y = r + (j + 0.5f) / 4;
                    toIdeal(x, y);
                    sum += idealValue(x, y);
                }
            image.at<uint8_t>(r, c) = uint8_t(sum / 16 + 0.5f);
        }
    return image;
}

// Inner corners of the ideal board near the image centre, in OpenCV's pixel-centre coordinates.
std::vector<cv::Point2f> idealCorners()
{
    std::vector<cv::Point2f> corners;
    for (int y = 100; y <= 380; y += kSquare)
        for (int x = 140; x <= 500; x += kSquare)
            corners.emplace_back(float(x) - 0.5f, float(y) - 0.5f);
    return corners;
}

// The largest distance between the ideal corners and the corners found in the image.
float worstCornerError(const cv::Mat& image)
{
    std::vector<cv::Point2f> found = idealCorners();
    for (cv::Point2f& p : found) {
        p.x += 1.3f; // start off the corner so that the refinement has to find it
        p.y -= 1.1f;
    }
    cv::cornerSubPix(image, found, cv::Size(7, 7), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-4));
    const std::vector<cv::Point2f> ideal = idealCorners();
    float worst = 0;
    for (size_t i = 0; i < ideal.size(); ++i)
        worst = std::max(worst, float(cv::norm(found[i] - ideal[i])));
    return worst;
}

// Compares our resampling with OpenCV's on the same maps. OpenCV rounds sample positions to
// 1/32 pixel, which on the board's sharpest edges (190 grey levels per pixel) moves a value by up
// to three levels, and we truncate where it rounds: a few levels at edges, well below one on
// average.
void expectCloseToOracle(const cv::Mat& ours, const cv::Mat& oracle)
{
    cv::Mat diff;
    cv::absdiff(ours, oracle, diff);
    double largest = 0;
    cv::minMaxLoc(diff, nullptr, &largest);
    EXPECT_LE(largest, 6);
    EXPECT_LT(cv::mean(diff)[0], 0.6);
}

TEST(RemapTable, IdentityTableSamplesEachPixelAtItself)
{
    const auto table = buildRemapTable(8, 8, KV::Intrinsics(8, 6, 4, 4, 4, 3, 0, 0, 0, 0, 0),
                                       KV::Intrinsics(8, 6, 4, 4, 4, 3, 0, 0, 0, 0, 0));
    ASSERT_EQ(table->luma.entries.size(), 48u);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 8; ++c) {
            const RemapEntry& e = table->luma.entries[r * 8 + c];
            const int column = c == 7 ? 6 : c;
            const int row = r == 5 ? 4 : r;
            EXPECT_EQ(e.index, row * 8 + column);
            EXPECT_EQ(e.indexBelow, e.index + 8);
            EXPECT_NEAR(e.columnWeight, c == 7 ? 1.0f : 0.0f, 1e-5f);
            EXPECT_NEAR(e.rowWeight, r == 5 ? 1.0f : 0.0f, 1e-5f);
        }
    // The chroma table works on interleaved pairs at half size.
    ASSERT_EQ(table->chroma.width, 4);
    EXPECT_EQ(table->chroma.entries[1].index, 2);
}

// The four-entry path against the entry-by-entry form on random planes: strong barrel and
// pincushion lenses (border clamps and weight 1 at the last column and row), widths off the
// four-entry step, rows padded beyond their pixels, grey frames.
TEST(RemapTable, BlockResamplingEqualsThePlainFormBitForBit)
{
    struct Case {
        int width, height, rowPadding;
        float k1;
    };
    const Case cases[] = {{640, 480, 0, -0.3f}, {38, 22, 6, 0.4f}, {7, 5, 1, -0.1f}, {2, 2, 0, 0.0f}, {130, 66, 14, 1.5f}};
    std::mt19937 random(21);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.width << " x " << k.height << " k1 " << k.k1);
        const int lumaRow = k.width + k.rowPadding, chromaRow = k.width + 2 * k.rowPadding;
        const KV::Intrinsics source(k.width, k.height, 0.8f * k.width, 0.8f * k.width, 0.5f * k.width,
                                    0.5f * k.height, k.k1, 0.05f, 0, 0, 0.01f);
        const KV::Intrinsics target(k.width, k.height, 0.8f * k.width, 0.8f * k.width, 0.5f * k.width,
                                    0.5f * k.height, 0, 0, 0, 0, 0);
        const auto table = buildRemapTable(lumaRow, chromaRow, source, target);
        std::vector<uint8_t> luma(size_t(lumaRow) * k.height), chroma(size_t(chromaRow) * (k.height / 2));
        for (uint8_t& v : luma)
            v = uint8_t(random());
        for (uint8_t& v : chroma)
            v = uint8_t(random());
        // Extreme bytes somewhere: 255 everywhere in a stretch, 0 in another.
        std::fill(luma.begin(), luma.begin() + luma.size() / 4, uint8_t(255));
        std::fill(chroma.end() - chroma.size() / 4, chroma.end(), uint8_t(0));
        std::vector<uint8_t> lumaBlock(luma.size(), 3), chromaBlock(chroma.size(), 3);
        std::vector<uint8_t> lumaPlain(luma.size(), 3), chromaPlain(chroma.size(), 3);
        applyRemapTable(*table, luma.data(), chroma.data(), lumaBlock.data(), chromaBlock.data(), lumaRow, chromaRow);
        applyRemapTableScalar(*table, luma.data(), chroma.data(), lumaPlain.data(), chromaPlain.data(), lumaRow,
                              chromaRow);
        EXPECT_EQ(lumaBlock, lumaPlain);
        EXPECT_EQ(chromaBlock, chromaPlain);
        // The padding bytes after each row stay as they were.
        for (int r = 0; r < k.height; ++r)
            for (int c = k.width; c < lumaRow; ++c)
                ASSERT_EQ(lumaBlock[size_t(r) * lumaRow + c], 3);
        // A grey frame: luma only, chroma target untouched.
        std::vector<uint8_t> grey(luma.size(), 3), untouched(chroma.size(), 5);
        applyRemapTable(*table, luma.data(), nullptr, grey.data(), untouched.data(), lumaRow, chromaRow);
        EXPECT_EQ(grey, lumaPlain);
        EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint8_t v) { return v == 5; }));
    }
}

TEST(RemapTable, PositionsOutsideTakeTheBorderAndGreyFramesResampleOnlyLuma)
{
    // A target with a much shorter focal length looks at positions far outside the source.
    const KV::Intrinsics source(8, 8, 4, 4, 4, 4, 0, 0, 0, 0, 0);
    const KV::Intrinsics target(8, 8, 0.5f, 0.5f, 4, 4, 0, 0, 0, 0, 0);
    const auto table = buildRemapTable(8, 8, source, target);
    std::vector<uint8_t> luma(64);
    for (int i = 0; i < 64; ++i)
        luma[i] = uint8_t(i);
    std::vector<uint8_t> out(64, 0), chroma(32, 9);
    applyRemapTable(*table, luma.data(), nullptr, out.data(), chroma.data(), 8, 8);
    EXPECT_EQ(out[0], 0);   // top-left corner
    EXPECT_EQ(out[63], 63); // bottom-right corner
    EXPECT_EQ(out[7], 7);
    for (uint8_t v : chroma)
        EXPECT_EQ(v, 9);
}

TEST(RemapTable, CacheReplacesItsLastEntryButKeepsItAliveForUsers)
{
    RemapTableCache cache;
    std::vector<std::shared_ptr<const RemapTable>> tables;
    for (int i = 0; i < 10; ++i) {
        KV::Intrinsics source = pinhole(0.01f * i);
        source.width = source.height = 16;
        tables.push_back(cache.findOrCreate(16, 16, source, source));
    }
    EXPECT_EQ(cache.size(), 10u);
    KV::Intrinsics again = pinhole(0.05f);
    again.width = again.height = 16;
    EXPECT_EQ(cache.findOrCreate(16, 16, again, again), tables[5]);
    // Another row layout is another configuration.
    const std::weak_ptr<const RemapTable> tenth = tables[9];
    const auto eleventh = cache.findOrCreate(32, 16, again, again);
    EXPECT_NE(eleventh, tables[5]);
    EXPECT_EQ(cache.size(), 10u);
    EXPECT_FALSE(tenth.expired()); // still held here
    tables[9].reset();
    EXPECT_TRUE(tenth.expired());
    KV::Intrinsics tenthSource = pinhole(0.09f);
    tenthSource.width = tenthSource.height = 16;
    const auto rebuilt = cache.findOrCreate(16, 16, tenthSource, tenthSource);
    EXPECT_NE(rebuilt, eleventh);
    EXPECT_FLOAT_EQ(rebuilt->source.k1, 0.09f);
}

TEST(RemapTable, ConcurrentLookupsBuildOnce)
{
    RemapTableCache cache;
    std::vector<std::shared_ptr<const RemapTable>> seen(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = cache.findOrCreate(640, 640, pinhole(-0.2f), pinhole()); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(cache.size(), 1u);
    for (const auto& table : seen)
        EXPECT_EQ(table, seen[0]);
}

TEST(FixedPointRemap, ColumnsStayInsideAndHomographiesMakeSeparateEntries)
{
    const auto table = buildFixedPointRemap(pinhole(-0.2f), pinhole(), std::nullopt);
    for (const FixedPointEntry& e : table->entries) {
        EXPECT_LE(e.offset % kWidth, kWidth - 2);
        EXPECT_LE(e.offset / kWidth, kHeight - 2);
        EXPECT_NEAR(e.w00 + e.w01 + e.w10 + e.w11, 512, 2);
    }
    FixedPointRemapCache cache;
    const Homography shift = {1, 0, 0, 0, 1, 0, 2, 0, 1};
    const auto withH = cache.findOrCreate(pinhole(), pinhole(), shift);
    const auto without = cache.findOrCreate(pinhole(), pinhole(), std::nullopt);
    EXPECT_NE(withH, without);
    EXPECT_EQ(cache.findOrCreate(pinhole(), pinhole(), shift), withH);
    EXPECT_EQ(cache.size(), 2u);
    // The homography moves the target by two pixels: target (c, r) samples source (c − 2, r).
    const FixedPointEntry& e = withH->entries[10 * kWidth + 10];
    EXPECT_EQ(e.offset, 10 * kWidth + 8);
    float x = 3, y = 4;
    applyHomographyToPixel(shift, x, y);
    EXPECT_FLOAT_EQ(x, 5.0f);
    EXPECT_FLOAT_EQ(y, 4.0f);
}

// A checkerboard behind a barrel lens (k1 = −0.2), undistorted by both pinhole table kinds.
TEST(Undistortion, BrownConradyCheckerboardComesBackStraight)
{
    const KV::Intrinsics lens = pinhole(-0.2f);
    const KV::Intrinsics ideal = pinhole();
    const cv::Mat distorted = renderThroughLens([&](float& x, float& y) {
        KV::Intrinsics::undistortPixel(x, y, lens);
    });
    ASSERT_GT(worstCornerError(distorted), 2.0f); // the lens really moves the corners

    const auto table = buildRemapTable(kWidth, kWidth, lens, ideal);
    cv::Mat ours(kHeight, kWidth, CV_8U);
    applyRemapTable(*table, distorted.data, nullptr, ours.data, nullptr, kWidth, kWidth);
    EXPECT_LT(worstCornerError(ours), 0.5f);

    cv::Mat mapX(kHeight, kWidth, CV_32F), mapY(kHeight, kWidth, CV_32F);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            const RemapEntry& e = table->luma.entries[r * kWidth + c];
            mapX.at<float>(r, c) = float(e.index % kWidth) + e.columnWeight;
            mapY.at<float>(r, c) = float(e.index / kWidth) + e.rowWeight;
        }
    cv::Mat oracle;
    cv::remap(distorted, oracle, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    expectCloseToOracle(ours, oracle);

    const auto fixed = buildFixedPointRemap(lens, ideal, std::nullopt);
    cv::Mat fixedOut(kHeight, kWidth, CV_8U);
    applyFixedPointEntries8(fixed->entries.data(), fixed->width, fixed->height, distorted.data,
                            kWidth, fixedOut.data, kWidth);
    EXPECT_LT(worstCornerError(fixedOut), 0.5f);
    expectCloseToOracle(fixedOut, oracle);
}

TEST(Undistortion, FisheyeCheckerboardComesBackStraight)
{
    const FisheyeIntrinsics f = fisheyeModel();
    const KV::Intrinsics ideal = pinhole();
    const cv::Mat fisheyeImage = renderThroughLens([&](float& x, float& y) {
        const PixelPosition p = fisheyePixelToPinholePixel({x, y}, f, ideal);
        x = p.x;
        y = p.y;
    });
    ASSERT_GT(worstCornerError(fisheyeImage), 2.0f);

    FisheyeRemapCache cache;
    const auto remap = cache.findOrCreate(f, ideal, std::nullopt, false);
    EXPECT_EQ(cache.findOrCreate(f, ideal, std::nullopt, true) == remap, false);
    EXPECT_EQ(cache.size(), 2u);
    cv::Mat ours(kHeight, kWidth, CV_8U);
    applyFisheyeRemap8(*remap, fisheyeImage.data, kWidth, ours.data, kWidth);
    EXPECT_LT(worstCornerError(ours), 0.5f);

    cv::Mat mapX(kHeight, kWidth, CV_32F), mapY(kHeight, kWidth, CV_32F);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) {
            mapX.at<float>(r, c) = remap->forward[r * kWidth + c].x - 0.5f;
            mapY.at<float>(r, c) = remap->forward[r * kWidth + c].y - 0.5f;
        }
    cv::Mat oracle;
    cv::remap(fisheyeImage, oracle, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    expectCloseToOracle(ours, oracle);
}

TEST(FisheyeModel, CentresAndRoundTrips)
{
    const FisheyeIntrinsics f = fisheyeModel();
    KV::Intrinsics p = pinhole();
    p.cx = 300;
    p.cy = 250;
    const PixelPosition centre = fisheyePixelFromPinholePixel({300, 250}, f, p);
    EXPECT_FLOAT_EQ(centre.x, f.cx);
    EXPECT_FLOAT_EQ(centre.y, f.cy);
    const PixelPosition back = fisheyePixelToPinholePixel({f.cx, f.cy}, f, p);
    EXPECT_FLOAT_EQ(back.x, 300);
    EXPECT_FLOAT_EQ(back.y, 250);
    for (const PixelPosition start : {PixelPosition{100, 80}, PixelPosition{600, 450},
                                      PixelPosition{310, 20}}) {
        const PixelPosition there = fisheyePixelFromPinholePixel(start, f, p);
        const PixelPosition again = fisheyePixelToPinholePixel(there, f, p);
        EXPECT_NEAR(again.x, start.x, 0.05f);
        EXPECT_NEAR(again.y, start.y, 0.05f);
    }
}

} // namespace
