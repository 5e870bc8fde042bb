#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <utility>

using bv::textTableEntry;

namespace {

TEST(TextTable, NumbersOutsideTheTableGiveInvalid)
{
    for (int number : {bv::kTextTableSize, -1, INT_MIN, INT_MAX, 100000})
        EXPECT_STREQ(textTableEntry(number), "invalid") << number;
}

// Every number of the table has its own text: none is empty, none reads as the out-of-range text
// and no two numbers share one, so a key looked up by number can never stand for another.
TEST(TextTable, EveryNumberHasOneDistinctText)
{
    std::set<std::string> seen;
    for (int number = 0; number < bv::kTextTableSize; ++number) {
        const char* text = textTableEntry(number);
        ASSERT_NE(text, nullptr) << number;
        EXPECT_GT(std::strlen(text), 0u) << number;
        EXPECT_STRNE(text, bv::kInvalidTextEntry) << number;
        EXPECT_TRUE(seen.insert(text).second) << number << " repeats " << text;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(bv::kTextTableSize));
}

// The entries whose words other components or messages already spell: the tracker kind, preset
// and sparse group keys of the tracker catalogue, the sparse tracker kind, the built-in preset
// names, the settings of the common tracker set-up, the keys the option messages quote, and the
// sparse tracker's World task names and queue labels.
TEST(TextTable, EntriesKeepTheWordsTheCatalogueUses)
{
    const struct {
        int number;
        const char* text;
    } kCases[] = {
        {744, "trackerKind"},   {716, "preset"},         {522, "sparseOverrides"},
        {736, "sparse"},        {337, "default"},        {712, "trackingMode"},
        {148, "basic"},         {149, "full"},           {654, "sparseBasic"},
        {655, "sparseInertial"}, {1388, "sparseInertialAlternate"},
        {1557, "sparseInertialFused"}, {336, "none"},
        // The common tracker set-up's prediction switches and pose-history mode with its words.
        {745, "motionPrediction"}, {746, "velocityPrediction"}, {703, "poseHistoryMode"},
        {65, "deviceMotion"},   {426, "imuHistory"},
        // The metrics options: the selection list and its lower and upper bound.
        {1700, "metricsSelection"}, {1701, "metricsLowerBound"}, {1702, "metricsUpperBound"},
        // Quoted by the tracker-section and volume-bounds messages.
        {670, "tracker"},       {677, "trackerBooster"}, {842, "volumeBoundsInVoxels"},
        {841, "volumeBoundsInMeters"},
        // World tasks and queues.
        {1311, "collectMapPoints"}, {1312, "collectMapRecords"}, {1313, "exportMapMesh"},
        {1314, "querySparseMap"}, {1318, "applyWorldTransform"}, {850, "keyframe_inference_queue"},
    };
    for (const auto& c : kCases)
        EXPECT_STREQ(textTableEntry(c.number), c.text) << c.number;
}

// The sparse SLAM's run metrics keep the names the metrics exports and the flag lists already
// spell: "sparseMetric" and the metric's own number.
TEST(TextTable, SparseMetricEntriesKeepTheirLandedNames)
{
    const std::pair<int, int> kRanges[] = {{342, 361}, {1010, 1022}, {1131, 1132}, {1169, 1178},
                                           {1183, 1189}};
    for (const auto& [first, last] : kRanges)
        for (int number = first; number <= last; ++number)
            EXPECT_EQ(textTableEntry(number), "sparseMetric" + std::to_string(number)) << number;
}

} // namespace
