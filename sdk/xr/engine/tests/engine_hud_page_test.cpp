/*
 * Pins the exact text of the engine's HUD: first the functions that turn single values into
 * strings, then the page assembled from such strings, then the plot-file writer. The page tests
 * fill an EngineHudPage by hand, write it and read the lines back from a HudRecorder created
 * beforehand, so no engine has to run. Keys are compared as an ordered list and values by
 * position, so a key added or moved in the page shifts the indices checked here.
 */
#include "xr/engine/EngineHudPage.h"

#include "HudRecorder.h"

#include "tracking/tracker/TrackerRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using namespace PE;

TEST(EngineHudTexts, AccuracyLevels)
{
    // Levels -2 and 5 lie just outside the named range of -1 to 4, so both ends of the range check
    // are covered.
    const std::pair<int32_t, const char*> cases[] = {
        {-2, "errorEnumDoesNotExist"}, {-1, "Unavailable"}, {0, "VeryLow"}, {1, "Low"},
        {2, "Unstable"}, {3, "Approximate"}, {4, "High"}, {5, "errorEnumDoesNotExist"}};
    for (const auto& c : cases)
        EXPECT_STREQ(trackerAccuracyText(c.first), c.second) << c.first;
}

TEST(EngineHudTexts, HintsInBlockOrderWithTrailingSpaces)
{
    bv::TrackerStatusDetails block; // second quality flag set, the others clear
    EXPECT_EQ(trackerHintsText(block), "[none]");
    block.flag0 = true; // lost
    block.flag3 = true; // move slowly during recovery
    EXPECT_EQ(trackerHintsText(block), "[lost] [moveSlowlyDuringRecovery] ");
    // flag3 was set before flag1 and flag2, yet its hint must come after theirs: the order follows
    // the block, not the order of setting.
    block.flag1 = block.flag2 = block.flag5 = true;
    block.flag6 = true; // a quality flag gives no hint
    EXPECT_EQ(trackerHintsText(block),
              "[lost] [modelOutOfView] [sceneIsTooClose] [moveSlowlyDuringRecovery] [IMU Orientation Only] ");
}

TEST(EngineHudTexts, FormattedValues)
{
    // The percentage is cut to a whole number, not rounded: 99.7 gives 99. NaN and values beyond
    // int have no defined conversion in C++, hence the separate NaN text and the clamp to
    // 2147483647 for 1e300.
    EXPECT_EQ(scaleAccuracyText(99.7), "99 %");
    EXPECT_EQ(scaleAccuracyText(100.0), "100 %");
    EXPECT_EQ(scaleAccuracyText(std::numeric_limits<double>::quiet_NaN()), "NaN %");
    EXPECT_EQ(scaleAccuracyText(1e300), "2147483647 %");
    // The angle is taken from the +y axis: gravity along +y gives 0, along -y 180, along x 90.
    EXPECT_EQ(gravityAngleText({{0.0, 9.81, 0.0}}), "0.00 DEG");
    EXPECT_EQ(gravityAngleText({{0.0, -9.81, 0.0}}), "180.00 DEG");
    EXPECT_EQ(gravityAngleText({{9.81, 0.0, 0.0}}), "90.00 DEG");
    // A non-negative component gets a space where the minus sign would stand, so 12.0 shows two
    // spaces after its comma.
    EXPECT_EQ(vector3Text({{0.01, -0.5, 12.0}}), "[ 0.0100, -0.5000,  12.0000]");
    EXPECT_EQ(imuExtrinsicsText(std::nullopt), "ERROR: NOT FOUND");
    EXPECT_EQ(imuExtrinsicsText(Pose3f::identity()), poseToString(Pose3f::identity()));
    EXPECT_EQ(sparseFrameStateText(0, true, 1), "Uninitialized");
    EXPECT_EQ(sparseFrameStateText(1, false, 0), "Initial");
    EXPECT_EQ(sparseFrameStateText(2, false, 0), "Tracking");
    // The camera suffix needs both state 2 and the cameras flag; the last argument then picks MAIN
    // for 0 or AUX for 1.
    EXPECT_EQ(sparseFrameStateText(2, true, 0), "Tracking  Camera: MAIN");
    EXPECT_EQ(sparseFrameStateText(2, true, 1), "Tracking  Camera: AUX");
    EXPECT_EQ(sparseFrameStateText(3, true, 1), "Lost");
    EXPECT_EQ(sparseFrameStateText(9, true, 1), "Unknown State Value");
}

std::vector<std::string> keysOf(const std::vector<xrenginetest::HudLine>& lines)
{
    std::vector<std::string> keys;
    for (const auto& line : lines) {
        // gtest's fatal ASSERT macros need a function returning void, so this helper can only use
        // EXPECT.
        EXPECT_EQ(line.window, "PontraEngine HUD");
        keys.push_back(line.key);
    }
    return keys;
}

TEST(EngineHudPage, WithoutBackEndShowsTheBarePage)
{
    xrenginetest::HudRecorder hud(1);
    EngineHudPage page;
    page.trackerName = "dense";
    page.accelTemperature = 31.25;
    writeEngineHudPage(page);
    const auto lines = hud.lines();
    EXPECT_EQ(keysOf(lines),
              (std::vector<std::string>{"sensorFusionIsInitialized", "motionIsInitialized",
                                        "Scale Accuracy", "Tracker", "IMU Extrinsics",
                                        "Post-tracker UKF Filter", "Accel Temperature"}));
    // Fatal, unlike the key comparison above, because indexing a shorter list would read past its
    // end.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].value, "OFF");
    EXPECT_EQ(lines[2].value, "100 %");
    EXPECT_EQ(lines[3].value, "dense");
    EXPECT_EQ(lines[4].value, "ERROR: NOT FOUND");
    EXPECT_EQ(lines[5].value, "OFF");
    EXPECT_EQ(lines[6].value, "31.250");
}

TEST(EngineHudPage, FilterAndSparseKeysInOrder)
{
    xrenginetest::HudRecorder hud(2);
    EngineHudPage page;
    page.motionInitialized = true;
    // Engaging the filter adds three UKF keys and the sparse part seven, so the bare page's 7
    // lines become 17.
    page.filter = EngineHudPage::Filter{};
    page.filter->gyroBias = {{0.001, 0.002, 0.003}};
    page.sparse = EngineHudPage::Sparse{};
    page.sparse->gravity = {{0.0, 9.81, 0.0}};
    page.sparse->knownGyroBias = {{0.1, 0.0, 0.0}};
    page.sparse->hasLiveFrame = true;
    page.sparse->frameState = 2;
    page.sparse->hasCameras = true;
    writeEngineHudPage(page);
    const auto lines = hud.lines();
    EXPECT_EQ(keysOf(lines),
              (std::vector<std::string>{
                  "sensorFusionIsInitialized", "motionIsInitialized", "Scale Accuracy", "Tracker",
                  "IMU Extrinsics", "Post-tracker UKF Filter", "UKF Gyro Bias", "UKF Accel Bias",
                  "UKF imuFromFrame", "Sparse Gyro Bias", "Sparse Accel Bias", "Sparse imuFromColor",
                  "Sparse Known Gyro Bias", "Sparse Known Accel Bias", "Sparse Gravity Angle",
                  "Sparse Frame State", "Accel Temperature"}));
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[1].value, "ON");
    EXPECT_EQ(lines[5].value, "ON");
    EXPECT_EQ(lines[6].value, "[ 0.0010,  0.0020,  0.0030]");
    EXPECT_EQ(lines[12].value, "[ 0.1000,  0.0000,  0.0000]");
    EXPECT_EQ(lines[14].value, "0.00 DEG");
    EXPECT_EQ(lines[15].value, "Tracking  Camera: MAIN");

    // No live frame: the state key is left out.
    page.sparse->hasLiveFrame = false;
    // Counts the returned lines directly, without writing to the HUD again: 17 less the state key.
    EXPECT_EQ(engineHudLines(page).size(), 16u);
}

TEST(EngineHudPage, VerbosityZeroWritesNothing)
{
    xrenginetest::HudRecorder hud(0);
    writeEngineHudPage(EngineHudPage{});
    writeEngineHudValue("Tracker Accuracy", "Uninitialized");
    EXPECT_TRUE(hud.lines().empty());
}

TEST(EngineHudPage, PlotLinesOnlyIntoAnOpenFile)
{
    PlotFile closed;
    writePlotLine(closed, "%d\n", 1); // must not crash

    PlotFile plot;
    plot.file = std::tmpfile();
    ASSERT_NE(plot.file, nullptr);
    plot.flushEachLine = true;
    writePlotLine(plot, "%.3f %s", 1.5, "a");
    // No newline is added by the writer, so two calls build one line, "1.500 a" followed by "|7".
    writePlotLine(plot, "|%d\n", 7);
    // The stream stands at its end after writing, and C requires repositioning before switching to
    // reading.
    std::rewind(plot.file);
    char text[64] = {};
    ASSERT_NE(std::fgets(text, sizeof text, plot.file), nullptr);
    EXPECT_STREQ(text, "1.500 a|7\n");
    std::fclose(plot.file);
}

} // namespace
