// The status policies and their first-change composite on a scripted policy context.

#include "ScriptedPolicyContext.h"

#include "tracking/dense/policies/StatusPolicies.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using namespace policytest;

struct StatusCase {
    const char* label;
    int32_t (*policy)(const bv::SparsePolicyContext&);
    std::function<void(ScriptedPolicyContext&)> script;
    // The status the policy returns. Since the starting status is 3, an expected 3 often means
    // that the status was kept, and a 1 that it was released.
    int32_t expected;
};

// Failures name the case.
inline void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.label; }

constexpr uint32_t kLastGoodIndex = 100;
constexpr double kLastGoodTime = 10.0;

// Status 3; the live frame (index 105, 10.5 s) has one 640 x 480 camera and 30 point matches
// (keypoints at the image origin); the last good frame was 100 at 10 s. Limits: a window of 10
// frames, a hold time of 1 s, 50 status matches, 20 low matches, a point share of 0.5.
void startingState(ScriptedPolicyContext& c)
{
    c.statusCode = 3;
    PolicyFrame live = makeFrame(105, kLastGoodTime + 0.5);
    live.cameras.push_back(vgaCamera());
    c.setLive(live);
    c.addMatches(30);
    // Matches refer to keypoints by index, so there is one keypoint for each of the 30 matches.
    // They all share the origin and fill a single grid cell; coverage rows place their own.
    c.live->cameras[0].keypoints.assign(30, PolicyKeypoint{0.0f, 0.0f});
    c.lastGoodIndex = kLastGoodIndex;
    c.lastGood = kLastGoodTime;
    SparsePolicySettings& s = c.config;
    // Counting the last good frame as the first, a window of 10 spans 100 to 109. Index 108 keeps
    // status 3 and 109, the last one inside, already releases.
    s.statusFrameWindow = 10;
    // The bound is inclusive. A live time of 11.0 s is exactly 1 s after the last good time and
    // releases, while the starting 10.5 s does not.
    s.holdTime = 1.0;
    // Applies when the policy starts from status 1, and must be exceeded: 30 + 21 = 51 matches
    // give status 3, 30 + 20 = 50 leave it at 1.
    s.statusMatchLimit = 50;
    s.lowMatchCount = 20;
    // The share must lie above this limit to keep status 3. With 29 lines it is 30 / 59, about
    // 0.508, and passes; with 30 lines it is exactly 0.5 and the status becomes 1.
    s.pointShareLimit = 0.5f;
}

// Point matches on `cells` cells of the 128-pixel grid, filled row by row, one keypoint at the
// centre of each.
void coverCells(ScriptedPolicyContext& c, int32_t cells)
{
    PolicyCamera& camera = c.live->cameras[0];
    // Keypoints and matches are cleared together, because a match left over from the starting
    // state would point into a list that has been refilled.
    camera.keypoints.clear();
    c.matches.clear();
    // Five columns to a row: cell 14 is column 4 of row 2, centred at (576, 320), and cell 15
    // opens row 3 at (64, 448). The 640 x 480 image has 20 cells, and a larger count would place
    // keypoints below its lower edge.
    for (int32_t i = 0; i < cells; ++i)
        camera.keypoints.push_back({64.0f + 128.0f * (i % 5), 64.0f + 128.0f * (i / 5)});
    c.addMatches(cells);
}

void addKeypointMatch(ScriptedPolicyContext& c, float x, float y)
{
    c.live->cameras[0].keypoints.push_back({x, y});
    // The index is that of the keypoint just added, so the keypoint has to be pushed first.
    c.matches.push_back({false, static_cast<int32_t>(c.live->cameras[0].keypoints.size()) - 1});
}

const StatusCase kCases[] = {
    // Shared rules.
    {"window: policy inactive keeps the status", bv::windowStatusPolicy,
     [](ScriptedPolicyContext& c) { c.statusActive = false; c.statusCode = 2; }, 2},
    {"window: keyframe-based release", bv::windowStatusPolicy,
     [](ScriptedPolicyContext& c) { c.config.keyframeRelease = c.config.releaseFlag = true; }, 1},
    {"window: no release for a keyframe", bv::windowStatusPolicy,
     [](ScriptedPolicyContext& c) {
         // These two settings release in the row above. Here the live frame is a keyframe, which
         // blocks the release and leaves the window rule to keep status 3.
         c.config.keyframeRelease = c.config.releaseFlag = true;
         c.liveKeyframe = true;
     },
     3},
    {"match: external component not ready releases", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) {
         c.config.externalReadinessCheck = true;
         c.external = true;
         // 40 matches are well above the low-match count of 20, and the next row keeps status 3
         // with them. The release here is thus due to the component that is not ready.
         c.matches.resize(40);
     },
     1},
    {"match: external component ready", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) {
         c.config.externalReadinessCheck = true;
         c.external = c.externalReady = true;
         c.matches.resize(40);
     },
     3},

    {"window: from status 1", bv::windowStatusPolicy, [](ScriptedPolicyContext& c) { c.statusCode = 1; },
     3},
    {"window: inside the window", bv::windowStatusPolicy,
     [](ScriptedPolicyContext& c) { c.live->id.index = 108; }, 3},
    {"window: at the window's end", bv::windowStatusPolicy,
     [](ScriptedPolicyContext& c) { c.live->id.index = 109; }, 1},

    {"time: no last good time keeps the status", bv::timeStatusPolicy,
     [](ScriptedPolicyContext& c) {
         // Release is switched on as well, and the next row shows that it gives 1 when a last good
         // time exists. Expecting 3 checks that a NaN time is handled before the release rule.
         c.lastGood = std::numeric_limits<double>::quiet_NaN();
         c.config.keyframeRelease = c.config.releaseFlag = true;
     },
     3},
    {"time: release after a last good time", bv::timeStatusPolicy,
     [](ScriptedPolicyContext& c) { c.config.keyframeRelease = c.config.releaseFlag = true; }, 1},
    {"time: from status 1", bv::timeStatusPolicy, [](ScriptedPolicyContext& c) { c.statusCode = 1; }, 3},
    {"time: past the time limit", bv::timeStatusPolicy,
     [](ScriptedPolicyContext& c) {
         c.config.statusTimeLimit = 10.4;
         // 12.0 s is 2 s after the last good time, so the hold time alone would release. The time
         // limit set above takes precedence and gives 3.
         c.live->midExposureTime = 12.0;
     },
     3},
    {"time: holding keeps the status", bv::timeStatusPolicy,
     [](ScriptedPolicyContext& c) {
         // Status 2 is neither of the values the time policy sets in the other rows, so getting it
         // back shows that the status was left alone, although the hold time has passed.
         c.statusCode = 2;
         c.hold = true;
         c.live->midExposureTime = 12.0;
     },
     2},
    {"time: hold time passed", bv::timeStatusPolicy,
     [](ScriptedPolicyContext& c) { c.live->midExposureTime = kLastGoodTime + 1.0; }, 1},
    {"time: within the hold time", bv::timeStatusPolicy, [](ScriptedPolicyContext&) {}, 3},

    {"match: tracking with many matches", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) { c.statusCode = 1; c.addMatches(21); }, 3},
    {"match: tracking at the match limit", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) { c.statusCode = 1; c.addMatches(20); }, 1},
    {"match: at the low-match count", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) { c.matches.resize(20); }, 1},
    {"match: point share above the limit", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) { c.lines = 29; }, 3},
    {"match: point share at the limit", bv::matchStatusPolicy,
     [](ScriptedPolicyContext& c) { c.lines = 30; }, 1},

    // 640 x 480: 128-pixel cells, 5 x 4 = 20 cells.
    {"coverage: tracking, 15 of 20 cells", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) { c.statusCode = 1; coverCells(c, 15); }, 1},
    {"coverage: tracking, 16 of 20 cells", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) { c.statusCode = 1; coverCells(c, 16); }, 3},
    {"coverage: row 3 starts at 384 pixels", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) {
         c.statusCode = 1;
         coverCells(c, 15);
         // 384 / 128 = 3 exactly, so the point opens row 3 and becomes the 16th cell. That lifts
         // the coverage from 15 / 20 = 0.75, which is too little when tracking, to 0.8, which is
         // enough.
         addKeypointMatch(c, 10.0f, 384.0f);
     },
     3},
    {"coverage: 383.9 pixels is still row 2", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) {
         c.statusCode = 1;
         coverCells(c, 15);
         // 383.9 / 128 is just below 3 and rounds down to row 2, whose first cell is already
         // filled. The count stays at 15.
         addKeypointMatch(c, 10.0f, 383.9f);
     },
     1},
    {"coverage: recovering, 13 of 20 cells", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) { coverCells(c, 13); }, 1},
    {"coverage: recovering, 14 of 20 cells", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) { coverCells(c, 14); }, 3},
    {"coverage: a skipped last camera is passed over", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) {
         coverCells(c, 14);
         c.live->cameras.push_back(c.live->cameras[0]);
         // This width would double the cell size and change the result to 1, as the next row
         // shows. The skip flag keeps it from setting the grid.
         c.live->cameras.back().width = 1280;
         c.live->cameras.back().skip = true;
     },
     3},
    {"coverage: the last active camera sets the grid", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) {
         coverCells(c, 14);
         // 256-pixel cells: the same keypoints fill fewer cells.
         c.live->cameras.push_back(c.live->cameras[0]);
         // The 14 keypoints now fall into 5 cells, three in the upper row and two in the lower. A
         // 1280 x 480 image has 5 x 2 = 10 such cells, so the coverage drops from 14 / 20 = 0.7 to
         // 0.5.
         c.live->cameras.back().width = 1280;
     },
     1},
    {"coverage: no active camera", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) { coverCells(c, 20); c.live->cameras[0].skip = true; }, 1},
    {"coverage: no live frame", bv::coverageStatusPolicy,
     [](ScriptedPolicyContext& c) { c.live.reset(); }, 1},

    {"first change: first differing member answer", bv::firstChangeStatusPolicy,
     [](ScriptedPolicyContext& c) {
         // The empty member is skipped and the window policy keeps status 3, which does not count
         // as a change. The 7 can come from no other member, so it identifies the one that
         // answered.
         c.config.statusPolicyMembers = {bv::StatusPolicy(),
                                         bv::StatusPolicy(bv::windowStatusPolicy),
                                         [](const bv::SparsePolicyContext&) { return 7; },
                                         bv::StatusPolicy(bv::timeStatusPolicy)};
     },
     7},
    {"first change: no member differs", bv::firstChangeStatusPolicy,
     [](ScriptedPolicyContext& c) {
         // At index 105 and 10.5 s both members are inside their limits and answer 3, so the
         // composite returns the current status.
         c.config.statusPolicyMembers = {bv::StatusPolicy(bv::windowStatusPolicy),
                                         bv::StatusPolicy(bv::timeStatusPolicy)};
     },
     3},
};

class StatusPolicyTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusPolicyTable, AnswersAsScripted)
{
    const StatusCase& row = GetParam();
    ScriptedPolicyContext context;
    startingState(context);
    row.script(context);
    // The expected value is a plain number and nothing is read back from the context, so a script
    // may even remove the live frame, as one coverage row does.
    EXPECT_EQ(row.policy(context), row.expected) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusPolicyTable, ::testing::ValuesIn(kCases));

} // namespace
