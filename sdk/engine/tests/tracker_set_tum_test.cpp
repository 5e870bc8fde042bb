// The depth-d and rgbd-a presets run as one tracker set on both recorded TUM stretches, each
// recorded into a BVR file and played back by KV::CaptureSession without dropping, visual only:
// the set's trajectory beside each tracker's alone, and which tracker was primary on each frame.

#include "ScopedFusionFilters.h"

#include "engine/trackers/TrackerFactory.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "slam/tests/tum_capture_playback.h"
#include "tracking/dense/config/TrackerOptionKeys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tracker_set_tum_test {

using kvjson::Json;
namespace text = bv::trackersettext;

constexpr int kDepthD = 486;
constexpr int kRgbdA = 787;

Json element(int preset, const char* label, int priority)
{
    return Json(Json::object{{bv::trackeropt::kPreset, Json(bv::textTableEntry(preset))},
                             {bv::trackeropt::kLabel, Json(label)},
                             {bv::textTableEntry(text::kPriority), Json(priority)}});
}

struct SetRun {
    tumpreset::RunRecord run;
    std::map<std::string, size_t> primaryFrames; // frames each label was primary after
    size_t switches = 0;                         // frames after which the primary changed
};

// Tracks the played sets with a set of the given list elements, the depth registered to the
// colour camera as the recorded frames are.
bool runSet(const Json::array& elements, const std::vector<KV::CaptureSessionSample>& sets,
            const kvtest::TumStretch& stretch, SetRun& out)
{
    const Json section(Json::object{{bv::textTableEntry(text::kTrackerList), Json(elements)}});
    // Visual only: the recordings carry no inertial samples.
    const Json engine(Json::object{{bv::textTableEntry(text::kEngineImuDisabled), Json(true)}});
    std::unique_ptr<bv::TrackerSet> set =
        bv::TrackerFactory::createTrackerSet(engine, section, nullptr, nullptr, nullptr);
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    bool first = true;
    std::string previous;
    for (const KV::CaptureSessionSample& s : sets) {
        if (!s.depthFrame.that() || !s.visibleFrame.that())
            return false;
        const std::shared_ptr<ColorFrameData> colour = s.visibleFrame.that()->payload;
        const std::shared_ptr<DepthFrameData> depth = s.depthFrame.that()->payload;
        depth->metadata.setReference(colour->metadata.cameraKind, atColour, true);
        tumpreset::FrameRecord record;
        record.time = colour->metadata.timestamp;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
        }
        if (first) {
            // Every tracker starts at the first frame's true pose, as the trajectory is scored.
            if (record.hasTruth)
                set->setInitialPose(truth);
            first = false;
        }
        bv::ReferencedPose state;
        const bool tracked = set->track(depth, colour, state);
        const Pose3f pose = state.resolved();
        record.posed = tracked && !pose.hasNaN();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose);
        out.run.frames.push_back(record);
        const std::string& label = set->primary()->label;
        if (!previous.empty() && label != previous)
            ++out.switches;
        previous = label;
        ++out.primaryFrames[label];
    }
    return true;
}

struct StretchCase {
    const char* name;
    bool fast;
    double maxSetAteMetres;
};

class TrackerSetTum : public ::testing::TestWithParam<StretchCase>
{
private:
    settest::ScopedFusionFilters m_filters; // rgbd-a asks for the pose filter
};

TEST_P(TrackerSetTum, DepthAndRgbdTrackersAsOneSet)
{
    const StretchCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(c.fast ? kvtest::TumStretch::fastStretchPath()
                             : kvtest::TumStretch::slowStretchPath()) ||
        !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<KV::CaptureSessionSample> sets = tumplayback::playStretch(
        stretch, tumplayback::scratchPath(std::string("tracker_set_") + c.name + ".bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    const std::string name = c.name;
    SetRun depthAlone, rgbdAlone, both;
    ASSERT_TRUE(runSet({element(kDepthD, "depth-d", 1)}, sets, stretch, depthAlone));
    ASSERT_TRUE(runSet({element(kRgbdA, "rgbd-a", 1)}, sets, stretch, rgbdAlone));
    ASSERT_TRUE(runSet({element(kDepthD, "depth-d", 1), element(kRgbdA, "rgbd-a", 2)}, sets,
                       stretch, both));
    const tumpreset::RunFigures d = tumplayback::reportPlayedRun(name + " depth-d", depthAlone.run);
    const tumpreset::RunFigures r = tumplayback::reportPlayedRun(name + " rgbd-a", rgbdAlone.run);
    const tumpreset::RunFigures s = tumplayback::reportPlayedRun(name + " set", both.run);
    for (const auto& p : both.primaryFrames) {
        std::printf("%s set: %s primary after %zu frames\n", c.name, p.first.c_str(), p.second);
        ::testing::Test::RecordProperty(name + " " + p.first + " primary frames", int(p.second));
    }
    std::printf("%s set: the primary changed after %zu frames\n", c.name, both.switches);

    EXPECT_EQ(s.frames, stretch.size());
    EXPECT_GE(s.posed + 1, stretch.size());
    // The set is no worse than the worse of its trackers alone, and within its bound.
    EXPECT_LE(s.ateMetres, std::max(d.ateMetres, r.ateMetres));
    EXPECT_LE(s.ateMetres, c.maxSetAteMetres);
    // The votes choose on every frame (neither tracker has keyframe models): the RGB-D tracker,
    // of the higher priority, is primary after most frames.
    EXPECT_GT(both.primaryFrames["rgbd-a"], stretch.size() / 2);
}

// Bounds: the set's figures measured here with at least a quarter to spare (37.7 mm slow, 11.1 mm
// fast; alone: depth-d 70.5 and 12.0 mm, rgbd-a 37.9 and 11.1 mm).
INSTANTIATE_TEST_SUITE_P(
    Stretches, TrackerSetTum,
    ::testing::Values(StretchCase{"slow", false, 0.054}, StretchCase{"fast", true, 0.014}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

} // namespace tracker_set_tum_test
