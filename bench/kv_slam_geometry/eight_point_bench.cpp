// The eight-point fundamental matrix per call (it runs once per random sample of the two-view
// initialisation) against OpenCV's FM_8POINT on the same eight correspondences.
#include "slam/geometry/TwoViewMatrices.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <random>
#include <vector>

namespace {

struct Correspondences {
    bv::EightPoints first, second;
    std::vector<cv::Point2d> cvFirst, cvSecond;
};

// Eight points of a random scene seen from two cameras 0.5 apart, in normalised coordinates.
Correspondences makeCorrespondences()
{
    std::mt19937 random(8);
    std::uniform_real_distribution<double> lateral(-1.0, 1.0), depth(3.0, 6.0);
    Correspondences c;
    for (int i = 0; i < bv::kEightPointCount; ++i) {
        const double x = lateral(random), y = lateral(random), z = depth(random);
        c.first[i] = {x / z, y / z};
        c.second[i] = {(x - 0.5) / (z + 0.1), (y + 0.05) / (z + 0.1)};
        c.cvFirst.emplace_back(c.first[i].x(), c.first[i].y());
        c.cvSecond.emplace_back(c.second[i].x(), c.second[i].y());
    }
    return c;
}

void BM_FundamentalFromEightPoints(benchmark::State& state)
{
    const Correspondences c = makeCorrespondences();
    Eigen::Matrix3d f;
    for (auto _ : state) {
        bv::fundamentalFromEightPoints(c.first, c.second, f);
        benchmark::DoNotOptimize(f.data());
    }
}
BENCHMARK(BM_FundamentalFromEightPoints);

void BM_OpenCvFindFundamentalMat8Point(benchmark::State& state)
{
    const Correspondences c = makeCorrespondences();
    for (auto _ : state) {
        cv::Mat f = cv::findFundamentalMat(c.cvFirst, c.cvSecond, cv::FM_8POINT);
        benchmark::DoNotOptimize(f.data);
    }
}
BENCHMARK(BM_OpenCvFindFundamentalMat8Point);

} // namespace
