// The evaluation settings of the recorded trajectory kinds and the prediction-quality summary.

#include "xr/engine/MetricsSettings.h"

#include "base/Exception.h"
#include "base/options/OptionSet.h"

#include "base/profiling/ProfilingFolder.h"

#include <kvtest/ScratchFolder.h>
#include <kvtest/ScratchHome.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

using bv::Option;
using bv::OptionSet;
using bv::OptionValue;

// Stands for an error that was not measured. The summary leaves such values out of average,
// minimum, maximum and count, since a single NaN in a sum would turn the whole average into NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a complete set of the three options around a selection of the caller's choice. The
// selection is taken as a plain OptionValue, not as a list, so that the tests below can also pass
// in values of the wrong type.
OptionSet metricsOptions(OptionValue selection)
{
    OptionSet options("metrics");
    options.setOption(Option(PE::metricsSelectionOptionName(), "", std::move(selection)));
    // An integer on purpose, beside the fractional upper bound: both have to read back as
    // floating-point seconds, 2 as 2.0.
    options.setOption(Option(PE::metricsLowerBoundOptionName(), "", OptionValue(2)));
    options.setOption(Option(PE::metricsUpperBoundOptionName(), "", OptionValue(7.5)));
    return options;
}

TEST(MetricsEvaluationSettings, KindsFoldersAndBounds)
{
    kvtest::ScratchFolder scratch("metrics_settings");
    // Three forms of an element that are accepted: a fraction, an integer and the text "NaN",
    // which becomes a real NaN in the settings.
    const OptionSet options = metricsOptions(OptionValue(std::vector<OptionValue>{
        OptionValue(0.5), OptionValue(3), OptionValue("NaN")}));
    // Nothing here creates this folder, so the call has to make both it and the kind's folder
    // inside it.
    const std::string out = scratch.path().string() + "/metrics";

    // The path is split at its last slash: ".../metrics/live" gives the folder ".../metrics" and
    // the file stem "live". Kind 0 then picks the name "tracked", which is also the name of the
    // subfolder.
    const PE::MetricsEvaluationSettings tracked =
        PE::makeMetricsEvaluationSettings(options, out + "/live", 0);
    EXPECT_TRUE(tracked.trackerOutput);
    EXPECT_EQ(tracked.fileStem, "live");
    EXPECT_EQ(tracked.outputFolder, out);
    EXPECT_EQ(tracked.kindName, "tracked");
    EXPECT_EQ(tracked.labels, (std::map<std::int32_t, std::string>{{0, ""}}));
    ASSERT_EQ(tracked.selection.size(), 3u);
    EXPECT_EQ(tracked.selection[1], 3.0);
    // NaN equals nothing, itself included, so this element can't be checked with EXPECT_EQ like
    // its neighbour.
    EXPECT_TRUE(std::isnan(tracked.selection[2]));
    EXPECT_EQ(tracked.lowerBound, 2.0);
    EXPECT_EQ(tracked.upperBound, 7.5);
    // None of the three options carries the tolerance; the function supplies this value itself.
    EXPECT_EQ(tracked.tolerance, 0.01);
    // The folder exists as soon as the settings are made, before a result is written into it.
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
    // The options are read even without a path, which is why the failure cases of the next test
    // can pass an empty one and touch no disk.
    EXPECT_EQ(bare.selection.size(), 3u);
}

// Two kinds of error are told apart: an option that is absent raises std::out_of_range, while one
// that is present with an unusable value raises bv::exception with a message that names the
// option.
TEST(MetricsEvaluationSettings, MissingOrMalformedOptionsThrow)
{
    OptionSet noSelection = metricsOptions(OptionValue(std::vector<OptionValue>{}));
    // Both bounds are present, which leaves the selection as the only option that can be missing.
    OptionSet withoutFirst("metrics");
    withoutFirst.setOption(Option(PE::metricsLowerBoundOptionName(), "", OptionValue(0.0)));
    withoutFirst.setOption(Option(PE::metricsUpperBoundOptionName(), "", OptionValue(1.0)));
    try {
        PE::makeMetricsEvaluationSettings(withoutFirst, "", 0);
        // FAIL records the failure and returns from the test, so the handler below does not
        // mistake it for the expected exception.
        FAIL() << "no error without the first option";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    try {
        // 0.5 would be fine as an element, but here it is the whole value. The message quotes it
        // and says that a list was expected.
        PE::makeMetricsEvaluationSettings(metricsOptions(OptionValue(0.5)), "", 0);
        FAIL() << "no error for a non-list";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "OptionInvalidValueException: The value for option key "
                               "`metricsSelection' is invalid (0.5: a list of window lengths in "
                               "seconds is expected)");
    }
    // The windows size the work and the files: one past the limit is refused, the limit is taken.
    const std::vector<OptionValue> most(PE::kMaxStationaryWindows, OptionValue(0.5));
    // Repeated lengths are kept and counted one by one: 32 times 0.5 gives 32 windows, not one.
    EXPECT_EQ(PE::makeMetricsEvaluationSettings(metricsOptions(OptionValue(most)), "", 0).selection.size(),
              std::size_t(PE::kMaxStationaryWindows));
    std::vector<OptionValue> tooMany = most;
    tooMany.push_back(OptionValue(0.5));
    try {
        PE::makeMetricsEvaluationSettings(metricsOptions(OptionValue(tooMany)), "", 0);
        FAIL() << "no error for " << tooMany.size() << " windows";
    } catch (const bv::exception& e) {
        // Only the middle of the message is compared: it has to state the number given, 33, and
        // the limit, 32.
        EXPECT_NE(std::string(e.what()).find("`metricsSelection' is invalid (33 window lengths; at most 32"),
                  std::string::npos)
            << e.what();
    }
    // A window length that is no number nor "nan" (a word, a list, an object, a boolean) is refused
    // naming the option, the element and what it is.
    const struct {
        OptionValue element;
        std::string is;
    } refused[] = {
        {OptionValue("half"), "\"half\""},
        {OptionValue(std::vector<OptionValue>{OptionValue(0.1)}), "a list"},
        {OptionValue(kvjson::Json(kvjson::Json::object{{"a", kvjson::Json(1.0)}})), "no number"},
        {OptionValue(true), "a boolean"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.is);
        try {
            // The bad element comes second, behind a good one, so the message must say "element
            // 2". This shows that elements are counted from 1 and that a valid start does not hide
            // a later error.
            PE::makeMetricsEvaluationSettings(
                metricsOptions(OptionValue(std::vector<OptionValue>{OptionValue(0.5), r.element})), "", 0);
            FAIL() << "no error";
        } catch (const bv::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "OptionInvalidValueException: The value for option key `metricsSelection' is invalid (element 2 "
                      "is " + r.is + ": each window length is a number of seconds or \"nan\")");
        }
    }
    // Selection and lower bound are there, so only the upper bound is missing, the last of the
    // three that metricsOptions sets.
    OptionSet withoutUpper("metrics");
    withoutUpper.setOption(Option(PE::metricsSelectionOptionName(), "",
                                  OptionValue(std::vector<OptionValue>{})));
    withoutUpper.setOption(Option(PE::metricsLowerBoundOptionName(), "", OptionValue(0.0)));
    EXPECT_THROW(PE::makeMetricsEvaluationSettings(withoutUpper, "", 0), std::out_of_range);
}

// The whitespace-separated columns of a summary line.
std::vector<std::string> columns(const std::string& line)
{
    // The stream operator skips runs of spaces and tabs as well as the final newline, so the " \t
    // " between groups yields no empty columns.
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

TEST(PredictionQualitySummary, GroupsCountOnlyMeasuredErrors)
{
    // Each row is one sample in the order rx, ry, rz, tx, ty, tz. Read downwards, rx and ty have
    // no measurement, rz has one, and ry, tx and tz have two.
    const std::vector<PE::PredictionErrorSample> samples = {
        {{kNaN, 0.5f, 1.0f, 2.0f, kNaN, 0.25f}},
        {{kNaN, 1.5f, kNaN, 4.0f, kNaN, 0.75f}},
    };
    const std::string line = PE::predictionQualitySummaryLine(samples, 12.5, 0.016);
    EXPECT_EQ(line.back(), '\n');
    const std::vector<std::string> c = columns(line);
    // Two leading columns plus six groups of five (marker, average, minimum, maximum, count) make
    // 32. The check is fatal because the lines below index up to the last column.
    ASSERT_EQ(c.size(), 32u) << line;
    EXPECT_EQ(c[0], "12.500");
    EXPECT_EQ(c[1], "0.016");
    // The number in a marker is the marker's own column: group g starts at column 3 + 5 * g, so
    // tx, with g = 3, is at 18.
    const char* markers[] = {"rx3", "ry8", "rz13", "tx18", "ty23", "tz28"};
    for (int g = 0; g < 6; ++g)
        EXPECT_EQ(c[2 + 5 * g], markers[g]);
    // Each marker's number is its own column, counted from 1.
    EXPECT_EQ(c[3 - 1], "rx3");
    EXPECT_EQ(c[28 - 1], "tz28");
    // rx never measured; ry, rz, tx, tz: average, minimum, maximum, count.
    EXPECT_EQ(std::vector<std::string>(c.begin() + 3, c.begin() + 7),
              (std::vector<std::string>{"0.000", "0.000", "0.000", "0"}));
    // For ry the values 0.5 and 1.5 average to 1.000 over two measurements.
    EXPECT_EQ(std::vector<std::string>(c.begin() + 8, c.begin() + 12),
              (std::vector<std::string>{"1.000", "0.500", "1.500", "2"}));
    // For rz only the first sample counts: 1.0 / 1 = 1.000. Dividing by the number of samples
    // instead would give 0.500.
    EXPECT_EQ(std::vector<std::string>(c.begin() + 13, c.begin() + 17),
              (std::vector<std::string>{"1.000", "1.000", "1.000", "1"}));
    EXPECT_EQ(std::vector<std::string>(c.begin() + 18, c.begin() + 22),
              (std::vector<std::string>{"3.000", "2.000", "4.000", "2"}));
    EXPECT_EQ(std::vector<std::string>(c.begin() + 28, c.begin() + 32),
              (std::vector<std::string>{"0.500", "0.250", "0.750", "2"}));
}

TEST(PredictionQualitySummary, EmptyBatchIsAllZeros)
{
    // With no samples the averages must not divide by a count of zero. The full text also fixes
    // the separators, which the column tests can't see.
    EXPECT_EQ(PE::predictionQualitySummaryLine({}, 0.0, 0.0),
              "0.000 0.000 \t rx3 0.000 0.000 0.000 0 \t ry8 0.000 0.000 0.000 0 \t rz13 0.000 "
              "0.000 0.000 0 \t tx18 0.000 0.000 0.000 0 \t ty23 0.000 0.000 0.000 0 \t tz28 "
              "0.000 0.000 0.000 0\n");
}

TEST(PredictionQualitySummary, AppendsToThePlotFileBelowItsHeader)
{
    kvtest::ScratchHome home("prediction_plot_home");
    // Called once the scratch home is in place, and again after reading, so that a folder
    // remembered from elsewhere is not used here and the scratch one is not passed on to later
    // tests.
    bv::forgetProfilingFolder();
    {
        // The inner scope destroys the plot before the file is read back, so both lines have left
        // its buffers by then.
        PE::PredictionQualityPlot plot;
        ASSERT_TRUE(plot.isOpen());
        plot.write({}, 1.0, 0.5);
        plot.write({{{0.5f, kNaN, kNaN, kNaN, kNaN, kNaN}}}, 2.0, 0.5);
    }
    // Binary mode keeps the bytes as written, so the comparison by length and position below
    // holds.
    std::ifstream in(bv::profilingFolder() + "/predictionQuality.plot", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bv::forgetProfilingFolder();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind("# [MonitorStartTimestamp] [TestedGap]\n#     [Avg/Min/Max (count) Rotation-x]", 0), 0u) << text;
    // The expected lines come from the summary function itself, so this test is about where they
    // land in the file, not about their format.
    const std::string expectedLines = PE::predictionQualitySummaryLine({}, 1.0, 0.5) +
        PE::predictionQualitySummaryLine({{{0.5f, kNaN, kNaN, kNaN, kNaN, kNaN}}}, 2.0, 0.5);
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), expectedLines.size());
    EXPECT_EQ(text.substr(text.size() - expectedLines.size()), expectedLines);
    EXPECT_NE(text.find("rx3 0.500 0.500 0.500 1"), std::string::npos);
}

} // namespace
