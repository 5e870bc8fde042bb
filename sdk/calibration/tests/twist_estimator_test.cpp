// Stereo twist estimation: the sub-row template match and the estimator's runs, driven pair by
// pair with a recording delegate (each pair is submitted only after the previous report).

#include "base/Exception.h"
#include "calibration/device/StereoTwistEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

using bv::StereoTwistEstimator;

constexpr int kSlope = 10; // grey levels per row: shifts of tenths of a row stay whole levels

// A vertical ramp, so that the squared difference is an exact parabola of the row shift.
CameraImage rampImage(int width, int height, double firstRow)
{
    CameraImage image;
    image.allocate8bit(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.pixels.data()[y * width + x] =
                uint8_t(std::lround(kSlope * (firstRow + y)) + x % 3);
    return image;
}

constexpr int kReferenceRow = 8;

// A match strip of 24 rows and a template cut from it shifted by `shift` rows.
struct Pair {
    CameraImage match = rampImage(16, 24, 0);
    CameraImage templ;
    explicit Pair(double shift) : templ(rampImage(9, 6, kReferenceRow + shift)) {}
};

class RecordingDelegate : public KV::TwistCompDelegate
{
public:
    void handleReport(KV::TwistReport report) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(report);
        m_changed.notify_all();
    }
    KV::TwistReport waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_reports.size() >= count; });
        return m_reports[count - 1];
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<KV::TwistReport> m_reports;
};

// Submits `pairs` pairs of one shift and returns the reports they gave.
std::vector<KV::TwistReport> feed(StereoTwistEstimator& estimator, RecordingDelegate& delegate,
                                  double shift, int pairs, float left, float right)
{
    const Pair pair(shift);
    std::vector<KV::TwistReport> reports;
    for (int i = 0; i < pairs; ++i) {
        const size_t before = delegate.count();
        estimator.submitPair(pair.match, pair.templ, kReferenceRow, left, right);
        reports.push_back(delegate.waitFor(before + 1));
    }
    return reports;
}

TEST(MatchRowSubpixel, FindsTheRowWithItsFraction)
{
    struct Case {
        double templateRow;
        int templateWidth, templateHeight;
        float expected; // NaN: no measurement
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {8.4, 9, 6, 8.4f},
        {10.7, 9, 6, 10.7f},
        {3.0, 9, 6, 3.0f},
        {0.0, 9, 6, 0.0f},   // first row of the score map: unrefined
        {0.3, 9, 6, 0.0f},   // likewise, although the best fit lies below it
        {18.0, 9, 6, 18.0f}, // last row
        {2.0, 17, 6, nan},   // wider than the match image
        {2.0, 9, 25, nan},   // taller
        {2.0, 0, 0, nan},    // empty
    };
    const CameraImage match = rampImage(16, 24, 0);
    for (const Case& c : cases) {
        const CameraImage templ = rampImage(c.templateWidth, c.templateHeight, c.templateRow);
        const float row = bv::matchRowSubpixel(match, templ);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(row)) << c.templateRow;
        else
            EXPECT_NEAR(row, c.expected, 1e-3) << c.templateRow;
    }
    EXPECT_TRUE(std::isnan(bv::matchRowSubpixel(CameraImage(), match)));
}

TEST(StereoTwistEstimator, TwelvePairsGiveNewOffsets)
{
    struct Case {
        double shift;
        float left, right;
        float expectedLeft, expectedRight, expectedFraction;
    };
    const std::vector<Case> cases = {
        {2.4, 5, 3, 3, 3, 0.4f},   // the left camera moves up two rows
        {2.4, 1, 3, 0, 4, 0.4f},   // too little left offset: the right one grows instead
        {-2.4, 0, 5, 0, 3, -0.4f}, // the right camera moves up
        {-2.4, 4, 1, 5, 0, -0.4f}, // too little right offset: the left one grows
        {0.6, 2, 2, 2, 2, 0.6f},   // less than a row: only the fraction changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        RecordingDelegate delegate;
        StereoTwistEstimator estimator;
        estimator.start(&delegate);
        EXPECT_EQ(delegate.waitFor(1).state, KV::TwistStarted);
        const auto reports = feed(estimator, delegate, c.shift, 12, c.left, c.right);
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(reports[size_t(i)].state, KV::TwistSampled) << i;
        EXPECT_EQ(reports[11].state, KV::TwistUpdated);
        EXPECT_EQ(reports[11].leftOffset, c.expectedLeft);
        EXPECT_EQ(reports[11].rightOffset, c.expectedRight);
        EXPECT_NEAR(reports[11].fractionalOffset, c.expectedFraction, 1e-3);
        estimator.stop();
        const KV::TwistReport last = delegate.waitFor(14);
        EXPECT_EQ(last.state, KV::TwistIdle);
        EXPECT_TRUE(std::isnan(last.leftOffset));
    }
}

TEST(StereoTwistEstimator, StableRoundsConvergeUnlessUnlimited)
{
    struct Case {
        int limit; // 0: the default
        KV::TwistState secondRound;
    };
    for (const Case& c : {Case{0, KV::TwistConverged}, Case{-1, KV::TwistUpdated}}) {
        RecordingDelegate delegate;
        StereoTwistEstimator estimator;
        if (c.limit)
            estimator.setMaxIterations(c.limit);
        estimator.start(&delegate);
        delegate.waitFor(1);
        const auto first = feed(estimator, delegate, 0.1, 12, 4, 6);
        EXPECT_EQ(first[11].state, KV::TwistUpdated);
        EXPECT_EQ(first[11].leftOffset, 4.f); // the offsets in force are kept
        EXPECT_EQ(first[11].rightOffset, 6.f);
        EXPECT_EQ(first[11].fractionalOffset, 0.f);
        const auto second = feed(estimator, delegate, 0.1, 12, 4, 6);
        EXPECT_EQ(second[11].state, c.secondRound) << c.limit;
        if (c.limit == -1) {
            // Unlimited: further rounds keep updating.
            EXPECT_EQ(feed(estimator, delegate, 0.1, 12, 4, 6)[11].state, KV::TwistUpdated);
        }
        estimator.stop();
    }
}

TEST(StereoTwistEstimator, IterationLimitAndStopRestoresIt)
{
    RecordingDelegate delegate;
    StereoTwistEstimator estimator;
    estimator.setMaxIterations(3);
    estimator.start(&delegate);
    delegate.waitFor(1);
    const auto reports = feed(estimator, delegate, 2.4, 3, 5, 3);
    EXPECT_EQ(reports[1].state, KV::TwistSampled);
    EXPECT_EQ(reports[2].state, KV::TwistIterationLimit);
    estimator.stop();
    EXPECT_EQ(delegate.waitFor(5).state, KV::TwistIdle);

    // A new run with the default limit of 100, from an empty ring.
    estimator.start(&delegate);
    EXPECT_EQ(delegate.waitFor(6).state, KV::TwistStarted);
    const auto again = feed(estimator, delegate, 2.4, 12, 5, 3);
    EXPECT_EQ(again[2].state, KV::TwistSampled);
    EXPECT_EQ(again[11].state, KV::TwistUpdated);
    estimator.stop();
}

TEST(StereoTwistEstimator, PairsWithoutMeasurementDoNotAdvanceTheRing)
{
    RecordingDelegate delegate;
    StereoTwistEstimator estimator;
    estimator.start(&delegate);
    delegate.waitFor(1);
    feed(estimator, delegate, 2.4, 11, 5, 3);
    // A template taller than its match strip: sampled, but not the twelfth measurement.
    const CameraImage match = rampImage(16, 4, 0), tall = rampImage(9, 6, 0);
    estimator.submitPair(match, tall, kReferenceRow, 5, 3);
    EXPECT_EQ(delegate.waitFor(13).state, KV::TwistSampled);
    EXPECT_EQ(feed(estimator, delegate, 2.4, 1, 5, 3)[0].state, KV::TwistUpdated);
    estimator.stop();
}

class StoppingDelegate : public KV::TwistCompDelegate
{
public:
    StereoTwistEstimator* estimator = nullptr;
    std::promise<std::string> error;
    void handleReport(KV::TwistReport report) override
    {
        if (report.state != KV::TwistStarted)
            return;
        try {
            estimator->stop();
            error.set_value("no error");
        } catch (const bv::exception& e) {
            error.set_value(e.what());
        }
    }
};

TEST(StereoTwistEstimator, StopFromTheWorkerIsRefused)
{
    StoppingDelegate delegate;
    StereoTwistEstimator estimator;
    delegate.estimator = &estimator;
    std::future<std::string> error = delegate.error.get_future();
    estimator.start(&delegate);
    const std::string message = error.get();
    EXPECT_NE(message.find("ResourceDeadlockWouldOccur"), std::string::npos) << message;
    estimator.stop();
}

} // namespace
