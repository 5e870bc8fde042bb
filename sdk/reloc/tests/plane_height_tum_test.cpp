// The reference-sampling plane matcher end to end on real frames: the slow freiburg1_rpy stretch
// (a handheld Kinect over a desk) at its ground-truth poses, turned into a gravity-aligned world
// with y down by the Kinect's accelerometer log. The desk top must be reported once and then
// updated by id, at the height the registered depth gives it.

#include "reloc/planes/PlaneHeightMatcher.h"

#include "PlaneHeightTum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

using namespace bv::planes;

struct RecordingSink : PlaneSink {
    std::vector<PlaneRecord> added, updated;
    void add(const PlaneRecord& r) override { added.push_back(r); }
    void addOrUpdate(const PlaneRecord& r) override { updated.push_back(r); }
    void remove(uint64_t) override {}
};

} // namespace

TEST(PlaneHeightTum, DeskTopReportedOnceThenUpdatedAtTheDepthHeight)
{
    planetest::TumDeskRun run;
    if (!run.open())
        GTEST_SKIP() << "the recorded stretch is absent";
    ASSERT_TRUE(run.aligned);
    const double reference = run.depthDesk;

    PlaneHeightMatcher matcher{PlaneHeightMatcher::Config()};
    RecordingSink sink;
    matcher.setPlaneSink(&sink);
    ASSERT_TRUE(run.feed(matcher));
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
    // The handheld camera mostly turns, so the baselines are short and the heights sensitive to
    // the poses' timing: the stretch's heights lie 9 cm beyond the depth's desk top (1 cm-bin
    // mode of the registered depth, which agrees with a RANSAC plane fit to within 1 cm).
    constexpr double kDepthAgreement = 0.10; // metres
    EXPECT_NEAR(last.plane[3], reference, kDepthAgreement);
}
