// Rank quantiles and the median built on them, and the scoped timing probe's sampling, reports
// and monitor-level gate.

#include "base/metrics/Quantiles.h"
#include "base/profiling/MonitorLevel.h"
#include "base/profiling/ScopedTimingProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the process-wide monitor level as the test found it.
class MonitorLevelScope
{
public:
    explicit MonitorLevelScope(int8_t level) : m_saved(bv::performanceMonitorLevel())
    {
        bv::setPerformanceMonitorLevel(level);
    }
    ~MonitorLevelScope() { bv::setPerformanceMonitorLevel(m_saved); }

private:
    int8_t m_saved;
};

bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(Quantiles, RankQuantilesAndTheUpperMedian)
{
    struct Case {
        std::vector<double> values;
        std::vector<float> probabilities;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, {0.0f, 0.5f, 0.99f}, {1, 3, 5}},
        {{5, 3, 1, 4, 2}, {0.5f}, {3}},        // sorted first
        {{1, 2, 3, 4}, {0.5f}, {3}},           // the upper middle value, not 2.5
        {{3, kNaN, 1}, {0.5f}, {3}},           // NaN takes no part: {1, 3}, index 1
        {{}, {0.1f, 0.5f}, {kNaN, kNaN}},      // one NaN per probability
        {{kNaN}, {0.5f}, {kNaN}},
        {{1, 2, 3}, {1.0f, 2.5f}, {3, 3}},     // beyond the end: the largest value
        {{1, 2, 3}, {-0.5f}, {1}},
        {{7, 8}, {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<double> q = bv::computeQuantiles(c.values, c.probabilities);
        ASSERT_EQ(q.size(), c.expected.size());
        for (size_t i = 0; i < q.size(); ++i)
            EXPECT_TRUE(sameValue(q[i], c.expected[i]))
                << "case of " << c.values.size() << " values, p " << c.probabilities[i] << ": " << q[i];
        if (c.probabilities.size() == 1 && c.probabilities[0] == 0.5f) {
            EXPECT_TRUE(sameValue(bv::median(c.values), c.expected[0]));
        }
    }
}

TEST(ScopedTimingProbe, SamplesReportsAndRestartsAtOrAboveItsLevel)
{
    const MonitorLevelScope level(1);
    bv::RunningStatistics statistics;
    int reports = 0;
    double reportedCount = 0;
    const auto reporter = [&](bv::RunningStatistics& s) {
        ++reports;
        reportedCount = s.count;
    };
    // An interval no span exceeds: samples gather, nothing is reported.
    for (int i = 0; i < 3; ++i)
        bv::ScopedTimingProbe probe(&statistics, std::numeric_limits<double>::max(), reporter, 1);
    EXPECT_EQ(statistics.count, 3);
    EXPECT_GE(statistics.minimum, 0.0);
    EXPECT_EQ(reports, 0);

    // A negative interval: the first span above it reports the record, then restarts it.
    { bv::ScopedTimingProbe probe(&statistics, -1.0, reporter, 1); }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reportedCount, 4);
    EXPECT_EQ(statistics.count, 0);

    // Without a reporter the record still restarts.
    { bv::ScopedTimingProbe probe(&statistics, -1.0, nullptr, 0); }
    EXPECT_EQ(statistics.count, 0);
    EXPECT_EQ(reports, 1);
}

TEST(ScopedTimingProbe, AboveTheMonitorLevelAddsNothing)
{
    const MonitorLevelScope level(1);
    bv::RunningStatistics statistics;
    statistics.addSample(1.0, 0.5);
    int reports = 0;
    { bv::ScopedTimingProbe probe(&statistics, -1.0, [&](bv::RunningStatistics&) { ++reports; }, 2); }
    EXPECT_EQ(statistics.count, 1) << "no sample, no reset";
    EXPECT_EQ(reports, 0);
}

} // namespace
