// Raw depth to millimetres for a 640 × 480 frame on each path, against the 33 ms frame period of
// a 30 Hz sensor: shift tables, column correction, the correction grid (first build and then per
// frame) and stereo disparities with the speckle filter.

#include "frames/depth/DepthKinds.h"
#include "frames/depth/ShiftTablePool.h"
#include "frames/images/DepthImage.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// Converts generated raw frames to millimetres through the convert call of two depth kinds. The
// three shift benchmarks share runShift, which converts once untimed so that the loop shows the
// steady cost per frame; the cost of building a correction grid is measured apart, by asking the
// table pool for a new focal length in each iteration. The stereo benchmark fills its own
// disparity frame and has no untimed conversion first.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

ShiftDepthKind shiftFrame(bool columnCorrection, float fx)
{
    ShiftDepthKind kind;
    DepthImageMetadata record = DepthImageMetadata::forShiftFrame(kWidth, kHeight, 0);
    record.intrinsics.fx = record.intrinsics.fy = fx;
    // Copied after the focal lengths are set, so both sets of intrinsics agree; the other order
    // would leave the old values in the recorded ones.
    record.recordedIntrinsics = record.intrinsics;
    if (columnCorrection) {
        record.shiftCorrectionFlags[1] = 1;
        record.shiftCorrection[0] = 0.5f;
        record.shiftCorrection[1] = 0.001f;
    }
    // Comes last because the pattern is made from the finished record, correction included.
    kind.fillTestPattern(record);
    return kind;
}

void runShift(benchmark::State& state, bool columnCorrection, int mode)
{
    ShiftDepthKind kind = shiftFrame(columnCorrection, 570.5f);
    DepthImage mm, shifts;
    kind.convert(DepthImageMetadata(), mm, shifts, mode); // tables (and grid) built once
    for (auto _ : state) {
        kind.convert(DepthImageMetadata(), mm, shifts, mode);
        benchmark::DoNotOptimize(mm.pixels.data());
    }
}

void BM_ShiftTable(benchmark::State& state) { runShift(state, false, DepthKind::kPlainConversion); }
BENCHMARK(BM_ShiftTable)->Unit(benchmark::kMillisecond);

void BM_ShiftColumnCorrected(benchmark::State& state)
{
    runShift(state, true, DepthKind::kPlainConversion);
}
BENCHMARK(BM_ShiftColumnCorrected)->Unit(benchmark::kMillisecond);

void BM_ShiftCorrectionGrid(benchmark::State& state)
{
    runShift(state, false, DepthKind::kExpensiveCorrection);
}
BENCHMARK(BM_ShiftCorrectionGrid)->Unit(benchmark::kMillisecond);

// The first build of a grid: a new calibration each time.
void BM_ShiftCorrectionGridFirstBuild(benchmark::State& state)
{
    float fx = 560.0f;
    for (auto _ : state) {
        // Floats near 560 lie about 0.00006 apart, so a step of 0.01 surely gives a different
        // focal length.
        fx += 0.01f;
        DepthImageMetadata record = DepthImageMetadata::forShiftFrame(kWidth, kHeight, 0);
        record.intrinsics.fx = fx;
        benchmark::DoNotOptimize(&ShiftToDepthTablePool::instance().tablesFor(record, true));
    }
}
// A fixed count makes the function run once. Left to find its own count, the benchmark would call
// it repeatedly, fx would start again at 560, and focal lengths already requested from the pool
// would come back.
BENCHMARK(BM_ShiftCorrectionGridFirstBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StereoWithSpeckleFilter(benchmark::State& state)
{
    StereoDisparityDepthKind kind;
    StereoCalibration& c = kind.primary.calibration;
    c.leftIntrinsics = KV::Intrinsics(320, 240, 250, 250, 160, 120, 0, 0, 0, 0, 0);
    c.rightIntrinsics = c.leftIntrinsics;
    c.block[1] = 80;
    c.block[3] = 0;
    c.disparityOffsetA = c.disparityOffsetB = 0;
    c.speckleSizeX = c.speckleSizeY = 11;
    kind.primary.allocate(kWidth, kHeight);
    std::mt19937 random(4);
    // The disparity sits in the high byte, in steps 64 columns wide from 20 to 29, and about one
    // pixel in seven is raised by 30 to give the speckle filter outliers to deal with. At x = 128
    // a normal pixel is (22 << 8) | 0x0F = 5647 and a raised one (52 << 8) | 0x0F = 13327.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            kind.primary.row(y)[x] = uint16_t(((20 + x / 64 + (random() % 7 == 0 ? 30 : 0)) << 8) | 0x0F);
    DepthImage mm, shifts;
    for (auto _ : state) {
        kind.convert(DepthImageMetadata(), mm, shifts, DepthKind::kExpensiveCorrection);
        benchmark::DoNotOptimize(mm.pixels.data());
    }
}
BENCHMARK(BM_StereoWithSpeckleFilter)->Unit(benchmark::kMillisecond);

} // namespace
