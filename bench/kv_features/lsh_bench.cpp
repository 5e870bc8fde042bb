// The LSH index as the keyframe index uses it (a rebuild per keyframe, then 2-nearest queries):
// build plus 500 queries over 100,000 random 32-byte rows, against a brute-force scan and
// OpenCV's FLANN LSH (12 tables, 20-bit keys, probe level 2) on the same rows, with the recall
// of the true 2 nearest as a counter; and the Hamming distance per million pairs against
// cv::norm with NORM_HAMMING.

#include "features/lsh/LshIndex.h"
#include "features/matching/HammingDistance.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/flann.hpp>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Compares approximate 2-nearest search over binary rows with an exhaustive scan, in time and in
// recall. data() draws the rows and queries and computes the exact answers once, on first use, and
// the search benchmarks share them; the LSH ones build their index inside the timed loop and pass
// the last iteration's result to recall() afterwards. A second group times the bare distance, one
// million per iteration, on the small random buffer from pairs().
constexpr int kRows = 100000;
constexpr int kQueries = 500;
constexpr int kBytes = 32;
// bruteForce keeps exactly two candidates and recall steps through the results by q * 2, so this
// value cannot be changed without them.
constexpr int kNeighbours = 2;
constexpr int kPairs = 1000000;

// Rows drawn around 2,000 centres (a few bits changed each), queries near random rows: close
// neighbours exist, as between descriptors of overlapping keyframes.
struct BenchData {
    cv::Mat rows;
    cv::Mat queries;
    std::vector<int32_t> truth; // 2 nearest per query, by brute force
};

// The exact search, used both for the ground truth and as a benchmark of its own. The result is
// flat: query q has its nearest row at 2q and the second nearest at 2q + 1.
std::vector<int32_t> bruteForce(const cv::Mat& rows, const cv::Mat& queries)
{
    std::vector<int32_t> out(size_t(queries.rows) * kNeighbours);
    for (int q = 0; q < queries.rows; ++q) {
        // The start value exceeds the largest possible distance, 256 bits for 32 bytes, so the
        // first two rows always get in. With fewer than two rows a -1 would remain.
        std::pair<uint32_t, int32_t> best[kNeighbours] = {{~0u, -1}, {~0u, -1}};
        for (int r = 0; r < rows.rows; ++r) {
            // Distance first, row second: pairs compare in that order, so of two equally distant
            // rows the lower one wins and the result does not depend on chance.
            const std::pair<uint32_t, int32_t> c{
                bv::hammingDistance(queries.ptr(q), rows.ptr(r), kBytes), r};
            // The newcomer replaces the second best and moves up if it also beats the best. From
            // (10, row 4) and (15, row 9), a candidate (8, row 21) leaves (8, row 21) and (10, row
            // 4).
            if (c < best[1]) {
                best[1] = c;
                if (best[1] < best[0])
                    std::swap(best[0], best[1]);
            }
        }
        out[size_t(q) * 2] = best[0].second;
        out[size_t(q) * 2 + 1] = best[1].second;
    }
    return out;
}

const BenchData& data()
{
    static const BenchData d = [] {
        BenchData b;
        // The C++ standard fixes the output of mt19937, and the values are used directly with %
        // and casts, so the data are the same on each run and platform.
        std::mt19937 rng(1);
        constexpr int kCentres = 2000;
        constexpr int kFlips = 12;
        cv::Mat centres(kCentres, kBytes, CV_8U);
        for (int i = 0; i < centres.rows * kBytes; ++i)
            centres.data[i] = uint8_t(rng());
        b.rows.create(kRows, kBytes, CV_8U);
        for (int r = 0; r < kRows; ++r) {
            // About 50 rows fall to each centre (100,000 over 2,000), which gives them near
            // neighbours; unrelated random rows differ in about 128 of their 256 bits.
            centres.row(int(rng() % kCentres)).copyTo(b.rows.row(r));
            for (int f = 0; f < kFlips; ++f) {
                // Bit 77, for example, is bit 5 of byte 9. The same bit can be drawn twice and
                // flip back, so a row ends up at most 12 bits from its centre and two rows of one
                // centre at most 24 apart.
                const uint32_t bit = rng() % (kBytes * 8);
                b.rows.ptr(r)[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
        }
        b.queries.create(kQueries, kBytes, CV_8U);
        for (int q = 0; q < kQueries; ++q) {
            // A query starts from a stored row, not from a centre, so a row at most 12 bits away
            // is certain to exist.
            b.rows.row(int(rng() % kRows)).copyTo(b.queries.row(q));
            for (int f = 0; f < kFlips; ++f) {
                const uint32_t bit = rng() % (kBytes * 8);
                b.queries.ptr(q)[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
        }
        // 50 million distances; the benchmarks call data() before their loop, which keeps this out
        // of the measured time.
        b.truth = bruteForce(b.rows, b.queries);
        return b;
    }();
    return d;
}

// Share of the true 2 nearest found; ties count by distance, not by row.
double recall(const std::vector<int32_t>& found)
{
    const BenchData& d = data();
    int hits = 0;
    for (int q = 0; q < kQueries; ++q) {
        for (int k = 0; k < kNeighbours; ++k) {
            // Valid as an index because there are far more than two rows, so the exact search
            // filled both places.
            const int32_t t = d.truth[size_t(q) * 2 + k];
            const uint32_t want = bv::hammingDistance(d.queries.ptr(q), d.rows.ptr(t), kBytes);
            for (int j = 0; j < kNeighbours; ++j) {
                const int32_t f = found[size_t(q) * 2 + j];
                // A negative row marks a place that the search left unfilled; it is tested first
                // so that it does not index the matrix.
                if (f >= 0 && bv::hammingDistance(d.queries.ptr(q), d.rows.ptr(f), kBytes) == want) {
                    ++hits;
                    break;
                }
            }
        }
    }
    return double(hits) / (kQueries * kNeighbours);
}

void BM_LshIndexBuildAndQuery(benchmark::State& state)
{
    const BenchData& d = data();
    const uint32_t level = uint32_t(state.range(0));
    // The search writes into these vectors through the matrices made in the loop, and recall reads
    // them after it.
    std::vector<int32_t> rows(kQueries * kNeighbours), distances(kQueries * kNeighbours);
    for (auto _ : state) {
        // Made anew in each iteration, so the time covers construction, build, search and the
        // release of the tables.
        bv::LshIndex index(bv::DescriptorMatrix(d.rows.data, kRows, kBytes),
                           bv::makeLshIndexParams(12, 20, level));
        index.build();
        bv::IndexMatrix r(rows.data(), kQueries, kNeighbours);
        bv::IndexMatrix dist(distances.data(), kQueries, kNeighbours);
        index.knnSearch(bv::DescriptorMatrix(d.queries.data, kQueries, kBytes), r, dist,
                        kNeighbours, bv::makeLshSearchParams());
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["recall"] = recall(rows);
}
BENCHMARK(BM_LshIndexBuildAndQuery)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// The build alone (tables of 100,000 rows), to tell it from the queries.
void BM_LshIndexBuild(benchmark::State& state)
{
    const BenchData& d = data();
    for (auto _ : state) {
        bv::LshIndex index(bv::DescriptorMatrix(d.rows.data, kRows, kBytes),
                           bv::makeLshIndexParams(12, 20, 2));
        index.build();
        // Handing the tables to DoNotOptimize gives the build a visible use, so it cannot be
        // dropped as dead work.
        benchmark::DoNotOptimize(index.tables().data());
    }
}
BENCHMARK(BM_LshIndexBuild)->Unit(benchmark::kMillisecond);

void BM_OpenCvFlannLshBuildAndQuery(benchmark::State& state)
{
    const BenchData& d = data();
    cv::Mat indices, distances;
    for (auto _ : state) {
        // The constructor of cv::flann::Index builds the tables itself, so there is no separate
        // build step as with our index.
        cv::flann::Index index(d.rows, cv::flann::LshIndexParams(12, 20, int(state.range(0))),
                               cvflann::FLANN_DIST_HAMMING);
        index.knnSearch(d.queries, indices, distances, kNeighbours, cv::flann::SearchParams(32));
        benchmark::DoNotOptimize(indices.data);
    }
    // Flattened row by row into the layout that recall expects, two places per query.
    std::vector<int32_t> found(indices.begin<int32_t>(), indices.end<int32_t>());
    state.counters["recall"] = recall(found);
}
BENCHMARK(BM_OpenCvFlannLshBuildAndQuery)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_BruteForceQuery(benchmark::State& state)
{
    const BenchData& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(bruteForce(d.rows, d.queries));
}
BENCHMARK(BM_BruteForceQuery)->Unit(benchmark::kMillisecond);

const cv::Mat& pairs()
{
    static const cv::Mat p = [] {
        // Rows 0 to 1023 are the left operands and 1024 to 2047 the right ones. The 64 KiB fit
        // into typical processor caches, so the time reflects the distance and not main memory.
        cv::Mat m(2 * 1024, kBytes, CV_8U);
        // The upper bound is exclusive, so the bytes cover 0 to 255.
        cv::randu(m, 0, 256);
        return m;
    }();
    return p;
}

void BM_HammingDistanceMillionPairs(benchmark::State& state)
{
    const cv::Mat& p = pairs();
    for (auto _ : state) {
        uint64_t sum = 0;
        // The mask wraps i into the 1,024 rows of each half. As 7 is odd, i * 7 also passes
        // through all 1,024 right rows before it repeats. For i = 300 the pair is row 300 and row
        // 1024 + (2100 & 1023) = 1076.
        for (int i = 0; i < kPairs; ++i)
            sum += bv::hammingDistance(p.ptr(i & 1023), p.ptr(1024 + (i * 7 & 1023)), kBytes);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_HammingDistanceMillionPairs)->Unit(benchmark::kMillisecond);

// Each call creates two Mat headers and goes through the general cv::norm, so this is the cost a
// caller of the public function sees.
void BM_OpenCvNormHammingMillionPairs(benchmark::State& state)
{
    const cv::Mat& p = pairs();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int i = 0; i < kPairs; ++i)
            sum += uint64_t(cv::norm(p.row(i & 1023), p.row(1024 + (i * 7 & 1023)),
                                     cv::NORM_HAMMING));
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_OpenCvNormHammingMillionPairs)->Unit(benchmark::kMillisecond);

// The same distance on raw pointers, without the Mat headers and the dispatch of cv::norm.
void BM_OpenCvNormHammingRawMillionPairs(benchmark::State& state)
{
    const cv::Mat& p = pairs();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int i = 0; i < kPairs; ++i)
            sum += uint64_t(cv::hal::normHamming(p.ptr(i & 1023), p.ptr(1024 + (i * 7 & 1023)),
                                                 kBytes));
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_OpenCvNormHammingRawMillionPairs)->Unit(benchmark::kMillisecond);

} // namespace
