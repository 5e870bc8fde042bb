// Recording annotations handed to the sparse tracker: the initialisation deadline and the map
// header.

#include "base/serialization/JsonDataRecord.h"
#include "slam/backend/MapInitialisation.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace sparse_tracker_annotations_test {

// Annotation records are made by hand, given to a sparse tracker, and their effect read back from
// its World. A record counts only if its tag is the tracker's; its kind then selects the action: 1
// sets the inertial initialisation deadline from the timestamp, 6 applies the map header held as
// JSON in the text. The header tests also call applyMapHeader directly to see its result. A header
// that is refused must leave the World's NaN start values untouched.
JsonDataRecord annotation(int32_t tag, int32_t kind, double time, const std::string& text = "")
{
    JsonDataRecord record;
    record.firstInteger = tag;
    record.secondInteger = kind;
    record.timestamp = time;
    record.text = text;
    return record;
}

// A header whose reference pose turns 90° about z (slightly off a rotation) and moves 1 m.
std::string header(const std::string& version, int referenceValues = 16)
{
    const char* reference[16] = {"0", "-1.001", "0", "1", "1", "0", "0", "2", "0", "0", "1", "3",
                                 "0", "0", "0", "1"};
    std::string values;
    // Fewer than 16 values make a matrix of the wrong length, as BadHeadersChangeNothing needs;
    // more than 16 would read past the array.
    for (int i = 0; i < referenceValues; ++i)
        values += (i ? ", " : "") + std::string(reference[i]);
    // The version is pasted in as raw JSON, so 1 gives a number and a quoted "1" gives a string,
    // which is refused.
    return R"({"formatVersion": )" + version + R"(, "mapInitFrames": {"refFrameTimestamp": 4.5,
        "liveFrameTimestamp": 5.0, "refWorldFromColor": [)" + values + R"(],
        "liveWorldFromColor": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]}})";
}

TEST(SparseTrackerAnnotations, InitialisationDeadline)
{
    bv::SparseConfig config;
    config.relaxationValue4 = 2.5;
    bv::SparseTracker off(config, nullptr);
    off.handleJsonAnnotation(annotation(bv::SparseTracker::kAnnotationTag, 1, 10.0));
    EXPECT_TRUE(std::isnan(off.world()->imuInitDeadline));

    // The first tracker was built with the switch off, so a second one is built to pick up the
    // change.
    config.initialisationDeadlineEnabled = true;
    bv::SparseTracker on(config, nullptr);
    // A wrong tag and then a wrong kind, each with the other value right: neither may set the
    // deadline.
    on.handleJsonAnnotation(annotation(bv::SparseTracker::kAnnotationTag + 1, 1, 10.0));
    on.handleJsonAnnotation(annotation(bv::SparseTracker::kAnnotationTag, 2, 10.0));
    EXPECT_TRUE(std::isnan(on.world()->imuInitDeadline));
    on.handleJsonAnnotation(annotation(bv::SparseTracker::kAnnotationTag, 1, 10.0));
    // The annotation's time plus the configured margin: 10.0 + 2.5.
    EXPECT_DOUBLE_EQ(on.world()->imuInitDeadline, 12.5);
}

TEST(SparseTrackerAnnotations, MapHeaderStoredWhole)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    tracker.handleJsonAnnotation(annotation(bv::SparseTracker::kAnnotationTag, 6, 0.0, header("1")));
    const bv::slam::World& world = *tracker.world();
    EXPECT_DOUBLE_EQ(world.mapInitRefTimestamp, 4.5);
    EXPECT_DOUBLE_EQ(world.mapInitLiveTimestamp, 5.0);
    const Pose3d& reference = world.mapInitPoses[0];
    // Row 0 of the matrix is (0, −1.001, 0 | 1): orthonormalised to a rotation.
    EXPECT_NEAR(reference.m[0], 0.0, 1e-6);
    // The nine rotation values are stored column by column, so m[3] is row 0, column 1, and m[1]
    // is row 1, column 0. The input −1.001 comes back as about −1.
    EXPECT_NEAR(reference.m[3], -1.0, 1e-3);
    EXPECT_NEAR(reference.m[1], 1.0, 1e-3);
    const double column0 = reference.m[0] * reference.m[0] + reference.m[1] * reference.m[1] +
                           reference.m[2] * reference.m[2];
    EXPECT_NEAR(column0, 1.0, 1e-9);
    // The translation, the matrix's last column, is taken over exactly and is not touched by the
    // orthonormalisation.
    EXPECT_DOUBLE_EQ(reference.m[9], 1.0);
    EXPECT_DOUBLE_EQ(reference.m[10], 2.0);
    EXPECT_DOUBLE_EQ(reference.m[11], 3.0);
    EXPECT_DOUBLE_EQ(world.mapInitPoses[1].m[0], 1.0);
    // The same frames are the loaded start a known-pose map start replays.
    const bv::slam::LoadedMapInitFrames& loaded = world.mapInit.loadedFrames;
    EXPECT_DOUBLE_EQ(loaded.refFrameTimestamp, 4.5);
    EXPECT_DOUBLE_EQ(loaded.liveFrameTimestamp, 5.0);
    for (int k = 0; k < 12; ++k) {
        EXPECT_DOUBLE_EQ(loaded.refWorldFromColor.m[k], reference.m[k]) << k;
        EXPECT_DOUBLE_EQ(loaded.liveWorldFromColor.m[k], world.mapInitPoses[1].m[k]) << k;
    }
}

TEST(SparseTrackerAnnotations, MapHeaderWithoutATimeLoadsNoUsableStart)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    std::string text = header("1");
    // Quoting the first 4.5, the reference timestamp, turns it from a number into a string while
    // the header stays valid JSON.
    text.replace(text.find("4.5"), 3, "\"4.5\"");
    ASSERT_TRUE(tracker.applyMapHeader(text));
    // The header is still accepted, but the two places differ: the World's own timestamp reads 0,
    // while the loaded start keeps NaN and is therefore unusable.
    EXPECT_DOUBLE_EQ(tracker.world()->mapInitRefTimestamp, 0.0);
    EXPECT_TRUE(std::isnan(tracker.world()->mapInit.loadedFrames.refFrameTimestamp));
    EXPECT_FALSE(bv::slam::isLoadedMapInitUsable(tracker.world()->mapInit.loadedFrames));
}

TEST(SparseTrackerAnnotations, BadHeadersChangeNothing)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    // In turn: an unknown version, a version given as text, a matrix of 15 values, an array
    // instead of an object, broken JSON, and frames that are not an object. One tracker takes them
    // all, so anything a bad header wrote would still show in later rounds.
    for (const std::string& text :
         {header("2"), header("\"1\""), header("1", 15), std::string("[1, 2]"), std::string("{"),
          std::string(R"({"formatVersion": 1, "mapInitFrames": 3})")}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tracker.applyMapHeader(text));
        // Ends the capture and drops the expected error output. It has to run every round, since
        // GoogleTest allows only one stderr capture at a time.
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isnan(tracker.world()->mapInitRefTimestamp)) << text;
        EXPECT_TRUE(std::isnan(tracker.world()->mapInitPoses[0].m[0])) << text;
        EXPECT_TRUE(std::isnan(tracker.world()->mapInit.loadedFrames.refFrameTimestamp)) << text;
    }
}

} // namespace sparse_tracker_annotations_test
