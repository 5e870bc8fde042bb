// Progress reports and cancellation of long work.

#include "base/progress/ProgressReporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

using bv::ProgressReporter;

// The child starts without a sink, so its reports climb to the parent's. The name delivered is the
// one passed to report, not the child's kind.
TEST(ProgressReporter, ReportsGoToTheNearestSinkClamped)
{
    auto parent = std::make_shared<ProgressReporter>("export");
    std::vector<std::pair<std::string, float>> received;
    parent->setSink([&](const std::string& source, float f) { received.emplace_back(source, f); });
    ProgressReporter child("mesh", parent);
    EXPECT_EQ(child.kind(), "mesh");
    child.report("writePly", 0.25f);
    child.report("writePly", 1.5f);
    // NaN fails ordered comparisons, so a plain clamp could let it through; here it must arrive as
    // 0.
    child.report("writePly", std::nanf(""));
    const std::vector<std::pair<std::string, float>> expected = {
        {"writePly", 0.25f}, {"writePly", 1.0f}, {"writePly", 0.0f}};
    EXPECT_EQ(received, expected);

    int own = 0;
    // A sink set later takes effect from the next report and ends the climb: own becomes 1 while
    // received stays at 3 entries.
    child.setSink([&](const std::string&, float) { ++own; });
    child.report("writePly", 0.5f);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(received.size(), 3u); // the child's own sink takes it
}

TEST(ProgressReporter, CancellationReachesChildrenNotParents)
{
    auto parent = std::make_shared<ProgressReporter>("export");
    auto child = std::make_shared<ProgressReporter>("mesh", parent);
    ProgressReporter grandchild("ply", child);
    EXPECT_FALSE(grandchild.isCancelled());
    // Cancelling the middle of a three-level chain shows both directions at once.
    child->cancel();
    EXPECT_TRUE(grandchild.isCancelled());
    EXPECT_TRUE(child->isCancelled());
    EXPECT_FALSE(parent->isCancelled());
}

TEST(ProgressReporter, InstalledReporterDrivesTickers)
{
    EXPECT_EQ(ProgressReporter::current(), nullptr);
    {
        // Without a reporter a ticker never stops the loop.
        bv::ProgressTicker silent("loop", 10, 2);
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(silent.tick());
    }
    auto reporter = std::make_shared<ProgressReporter>("mesh");
    std::vector<float> fractions;
    reporter->setSink([&](const std::string&, float f) { fractions.push_back(f); });
    {
        bv::ScopedProgressReporter scope(reporter);
        EXPECT_EQ(ProgressReporter::current(), reporter);
        // A total of 10 with a step of 4 reports at 0, 4 and 8 items; finish adds the closing 1.0,
        // as 10 is no multiple of 4.
        bv::ProgressTicker ticker("loop", 10, 4);
        int done = 0;
        while (done < 10 && ticker.tick())
            ++done;
        ticker.finish();
        EXPECT_EQ(done, 10);
        EXPECT_EQ(fractions, (std::vector<float>{0.0f, 0.4f, 0.8f, 1.0f}));

        reporter->cancel();
        bv::ProgressTicker cancelled("loop", 10, 4);
        done = 0;
        // The cancel comes before the loop, yet ticks 1 to 3 return true: with a step of 4 the
        // flag takes effect on the fourth tick.
        while (done < 10 && cancelled.tick())
            ++done;
        EXPECT_EQ(done, 3); // the fourth tick saw the cancel
    }
    EXPECT_EQ(ProgressReporter::current(), nullptr);
}

} // namespace
