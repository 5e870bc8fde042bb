// The evaluation settings of the recorded trajectory kinds.

#include "xr/engine/MetricsSettings.h"

#include "base/Exception.h"
#include "base/options/OptionSet.h"

#include <kvtest/ScratchFolder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace {

using bv::Option;
using bv::OptionSet;
using bv::OptionValue;

OptionSet metricsOptions(OptionValue selection)
{
    OptionSet options("metrics");
    options.setOption(Option(PE::metricsSelectionOptionName(), "", std::move(selection)));
    options.setOption(Option(PE::metricsLowerBoundOptionName(), "", OptionValue(2)));
    options.setOption(Option(PE::metricsUpperBoundOptionName(), "", OptionValue(7.5)));
    return options;
}

TEST(MetricsEvaluationSettings, KindsFoldersAndBounds)
{
    kvtest::ScratchFolder scratch("metrics_settings");
    const OptionSet options = metricsOptions(OptionValue(std::vector<OptionValue>{
        OptionValue(0.5), OptionValue(3), OptionValue("NaN")}));
    const std::string out = scratch.path().string() + "/metrics";

    const PE::MetricsEvaluationSettings tracked =
        PE::makeMetricsEvaluationSettings(options, out + "/live", 0);
    EXPECT_TRUE(tracked.trackerOutput);
    EXPECT_EQ(tracked.fileStem, "live");
    EXPECT_EQ(tracked.outputFolder, out);
    EXPECT_EQ(tracked.kindName, "tracked");
    EXPECT_EQ(tracked.labels, (std::map<std::int32_t, std::string>{{0, ""}}));
    ASSERT_EQ(tracked.selection.size(), 3u);
    EXPECT_EQ(tracked.selection[1], 3.0);
    EXPECT_TRUE(std::isnan(tracked.selection[2]));
    EXPECT_EQ(tracked.lowerBound, 2.0);
    EXPECT_EQ(tracked.upperBound, 7.5);
    EXPECT_EQ(tracked.tolerance, 0.01);
    EXPECT_TRUE(std::filesystem::is_directory(out + "/tracked"));

    EXPECT_EQ(PE::makeMetricsEvaluationSettings(options, out + "/live", 1).kindName, "trackedPreUkf");
    const PE::MetricsEvaluationSettings predicted =
        PE::makeMetricsEvaluationSettings(options, out + "/live", 2);
    EXPECT_FALSE(predicted.trackerOutput);
    EXPECT_EQ(predicted.kindName, "predicted");
    // Any other kind is named like the predicted one but counts as tracker output.
    const PE::MetricsEvaluationSettings other =
        PE::makeMetricsEvaluationSettings(options, out + "/live", 9);
    EXPECT_TRUE(other.trackerOutput);
    EXPECT_EQ(other.kindName, "predicted");
    EXPECT_TRUE(std::filesystem::is_directory(out + "/predicted"));

    // No path: no folder, no names.
    const PE::MetricsEvaluationSettings bare = PE::makeMetricsEvaluationSettings(options, "", 0);
    EXPECT_TRUE(bare.kindName.empty());
    EXPECT_TRUE(bare.labels.empty());
    EXPECT_EQ(bare.selection.size(), 3u);
}

TEST(MetricsEvaluationSettings, MissingOrMalformedOptionsThrow)
{
    OptionSet noSelection = metricsOptions(OptionValue(std::vector<OptionValue>{}));
    OptionSet withoutFirst("metrics");
    withoutFirst.setOption(Option(PE::metricsLowerBoundOptionName(), "", OptionValue(0.0)));
    withoutFirst.setOption(Option(PE::metricsUpperBoundOptionName(), "", OptionValue(1.0)));
    try {
        PE::makeMetricsEvaluationSettings(withoutFirst, "", 0);
        FAIL() << "no error without the first option";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    try {
        PE::makeMetricsEvaluationSettings(metricsOptions(OptionValue(0.5)), "", 0);
        FAIL() << "no error for a non-list";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "OptionInvalidValueException: The value for option key "
                               "`metricsSelection' is invalid (0.5: a list of window lengths in "
                               "seconds is expected)");
    }
    // The windows size the work and the files: one past the limit is refused, the limit is taken.
    const std::vector<OptionValue> most(PE::kMaxStationaryWindows, OptionValue(0.5));
    EXPECT_EQ(PE::makeMetricsEvaluationSettings(metricsOptions(OptionValue(most)), "", 0).selection.size(),
              std::size_t(PE::kMaxStationaryWindows));
    std::vector<OptionValue> tooMany = most;
    tooMany.push_back(OptionValue(0.5));
    try {
        PE::makeMetricsEvaluationSettings(metricsOptions(OptionValue(tooMany)), "", 0);
        FAIL() << "no error for " << tooMany.size() << " windows";
    } catch (const bv::exception& e) {
        EXPECT_NE(std::string(e.what()).find("`metricsSelection' is invalid (33 window lengths; at most 32"),
                  std::string::npos)
            << e.what();
    }
    try {
        PE::makeMetricsEvaluationSettings(
            metricsOptions(OptionValue(std::vector<OptionValue>{OptionValue("half")})), "", 0);
        FAIL() << "no error for a word";
    } catch (const bv::exception& e) {
        EXPECT_NE(std::string(e.what()).find("OptionInvalidValueException"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("half"), std::string::npos);
    }
    OptionSet withoutUpper("metrics");
    withoutUpper.setOption(Option(PE::metricsSelectionOptionName(), "",
                                  OptionValue(std::vector<OptionValue>{})));
    withoutUpper.setOption(Option(PE::metricsLowerBoundOptionName(), "", OptionValue(0.0)));
    EXPECT_THROW(PE::makeMetricsEvaluationSettings(withoutUpper, "", 0), std::out_of_range);
}

} // namespace
