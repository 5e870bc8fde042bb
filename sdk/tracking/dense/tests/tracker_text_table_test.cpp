// The tracker catalogue's keys and words that the library's text table numbers: both spell each
// one alike, so a configuration written with either reads the same.

#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace key = bv::trackeropt;
namespace words = bv::trackerwords;

// Compares characters and not addresses: both sides are C strings that may live in different
// places. A constant that is reworded without its table entry, or the reverse, fails with the
// number printed.
TEST(TrackerTextTable, CatalogueKeysAndWordsAreTheNumberedTexts)
{
    // Words are taken from their tables by index, so reordering a table fails here too. Numbers do
    // not always rise with the index: the motion prior's word 1 is text 627 and its word 2 is text
    // 626, so each pair has to be written out.
    const struct {
        int number;
        const char* text;
    } kCases[] = {
        {744, key::kTrackerKind},
        {716, key::kPreset},
        {712, key::kTrackingMode},
        {522, key::kSparseOverrides},
        {398, key::kSparseThreads},
        {557, key::kSparseMarginalise},
        {556, key::kSparseFixedLag},
        {615, key::kSparseInertialInit},
        {632, key::kSparseWindowKeyframes},
        {629, key::kSparseMotionPrior},
        {612, key::kSparsePlaneDetection},
        {575, key::kSparseDepthCheck},
        {591, key::kSparseMaxKeyframes},
        {592, key::kSparseSharedMap},
        {598, key::kSparseMapPoints},
        {85, key::kSparseInitialiser},
        {561, key::kSparseExternalReady},
        {209, key::kSparseBiasMode},
        {212, key::kSparseGyroscopeNoise},
        {548, key::kSparseEstimateGyroscopeBias},
        {547, key::kSparseEstimateAccelerometerBias},
        {640, key::kSparseEstimateScale},
        {599, key::kSparsePriorWeight},
        {600, key::kSparseMaxPriorAge},
        {696, key::kSparseMaxLandmarks},
        {634, key::kSparseMaxReprojectionError},
        {736, words::kSparseTrackerKind},
        {337, words::kDefaultPreset},
        {654, words::kPresetSparseBasic},
        {655, words::kPresetSparseInertial},
        {1388, words::kPresetSparseInertialAlternate},
        {1557, words::kPresetSparseInertialFused},
        {148, words::kTrackingModeWords[0].word},
        {149, words::kTrackingModeWords[1].word},
        {128, words::kSparseInertialInitWords[0].word},
        {45, words::kSparseInertialInitWords[1].word},
        {69, words::kSparseInertialInitWords[2].word},
        {336, words::kSparseMotionPriorWords[0].word},
        {627, words::kSparseMotionPriorWords[1].word},
        {626, words::kSparseMotionPriorWords[2].word},
        {628, words::kSparseMotionPriorWords[3].word},
        {139, words::kSparseInitialiserWords[0].word},
        {309, words::kSparseInitialiserWords[1].word},
        {323, words::kSparseBiasModeWords[0].word},
        {324, words::kSparseBiasModeWords[1].word},
        {181, words::kSparseBiasModeWords[2].word},
    };
    for (const auto& c : kCases)
        EXPECT_STREQ(bv::textTableEntry(c.number), c.text) << c.number;

    // The sparse tracker's defaults name their kind and words through the same texts.
    const kvjson::Json sparse = bv::defaultSparseTrackerOptionsJson();
    // Both the key and the value are looked up by number: entry 744 is the tracker kind's key and
    // 736 the sparse kind, as the table above has just established. No key constant is involved in
    // this step.
    EXPECT_EQ(sparse[bv::textTableEntry(744)].stringValue(), bv::textTableEntry(736));
    // By the table above, 69 is word 2 of the inertial initialisation, 628 word 3 of the motion
    // prior and 181 word 2 of the bias mode. In all three the default is the last listed word and
    // not the first, so a default that fell back to index 0 would be noticed.
    EXPECT_EQ(sparse[bv::textTableEntry(615)].stringValue(), bv::textTableEntry(69));
    EXPECT_EQ(sparse[bv::textTableEntry(629)].stringValue(), bv::textTableEntry(628));
    EXPECT_EQ(sparse[bv::textTableEntry(209)].stringValue(), bv::textTableEntry(181));
}

} // namespace
