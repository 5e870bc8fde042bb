// The reference-sampling plane matcher end to end on real frames: the slow freiburg1_rpy stretch
// (a handheld Kinect over a desk) at its ground-truth poses, turned into a gravity-aligned world
// with y down by the Kinect's accelerometer log. The desk top must be reported once and then
// updated by id, at the height the registered depth gives it.

#include "reloc/planes/PlaneHeightMatcher.h"

#include "PlaneHeightTum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace bv::planes;

struct RecordingSink : PlaneSink {
    std::vector<PlaneRecord> added, updated;
    void add(const PlaneRecord& r) override { added.push_back(r); }
    void addOrUpdate(const PlaneRecord& r) override { updated.push_back(r); }
    void remove(uint64_t) override {}
};

} // namespace

// The recorded frames with their calibration, and the same frames resampled to its pinhole model.
class PlaneHeightTum : public ::testing::TestWithParam<planetest::TumDeskRun::Frames>
{
};

TEST_P(PlaneHeightTum, DeskTopReportedOnceThenUpdatedAtTheDepthHeight)
{
    planetest::TumDeskRun run;
    if (!run.open())
        GTEST_SKIP() << "the recorded stretch is absent";
    ASSERT_TRUE(run.aligned);
    const double reference = run.depthDesk;

    PlaneHeightMatcher matcher{PlaneHeightMatcher::Config()};
    RecordingSink sink;
    matcher.setPlaneSink(&sink);
    const bool pinhole = GetParam() == planetest::TumDeskRun::Frames::Pinhole;
    ASSERT_TRUE(run.feed(matcher, GetParam()));
    // The desk: the reported plane nearest the depth's surface, added once and then updated by
    // its id only.
    ASSERT_FALSE(sink.added.empty());
    const PlaneRecord& desk = *std::min_element(sink.added.begin(), sink.added.end(),
                                                [&](const PlaneRecord& a, const PlaneRecord& b) {
                                                    return std::fabs(a.plane[3] - reference) <
                                                           std::fabs(b.plane[3] - reference);
                                                });
    EXPECT_EQ(std::count_if(sink.added.begin(), sink.added.end(),
                            [&](const PlaneRecord& r) { return r.id == desk.id; }),
              1);
    const auto deskUpdates = std::count_if(sink.updated.begin(), sink.updated.end(),
                                           [&](const PlaneRecord& r) { return r.id == desk.id; });
    EXPECT_GT(deskUpdates, 0);
    const PlaneRecord& last = deskUpdates > 0 ? *std::find_if(sink.updated.rbegin(), sink.updated.rend(),
                                                              [&](const PlaneRecord& r) { return r.id == desk.id; })
                                              : desk;
    EXPECT_GT(last.extent1, 0.1f);
    EXPECT_GT(last.extent2, 0.1f);
    EXPECT_FALSE(last.footprints.empty());
    ::testing::Test::RecordProperty("desk_m", std::to_string(last.plane[3]));
    ::testing::Test::RecordProperty("depth_desk_m", std::to_string(reference));
    ::testing::Test::RecordProperty("planes", int(sink.added.size()));
    std::printf("%s frames: desk at %.4f m (registered depth %.4f m), %zu planes, %d desk updates\n",
                pinhole ? "pinhole" : "recorded", last.plane[3], reference, sink.added.size(), int(deskUpdates));
    constexpr double kDepthAgreement = 0.02; // metres
    EXPECT_NEAR(last.plane[3], reference, kDepthAgreement);
}

INSTANTIATE_TEST_SUITE_P(Frames, PlaneHeightTum,
                         ::testing::Values(planetest::TumDeskRun::Frames::Recorded,
                                           planetest::TumDeskRun::Frames::Pinhole),
                         [](const ::testing::TestParamInfo<planetest::TumDeskRun::Frames>& info) {
                             return info.param == planetest::TumDeskRun::Frames::Pinhole ? std::string("Pinhole")
                                                                                        : std::string("Recorded");
                         });
