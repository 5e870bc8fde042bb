// The metrics registry: accessors that create, presence tests, merging, and the exported JSON as
// golden texts.

#include "base/metrics/MetricsRegistry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(MetricsRegistry, AccessorsCreateOnFirstUseAndPresenceFollows)
{
    MetricsRegistry r;
    EXPECT_EQ(r.toJson().dump(), "{}");
    EXPECT_FALSE(r.hasIntegerValue("frames"));
    // Reading is enough to create the entry, with value 0. The presence test before it therefore
    // has to come first.
    EXPECT_EQ(r.integerValue("frames"), 0u);
    EXPECT_TRUE(r.hasIntegerValue("frames"));
    r.integerValue("frames") += 3;
    EXPECT_EQ(r.integerValue("frames"), 3u);
    EXPECT_EQ(r.doubleValue("error"), 0.0);
    r.doubleSeries("speeds").push_back(1.5);
    r.integerSeries("inliers").push_back(7);
    r.pairSeries("curve").emplace_back(1, 2);
    // "error" is present although nothing was assigned to it: the read above created it.
    EXPECT_TRUE(r.hasDoubleValue("error") && r.hasDoubleSeries("speeds") &&
                r.hasIntegerSeries("inliers") && r.hasPairSeries("curve"));
    EXPECT_FALSE(r.hasStatistics("depth"));

    // insertStatistics keeps the first record stored under a name.
    bv::Histogram first(0, 2, 0.5, 0);
    // The range 0 to 2 in steps of 0.5 gives four bins, the second record's range only one. The
    // size check below thus shows that the whole first record was kept, not just its mean.
    first.mean = 1;
    bv::Histogram second(0, 1, 1, 0);
    second.mean = 5;
    EXPECT_EQ(r.insertStatistics("depth", first).mean, 1);
    EXPECT_EQ(r.insertStatistics("depth", second).mean, 1);
    EXPECT_EQ(r.statistics("depth").histogram.size(), 4u);

    // Clearing removes the names themselves and not only their values, so the export is an empty
    // object again.
    r.clear();
    EXPECT_FALSE(r.hasIntegerValue("frames") || r.hasStatistics("depth") ||
                 r.hasPairSeries("curve"));
    EXPECT_EQ(r.toJson().dump(), "{}");
}

TEST(MetricsRegistry, GoldenJsonTexts)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*fill)(MetricsRegistry&);
        const char* json;
    };
    // NaN is exported in two ways: as the string "NAN" for a single value but as null inside a
    // series, where infinity becomes null too. Counts are unsigned in the registry but exported as
    // signed numbers, so uint64_t(-1) appears as -1.
    const Case cases[] = {
        {"NaN double value is the string NAN",
         [](MetricsRegistry& r) { r.doubleValue("rmse") = NAN; }, R"({"rmse": "NAN"})"},
        {"finite double value",
         [](MetricsRegistry& r) { r.doubleValue("rmse") = 0.25; }, R"({"rmse": 0.25})"},
        {"NaN and infinity in a series are null",
         [](MetricsRegistry& r) { r.doubleSeries("s") = {1.5, NAN, INFINITY, -2}; },
         R"({"s": [1.5, null, null, -2]})"},
        {"integer value wins over a double value of the same name",
         [](MetricsRegistry& r) {
             // Both kinds may hold the same name at once; the clash is settled only on export,
             // where the integer wins regardless of which was set first in the code.
             r.doubleValue("n") = 2.5;
             r.integerValue("n") = 4;
         },
         R"({"n": 4})"},
        {"a negative count stays negative",
         [](MetricsRegistry& r) { r.integerValue("delta") = uint64_t(-1); }, R"({"delta": -1})"},
        {"large counts and integer series",
         [](MetricsRegistry& r) {
             // Two to the power of 40 does not fit into 32 bits, so a narrower conversion on
             // export would change the number.
             r.integerValue("big") = uint64_t(1) << 40;
             r.integerSeries("i") = {3, -4};
         },
         R"({"big": 1099511627776, "i": [3, -4]})"},
        {"empty pair series",
         [](MetricsRegistry& r) { r.pairSeries("curve"); },
         R"({"curve": {"xValues": [], "yValues": []}})"},
        {"pair series",
         [](MetricsRegistry& r) { r.pairSeries("curve") = {{1, 2}, {3, 4.5}}; },
         R"({"curve": {"xValues": [1, 3], "yValues": [2, 4.5]}})"},
        {"statistics",
         [](MetricsRegistry& r) {
             bv::Histogram& h = r.statistics("depth");
             // Assigning through the reference replaces the stored record whole, so the range has
             // to be set before the bins, mean and median.
             h = bv::Histogram(0.5, 2.5, 1, 0);
             h.histogram = {1, 3};
             h.mean = 1.25;
             h.median = 1;
         },
         R"({"depth": {"histogram": [1, 3], "maxValue": 2.5, "mean": 1.25, "median": 1, "minValue": 0.5}})"},
        {"exported-only records and name order",
         [](MetricsRegistry& r) {
             // Only the last member of each record is exported, 8 for "a" and 0.5 for "b". For
             // "b", present in both maps, the keyed value wins over the counted 9.
             r.keyedValues()["b"] = {7, 0.5};
             r.countedValues()["a"] = {1, 2, 3, 8};
             r.countedValues()["b"] = {1, 2, 3, 9};
         },
         R"({"a": 8, "b": 0.5})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a registry of its own, since a name left from an earlier case would
        // appear in the next text.
        MetricsRegistry r;
        c.fill(r);
        EXPECT_EQ(r.toJson().dump(), c.json);
    }
}

TEST(MetricsRegistry, MergingKeepsPresentNamesAndSelfMergeChangesNothing)
{
    // The two share "frames" and "speeds" with different contents; the tracker's other names are
    // new to the engine.
    MetricsRegistry engine, tracker;
    engine.integerValue("frames") = 10;
    engine.doubleSeries("speeds") = {1};
    tracker.integerValue("frames") = 99;
    tracker.integerValue("lost") = 2;
    tracker.doubleValue("rmse") = 0.5;
    tracker.doubleSeries("speeds") = {5, 6};
    tracker.integerSeries("inliers") = {4};
    tracker.pairSeries("curve") = {{0, 1}};
    tracker.statistics("depth").mean = 3;
    tracker.keyedValues()["only"] = {1, 2};

    // A name already present keeps its value, with no adding or appending: frames stays 10, not 99
    // or 109, and speeds stays {1}. Absent names are taken over with their contents.
    engine.mergeFrom(tracker);
    EXPECT_EQ(engine.integerValue("frames"), 10u);
    EXPECT_EQ(engine.integerValue("lost"), 2u);
    EXPECT_EQ(engine.doubleSeries("speeds"), std::vector<double>{1});
    EXPECT_TRUE(engine.hasDoubleValue("rmse") && engine.hasIntegerSeries("inliers") &&
                engine.hasPairSeries("curve") && engine.hasStatistics("depth"));
    EXPECT_EQ(engine.statistics("depth").mean, 3);
    // Keyed values are left out of merging, so the tracker's "only" does not arrive.
    EXPECT_TRUE(engine.keyedValues().empty());

    const std::string before = engine.toJson().dump();
    // Source and target are the same object here, so merging must cope with reading the maps it
    // would insert into. As each name is already present, the export stays the same.
    engine.mergeFrom(engine);
    EXPECT_EQ(engine.toJson().dump(), before);
}

} // namespace
