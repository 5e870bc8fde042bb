// Shift-to-depth tables and their pool, the projector model and its correction grid, and the
// stereo disparity conversion with its speckle filter.

#include "frames/depth/DepthKinds.h"
#include "frames/depth/ProjectorShiftModel.h"
#include "frames/depth/ShiftTablePool.h"
#include "frames/depth/StereoDisparity.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

DepthImageMetadata shiftRecord(int32_t width = 640, int32_t height = 480)
{
    return DepthImageMetadata::forShiftFrame(width, height, 0);
}

TEST(ShiftToDepthTables, GoldenEntriesOfTheDefaultCalibration)
{
    const ShiftToDepthTableEntry& entry = ShiftToDepthTablePool::instance().tablesFor(shiftRecord(), false);
    const float* toDepth = entry.tables.shiftToDepth();
    const float* toShift = entry.tables.depthToShift();
    ASSERT_NE(toDepth, nullptr);
    EXPECT_TRUE(std::isnan(toDepth[0]) && std::isnan(toDepth[1]));
    EXPECT_NEAR(toDepth[2], 264.82, 0.01);
    EXPECT_NEAR(toDepth[835], 1000.56, 0.01);
    EXPECT_NEAR(toDepth[1104], 9729.73, 0.01);
    EXPECT_TRUE(std::isnan(toDepth[1105]) && std::isnan(toDepth[2047]));
    EXPECT_EQ(toShift[263], 0);
    EXPECT_EQ(toShift[264], 2);
    EXPECT_EQ(toShift[1000], 835);
    EXPECT_TRUE(std::isnan(toShift[9729]));
}

TEST(ShiftToDepthTablePool, SharingByCalibration)
{
    ShiftToDepthTablePool& pool = ShiftToDepthTablePool::instance();
    DepthImageMetadata a = shiftRecord(320, 240);
    a.intrinsics.fx = 301.25f;
    ShiftToDepthTableEntry& first = pool.tablesFor(a, false);
    DepthImageMetadata near = a;
    near.intrinsics.k1 += 5e-8f;
    EXPECT_EQ(&pool.tablesFor(near, false), &first);
    DepthImageMetadata offset = a;
    offset.depthOffset = 3;
    EXPECT_NE(&pool.tablesFor(offset, false), &first);

    // A record without a model reuses its entry instead of adding one per frame.
    DepthImageMetadata noModel = a;
    noModel.shiftModel = {NAN, NAN, NAN};
    ShiftToDepthTableEntry& empty = pool.tablesFor(noModel, false);
    const size_t size = pool.size();
    EXPECT_EQ(&pool.tablesFor(noModel, false), &empty);
    EXPECT_EQ(pool.size(), size);
    const uint16_t raw[4] = {835, 900, 0, 2047};
    float mm[4], shift[4];
    convertShiftWithTable(empty, raw, 4, 1, mm, shift);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(std::isnan(mm[i]) && std::isnan(shift[i])) << i;
}

TEST(ShiftToDepthTables, TableAndColumnConversions)
{
    const ShiftToDepthTableEntry& entry = ShiftToDepthTablePool::instance().tablesFor(shiftRecord(), false);
    // Values past the table (a damaged stream decodes 2048, or wraps to 65535) give no depth.
    const uint16_t raw[8] = {835, 0, 2047, 2048, 65535, 2, 1105, 1104};
    float mm[8], shift[8];
    const ShiftModel model = convertShiftWithTable(entry, raw, 8, 1, mm, shift);
    EXPECT_FLOAT_EQ(model.planePixelSize, 0.078f);
    EXPECT_NEAR(mm[0], 1000.56, 0.01);
    EXPECT_EQ(shift[0], 835);
    for (int i : {1, 2, 3, 4, 6})
        EXPECT_TRUE(std::isnan(mm[i]) && std::isnan(shift[i])) << i;
    EXPECT_NEAR(mm[5], 264.82, 0.01);

    // The column correction: offsets are (x·slope + offset)·2 at width 640.
    std::vector<uint16_t> row(640, 835);
    row[1] = 65535;
    std::vector<float> cm(640), cs(640);
    convertShiftWithColumnCorrection(entry, row.data(), 640, 1, 0, 0, cm.data(), cs.data());
    EXPECT_NEAR(cm[0], 1000.56, 0.05);
    EXPECT_TRUE(std::isnan(cm[1]));
    convertShiftWithColumnCorrection(entry, row.data(), 640, 1, 1.5f, 0.01f, cm.data(), cs.data());
    EXPECT_FLOAT_EQ(cs[100], 835 + (100 * 0.01f + 1.5f) * 2);
    EXPECT_GT(cm[100], cm[0]); // a larger shift is further away
}

TEST(ProjectorShiftModel, ReferencePlaneAndCorrection)
{
    const KV::Intrinsics flat(1280, 1024, 1141, 1141, 640, 512, 0, 0, 0, 0, 0);
    ProjectorShiftModel model(flat, {6.5f, 90.0f, 0.078f}, 1, 0);
    EXPECT_NEAR(model.planePixelSize(), 90.0f / 1141, 1e-5);
    bool outOfRange = false;
    for (int x : {0, 640, 1279})
        EXPECT_NEAR(model.expectedShift(0.9f, x, 100, false, outOfRange), 801.5, 1e-3) << x;

    const KV::Intrinsics lens(1280, 1024, 1141, 1141, 640, 512, -0.05f, 0.01f, 0, 0, 0);
    ProjectorShiftModel distorted(lens, {6.5f, 90.0f, 0.078f}, 1, 0);
    const float expected = distorted.expectedShift(1.2f, 300, 432, true, outOfRange);
    EXPECT_FALSE(outOfRange);
    // A shift equal to the expected one of its own depth comes back after one step.
    // correctShift inverts it: the shift whose depth is expected to be seen as `seen`.
    const float seen = distorted.expectedShift(
        float(distorted.k0() / (double(expected) + distorted.k1()) + distorted.depthOffset()) / 1000,
        300, 432, true, outOfRange);
    EXPECT_NEAR(distorted.correctShift(seen, 300, 400, 1, outOfRange), expected, 0.1);
    // Pixels whose reference-plane position leaves the image report it; the last grid column
    // (x = 1280) lies outside the cached image and is computed uncached.
    distorted.expectedShift(5.0f, 1279, 500, true, outOfRange);
    EXPECT_TRUE(outOfRange);
    EXPECT_TRUE(std::isfinite(distorted.expectedShift(1.0f, 1280, 500, true, outOfRange)));
}

TEST(CorrectionGrid, LayersCoverageAndCorrectedConversion)
{
    // A focal length whose plane pixel size is the model's 0.078 cm: k1 = −1134.8333.
    DepthImageMetadata record = shiftRecord();
    record.intrinsics.fx = record.intrinsics.fy = 90.0f / 0.078f / 2;
    ShiftToDepthTableEntry& entry = ShiftToDepthTablePool::instance().tablesFor(record, true);
    ASSERT_TRUE(entry.model);
    EXPECT_NEAR(entry.model->k1(), -1134.8333, 0.05);
    EXPECT_EQ(entry.layers, 35);
    EXPECT_EQ(entry.grid.size(), size_t(41 * 31 * 35));
    EXPECT_GT(entry.coverage.lastShift, entry.coverage.firstShift);

    // A plane at 1 m: raw 835 corrects to about 1 m in the middle; t ≥ 1088 has no grid layer.
    std::vector<uint16_t> raw(640 * 480, 835);
    raw[0] = 1090;
    raw[1] = 2047;
    std::vector<float> mm(raw.size()), shift(raw.size());
    std::vector<uint8_t> mask(raw.size());
    convertShiftCorrected(entry, raw.data(), 640, 480, 0, 0, mm.data(), shift.data(), mask.data(), true);
    const size_t centre = 240 * 640 + 320;
    EXPECT_NEAR(mm[centre], 1000, 30);
    EXPECT_EQ(mask[centre], 255);
    for (size_t i : {size_t(0), size_t(1)})
        EXPECT_TRUE(std::isnan(mm[i]) && std::isnan(shift[i]) && mask[i] == 0) << i;

    // The simple mask: the corrected shift less than 3 above raw-plus-offset.
    convertShiftCorrected(entry, raw.data(), 640, 480, 0, 0, mm.data(), shift.data(), mask.data(), false);
    EXPECT_EQ(mask[centre], shift[centre] - 835 < 3 ? 255 : 0);

    // Frames taller than 3:4 reach past the grid's 31 rows: NaN there, nothing read outside.
    std::vector<uint16_t> tall(640 * 560, 835);
    std::vector<float> tm(tall.size()), ts(tall.size());
    std::vector<uint8_t> tk(tall.size());
    convertShiftCorrected(entry, tall.data(), 640, 560, 0, 0, tm.data(), ts.data(), tk.data(), true);
    EXPECT_TRUE(std::isnan(tm[size_t(500) * 640 + 320]));
    EXPECT_FALSE(std::isnan(tm[size_t(240) * 640 + 320]));
}

TEST(DisparityTable, DecodingAndPerThreadRebuilds)
{
    struct Case {
        uint16_t code;
        int threshold;
        float value;
    };
    const Case cases[] = {
        {0x1234, 4, 18.1875f}, {0x1234, 5, NAN},   {0xFFF0, 0, NAN},  {0x0015, 0, NAN},
        {0x01F5, 0, NAN},      {0xF00F, 0, NAN},   {0xEF0F, 15, 239}, {0x0200, 0, 2},
    };
    for (const Case& c : cases) {
        const DisparityTable& table = DisparityTable::forThread(c.threshold);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(table.values[c.code])) << std::hex << c.code;
        else
            EXPECT_EQ(table.values[c.code], c.value) << std::hex << c.code;
    }
    const DisparityTable* mine = &DisparityTable::forThread(4);
    EXPECT_EQ(&DisparityTable::forThread(4), mine);
    EXPECT_EQ(DisparityTable::forThread(9).threshold, 9);
    const DisparityTable* other = nullptr;
    std::thread([&] { other = &DisparityTable::forThread(9); }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(DisparityTable::forThread(4).threshold, 4);
}

// A stereo kind of the given size: left and right fx 250 (500 at width 640), baseline 80.
std::unique_ptr<StereoDisparityDepthKind> stereoKind(int32_t width, int32_t height, uint16_t code)
{
    auto kind = std::make_unique<StereoDisparityDepthKind>();
    StereoCalibration& c = kind->primary.calibration;
    c.depthIntrinsics = KV::Intrinsics(width, height, 500, 500, width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
    c.leftIntrinsics = KV::Intrinsics(width / 2, height / 2, 250, 250, width / 4.0f, height / 4.0f, 0, 0, 0, 0, 0);
    c.rightIntrinsics = c.leftIntrinsics;
    c.block[1] = 80;
    c.block[3] = 0;
    c.disparityOffsetA = 0;
    c.disparityOffsetB = 0;
    c.speckleSizeX = c.speckleSizeY = 11;
    c.timestamp = 2.0;
    for (int i = 0; i < 7; ++i)
        c.extrinsicsReference0[i] = c.extrinsicsReference2[i] = i == 6 ? 1.0f : 0.0f;
    kind->primary.allocate(width, height);
    for (int32_t y = 0; y < height; ++y)
        std::fill(kind->primary.row(y), kind->primary.row(y) + width, code);
    return kind;
}

TEST(StereoDisparity, Triangulation)
{
    auto kind = stereoKind(640, 8, 0x140F); // disparity 20
    kind->primary.row(1)[3] = kInvalidDisparity;
    DepthImage mm, shifts;
    kind->convert(DepthImageMetadata(), mm, shifts, DepthKind::kPlainConversion);
    EXPECT_FLOAT_EQ(mm.row(0)[10], 2000);
    EXPECT_TRUE(std::isnan(mm.row(1)[3]));
    // The shift scale through the reciprocal estimate.
    const float exact = 1134.8334f - 300000.0f / 2000;
    EXPECT_NEAR(shifts.row(0)[10], exact, 300000.0f / 2000 * 1.5f / 4096);

    kind->primary.calibration.block[3] = -25; // a negative total disparity
    kind->convert(DepthImageMetadata(), mm, shifts, 0);
    EXPECT_TRUE(std::isnan(mm.row(0)[10]));
    kind->primary.calibration.block[3] = 0;
    kind->primary.calibration.disparityOffsetB = NAN;
    kind->convert(DepthImageMetadata(), mm, shifts, 0);
    EXPECT_TRUE(std::isnan(mm.row(2)[100]));

    // Widths below 160 have no factors: NaN depth, and no filtering.
    auto narrow = stereoKind(120, 8, 0x140F);
    narrow->convert(DepthImageMetadata(), mm, shifts, DepthKind::kExpensiveCorrection);
    EXPECT_TRUE(std::isnan(mm.row(3)[50]));
    EXPECT_EQ(widthFactors(1100).focalScale, 1.0f);
    EXPECT_EQ(widthFactors(480).speckleScale, 0.25f); // the tie takes the earlier row
}

TEST(StereoDisparity, SpeckleFilter)
{
    // At width 640 the default factors give speckles of at most 121 pixels.
    struct Case {
        int pixels;
        bool removed;
    };
    for (const Case& c : {Case{121, true}, Case{122, false}}) {
        auto kind = stereoKind(640, 40, 0x140F);
        for (int i = 0; i < c.pixels; ++i)
            kind->primary.row(10 + i / 11)[100 + i % 11] = 0x300F;
        DepthImage mm, shifts;
        kind->convert(DepthImageMetadata(), mm, shifts, DepthKind::kExpensiveCorrection);
        EXPECT_EQ(std::isnan(mm.row(12)[105]), c.removed) << c.pixels;
        EXPECT_FALSE(std::isnan(mm.row(30)[300]));
        // The bottom row and the primary record are never changed.
        EXPECT_FALSE(std::isnan(mm.row(39)[200]));
        EXPECT_EQ(kind->primary.row(12)[105], 0x300F);
    }
    // A lone pixel in the last column is its own region; tiny images filter without trouble.
    auto kind = stereoKind(640, 6, 0x140F);
    kind->primary.row(3)[639] = 0x500F;
    DepthImage mm, shifts;
    kind->convert(DepthImageMetadata(), mm, shifts, DepthKind::kExpensiveCorrection);
    EXPECT_TRUE(std::isnan(mm.row(3)[639]));
    DisparityRecord tiny;
    tiny.allocate(3, 3);
    DisparityTable scratch;
    filterSpeckles(tiny, 121, 128, scratch);
}

} // namespace
