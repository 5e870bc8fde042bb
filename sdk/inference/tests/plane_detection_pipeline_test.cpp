// The plane-detection pipeline: one request in flight (frames meanwhile are dropped, not
// queued), reports by the set of ids it knows, a failing request that still frees the pipeline,
// stages built from the configuration; the period schedule of the plane kinds; and the settings
// read from the engine's plane detection group.

#include "inference/layout/PlaneDetectionPipeline.h"
#include "inference/layout/PlaneDetectionSchedule.h"
#include "inference/layout/PlaneDetectionSettings.h"

#include "base/Exception.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plane_detection_pipeline_test {

using bv::layout::DetectedPlane;
using bv::layout::PlaneDetectionListener;
using bv::layout::PlaneDetectionPipeline;
using bv::layout::PlaneDetectionSchedule;
using bv::layout::PlaneDetectionSettings;
using bv::layout::PlaneDetector;
using bv::layout::PlaneKind;
using bv::layout::PlaneTracker;

// What the scripted stages share with the test: a gate detect() waits at, call counts, and the
// failures to stage.
struct Script {
    // Taken by the stages because detect() and update() run on the pipeline's queue while
    // prepare() runs on the test's thread. The tests read the counts directly, at points where no
    // job is running or detect() is parked at the gate.
    std::mutex mutex;
    // Signals both ways: detect() announces its entry on it and the test announces gate changes.
    // Each waiter therefore tests its own condition after waking.
    std::condition_variable changed;
    bool gateClosed = false;
    // True from the entry into detect() until it has passed the gate.
    bool inDetect = false;
    // The two decline flags make the stage's prepare() return null, which still counts as a call.
    bool detectorDeclines = false;
    bool trackerDeclines = false;
    bool detectThrows = false;
    int detectorPrepares = 0;
    int trackerPrepares = 0;
    int detects = 0;
    int resets = 0;
    // The (current, removed) ids the tracker answers with, one pair per request.
    std::deque<std::pair<std::vector<int64_t>, std::vector<int64_t>>> answers;

    // Opening the gate wakes a detect() parked at it; closing it affects only a detect() that has
    // not yet passed.
    void setGate(bool closed)
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = closed;
        changed.notify_all();
    }
    // Close the gate before queuing the request. With an open gate detect() can set and clear the
    // flag before this thread looks, and the wait, which has no time limit, would not end.
    void waitUntilInDetect()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inDetect; });
    }
};

class ScriptedDetector : public PlaneDetector
{
public:
    explicit ScriptedDetector(Script& script) : m_script(script) {}
    void reset() override
    {
        // Only the detector counts resets, so one reset of the pipeline reads as 1 and not as one
        // for each stage.
        std::lock_guard<std::mutex> lock(m_script.mutex);
        ++m_script.resets;
    }
    std::shared_ptr<Snapshot> prepare(const std::vector<PlaneKind>&, bv::Tracker&) override
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        ++m_script.detectorPrepares;
        // A bare snapshot is enough, because the scripted detect() never looks at it.
        return m_script.detectorDeclines ? nullptr : std::make_shared<Snapshot>();
    }
    std::vector<DetectedPlane> detect(const std::vector<PlaneKind>& kinds,
                                      const std::shared_ptr<const Snapshot>&) override
    {
        // Has to be a unique_lock: the wait below gives up the mutex while parked, which lets
        // setGate() in to open the gate.
        std::unique_lock<std::mutex> lock(m_script.mutex);
        ++m_script.detects;
        m_script.inDetect = true;
        m_script.changed.notify_all();
        m_script.changed.wait(lock, [&] { return !m_script.gateClosed; });
        // Cleared before the possible throw, so a failing request leaves no stale flag to satisfy
        // the next waitUntilInDetect().
        m_script.inDetect = false;
        // The throw comes after the call is counted and before any plane exists.
        if (m_script.detectThrows)
            throw std::runtime_error("scripted failure");
        std::vector<DetectedPlane> planes;
        for (PlaneKind kind : kinds)
            planes.emplace_back(kind);
        return planes;
    }

private:
    // Refers to the fixture's script, which must outlive the pipeline that owns this stage. It
    // does, since each test holds its pipeline as a local.
    Script& m_script;
};

// Answers each request with the next scripted id lists (the kind of every plane is the wall's).
class ScriptedTracker : public PlaneTracker
{
public:
    explicit ScriptedTracker(Script& script) : m_script(script) {}
    void reset() override {}
    std::shared_ptr<Snapshot> prepare(const std::vector<PlaneKind>&, bv::Tracker&,
                                      const std::shared_ptr<const PlaneDetector::Snapshot>&) override
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        ++m_script.trackerPrepares;
        return m_script.trackerDeclines ? nullptr : std::make_shared<Snapshot>();
    }
    void update(const std::vector<DetectedPlane>&, const std::shared_ptr<const Snapshot>&,
                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed) override
    {
        std::lock_guard<std::mutex> lock(m_script.mutex);
        // Both lists start empty, so a request without a scripted answer reports nothing instead
        // of what the caller passed in.
        current.clear();
        removed.clear();
        if (m_script.answers.empty())
            return;
        for (int64_t id : m_script.answers.front().first) {
            DetectedPlane plane(PlaneKind::Wall);
            plane.id = id;
            current.push_back(plane);
        }
        for (int64_t id : m_script.answers.front().second) {
            DetectedPlane plane(PlaneKind::Wall);
            plane.id = id;
            removed.push_back(plane);
        }
        // Removed only once both id lists have been read. A request that fails in detect() never
        // gets here, so its answer stays for the next one.
        m_script.answers.pop_front();
    }

private:
    Script& m_script;
};

// The reports as "+id", "~id" and "-id", in order.
class RecordingListener : public PlaneDetectionListener
{
public:
    void planeAdded(const DetectedPlane& plane) override { record("+", plane); }
    void planeUpdated(const DetectedPlane& plane) override { record("~", plane); }
    void planeRemoved(const DetectedPlane& plane) override { record("-", plane); }
    std::vector<std::string> reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    // Locked because the reports arrive on the queue's thread while the test may be reading. The
    // sign goes straight before the number, so adding id -1 reads "+-1".
    void record(const char* event, const DetectedPlane& plane)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(event + std::to_string(plane.id));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_reports;
};

class PlaneDetectionPipelineTest : public ::testing::Test
{
protected:
    // The two factories ignore the settings and hand out scripted stages that share this fixture's
    // script, so a test steers both through it.
    std::unique_ptr<PlaneDetectionPipeline> scriptedPipeline()
    {
        auto pipeline = std::make_unique<PlaneDetectionPipeline>(
            PlaneDetectionSettings(),
            [this](const PlaneDetectionSettings&) { return std::make_unique<ScriptedDetector>(script); },
            [this](const PlaneDetectionSettings&) { return std::make_unique<ScriptedTracker>(script); });
        pipeline->setListener(&listener);
        return pipeline;
    }

    Script script;
    RecordingListener listener;
    // Has to stay above the tracker, whose initialiser uses it: members are built in the order
    // they are declared. The scripted stages take the tracker as an argument but never use it.
    bv::SparseConfig config;
    bv::SparseTracker tracker{config, nullptr};
};

template <typename F>
std::string messageOf(F&& f)
{
    try {
        f();
    } catch (const bv::exception& e) {
        // Only the library's own exception type is turned into text. Anything else passes through
        // and fails the test.
        return e.what();
    }
    // Begins like none of the expected messages, so a call that fails to throw shows up as a
    // mismatch.
    return "(no exception)";
}

kvjson::Json parse(const std::string& text)
{
    std::string error;
    const kvjson::Json json = kvjson::Json::parse(text, error);
    // Catches a typing mistake in a test's own JSON here, before it can pass for a fault in the
    // settings.
    EXPECT_TRUE(error.empty()) << error;
    return json;
}

using Strings = std::vector<std::string>;

TEST_F(PlaneDetectionPipelineTest, DropsRequestsWhileOneIsInFlight)
{
    const std::unique_ptr<PlaneDetectionPipeline> pipeline = scriptedPipeline();
    // Closed before the first frame so that the job cannot finish early. The guard below works
    // with a null pointer because a shared_ptr runs its deleter even then, and, declared after the
    // pipeline, it is destroyed first and opens the gate in time.
    script.setGate(true);
    // Opened again however the test ends, so that the pipeline's queue can drain.
    const std::shared_ptr<void> reopen(nullptr, [this](void*) { script.setGate(false); });
    // Must not wait: the job cannot finish while the gate is closed, so a waiting call would never
    // return.
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Floor}, false));
    script.waitUntilInDetect();
    EXPECT_TRUE(pipeline->busy());
    // Frames meanwhile neither prepare nor queue.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(pipeline->onFrame(tracker, {PlaneKind::Wall}, false));
    // Still 1 after four calls, so the busy check comes before the detector is asked for a
    // snapshot.
    EXPECT_EQ(script.detectorPrepares, 1);

    script.setGate(false);
    pipeline->waitForQueue();
    EXPECT_FALSE(pipeline->busy());
    EXPECT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Wall}, true));
    // Only the first and the last request ran. Had the three frames in between been queued, this
    // would be 5.
    EXPECT_EQ(script.detects, 2);
    EXPECT_EQ(script.detectorPrepares, 2);
}

TEST_F(PlaneDetectionPipelineTest, ReportsByTheIdsItKnows)
{
    const std::unique_ptr<PlaneDetectionPipeline> pipeline = scriptedPipeline();
    script.answers = {
        {{1, 2}, {}},
        {{2, 3}, {1, 9}}, // 9 was never reported: its removal is not passed on
        {{-1, -1}, {}},   // ids left unassigned share the one id −1
        {{2}, {}},        // after the reset
    };
    // Uses up three of the four answers; the last is kept for the request after the reset.
    for (int request = 0; request < 3; ++request)
        ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Wall}, true));
    // Request 1 adds 1 and 2. Request 2 updates 2, adds 3, then removes 1, the removals coming
    // after the current planes. In request 3 the first plane with id -1 is new and the second, in
    // the same list, is already known. The fifth entry, "-1", is the removal of id 1.
    EXPECT_EQ(listener.reports(), (Strings{"+1", "+2", "~2", "+3", "-1", "+-1", "~-1"}));

    pipeline->reset();
    EXPECT_EQ(script.resets, 1);
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Wall}, true));
    // Id 2 had been reported before the reset, so without it this entry would be "~2".
    EXPECT_EQ(listener.reports().back(), "+2"); // forgotten by the reset: new again
}

TEST_F(PlaneDetectionPipelineTest, AReplacedListenerHearsNothingMore)
{
    const std::unique_ptr<PlaneDetectionPipeline> pipeline = scriptedPipeline();
    script.answers = {{{1}, {}}, {{1, 2}, {}}, {{3}, {}}};
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Wall}, true));
    RecordingListener second;
    pipeline->setListener(&second);
    // The known ids belong to the pipeline and not to the listener, so the second listener hears
    // id 1 as an update although it never heard it added.
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Wall}, true));
    // The second listener is declared after the pipeline and so destroyed before it; detaching it
    // here leaves the pipeline no pointer to it.
    pipeline->setListener(nullptr);
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Wall}, true)); // no listener: still counted
    EXPECT_EQ(listener.reports(), (Strings{"+1"}));
    // Id 3 came while no listener was set and appears in neither list.
    EXPECT_EQ(second.reports(), (Strings{"~1", "+2"}));
}

TEST_F(PlaneDetectionPipelineTest, AFailingRequestStillFreesThePipeline)
{
    const std::unique_ptr<PlaneDetectionPipeline> pipeline = scriptedPipeline();
    script.detectThrows = true;
    script.answers = {{{5}, {}}};
    // The result is true although the job fails: it says that a job was queued, not that it
    // succeeded.
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Floor}, true));
    EXPECT_FALSE(pipeline->busy());
    EXPECT_TRUE(listener.reports().empty());

    script.detectThrows = false;
    ASSERT_TRUE(pipeline->onFrame(tracker, {PlaneKind::Floor}, true));
    // The same single answer is served now, which shows that the failed request stopped before the
    // tracker's update.
    EXPECT_EQ(listener.reports(), (Strings{"+5"}));
}

TEST_F(PlaneDetectionPipelineTest, QueuesOnlyWhenBothStagesGiveASnapshot)
{
    const std::unique_ptr<PlaneDetectionPipeline> pipeline = scriptedPipeline();
    EXPECT_FALSE(pipeline->onFrame(tracker, {}, true)); // no kind due: the stages are not asked
    EXPECT_EQ(script.detectorPrepares, 0);
    script.detectorDeclines = true;
    EXPECT_FALSE(pipeline->onFrame(tracker, {PlaneKind::Floor}, true));
    EXPECT_EQ(script.trackerPrepares, 0); // the tracker is not asked after the detector declined
    script.detectorDeclines = false;
    script.trackerDeclines = true;
    // The detector gives its snapshot this time, so the refusal comes from the tracker alone.
    EXPECT_FALSE(pipeline->onFrame(tracker, {PlaneKind::Floor}, true));
    EXPECT_EQ(script.trackerPrepares, 1);
    EXPECT_EQ(script.detects, 0);
    // A declined frame leaves the busy flag clear, so the next frame may try again.
    EXPECT_FALSE(pipeline->busy());
}

TEST_F(PlaneDetectionPipelineTest, ConfiguredStagesOutOfRangeNeverRunARequest)
{
    // Each case pairs a value in range with one outside it (0 to 2 are the kinds in use), so one
    // unusable stage is enough to stop the request, whichever it is.
    struct Case {
        int32_t detector;
        int32_t tracker;
    } kCases[] = {{0, 7}, {-1, 2}, {5, 0}};
    for (const Case& c : kCases) {
        PlaneDetectionSettings settings;
        settings.detectorKind = c.detector;
        settings.trackerKind = c.tracker;
        // Built from the settings alone, so the kinds go through the pipeline's own choice of
        // stages and not through the scripted factories.
        PlaneDetectionPipeline pipeline(settings);
        EXPECT_FALSE(pipeline.onFrame(tracker, {PlaneKind::Floor, PlaneKind::Wall}, true))
            << c.detector << ", " << c.tracker;
        EXPECT_FALSE(pipeline.busy());
    }
}

TEST(PlaneDetectionSchedule, PeriodsAskForEachKindEveryFewFrames)
{
    // Periods (2, 0, 3): kind 1 never; kinds 0 and 2 on the first frame, then every 2 and 3.
    PlaneDetectionSchedule schedule({2, 0, 3});
    EXPECT_TRUE(schedule.wantsPipeline());
    using Kinds = std::vector<PlaneKind>;
    // Kinds 0 and 2 are the depth region and the wall. With periods 2 and 3 the pattern repeats
    // after 6 frames, so frame 7 matches frame 1.
    const Kinds expected[] = {
        {PlaneKind::DepthRegion, PlaneKind::Wall}, // frame 1
        {},                                        // 2
        {PlaneKind::DepthRegion},                  // 3
        {PlaneKind::Wall},                         // 4
        {PlaneKind::DepthRegion},                  // 5
        {},                                        // 6
        {PlaneKind::DepthRegion, PlaneKind::Wall}, // 7
    };
    for (size_t frame = 0; frame < std::size(expected); ++frame) {
        // The order within a frame matters: due() is read first, asked() then records the kinds
        // that were handed on, and advance() moves to the next frame.
        const Kinds due = schedule.due();
        EXPECT_EQ(due, expected[frame]) << "frame " << frame + 1;
        schedule.asked(due);
        schedule.advance();
    }

    // Unasked kinds (no tracker to hand them to) keep counting and stay off their period.
    PlaneDetectionSchedule unasked({2, 0, 3});
    EXPECT_EQ(unasked.due(), (Kinds{PlaneKind::DepthRegion, PlaneKind::Wall}));
    unasked.advance();
    unasked.advance();
    // Two advances lead to frame 3, where the period of 2 has come round and the period of 3 has
    // not. The wall was due on the first frame and is not carried over, even though asked() was
    // never called.
    EXPECT_EQ(unasked.due(), (Kinds{PlaneKind::DepthRegion}));
}

TEST(PlaneDetectionSchedule, NegativePeriodsWantNoPipelineAndZerosNeverAsk)
{
    EXPECT_FALSE(PlaneDetectionSchedule({-1, -1, -5}).wantsPipeline());
    // One period that is not negative is enough, even a zero that never asks for its kind.
    EXPECT_TRUE(PlaneDetectionSchedule({-1, 0, -1}).wantsPipeline());
    PlaneDetectionSchedule zeros; // the defaults
    EXPECT_TRUE(zeros.wantsPipeline());
    for (int frame = 0; frame < 10; ++frame) {
        // Holds on the first frame too, where kinds with a positive period are due at once.
        EXPECT_TRUE(zeros.due().empty());
        zeros.advance();
    }
}

TEST(PlaneDetectionSettings, ReadsTheStagesOverTheDefaults)
{
    // The defaults choose matching stages: with true both kinds are 1, with false both are 0.
    const PlaneDetectionSettings depth = PlaneDetectionSettings::fromOptions(bv::layout::planeDetectionDefaults(true));
    EXPECT_EQ(depth.detectorKind, 1);
    EXPECT_EQ(depth.trackerKind, 1);
    const PlaneDetectionSettings map = PlaneDetectionSettings::fromOptions(bv::layout::planeDetectionDefaults(false));
    EXPECT_EQ(map.detectorKind, 0);
    EXPECT_EQ(map.trackerKind, 0);

    const PlaneDetectionSettings floor = PlaneDetectionSettings::fromOptions(
        parse(R"({"detector": "semanticFloor", "planeTracker": "passThrough", "semanticFloor": {"firstCameraOnly": true}})"));
    EXPECT_EQ(floor.detectorKind, 2);
    EXPECT_EQ(floor.trackerKind, 2);
    // The nested group is kept as JSON in the settings.
    EXPECT_TRUE(floor.semanticFloorOptions.isObject());

    // An empty value names no stage, and both kinds stay at -1, a value with which the pipeline
    // runs no request.
    const PlaneDetectionSettings none = PlaneDetectionSettings::fromOptions(kvjson::Json());
    EXPECT_EQ(none.detectorKind, -1);
    EXPECT_EQ(none.trackerKind, -1);
}

TEST(PlaneDetectionSettings, BadGroupsRaiseTheOptionErrors)
{
    // The rows are a misspelt key, an unknown stage name, a value of the wrong type, and a wrong
    // type inside the nested group, which shows that nested options are checked as well.
    struct Case {
        const char* group;
        const char* message;
    } kCases[] = {
        {R"({"detectr": "map"})", "OptionNotRecognizedException: Option key `detectr' is not supported"},
        {R"({"detector": "walls"})", "OptionInvalidValueException: The value for option key `detector' is invalid"},
        {R"({"planeTracker": 1})", "OptionInvalidValueException: The value for option key `planeTracker' is invalid"},
        {R"({"semanticFloor": {"firstCameraOnly": "yes"}})", "OptionInvalidValueException"},
    };
    for (const Case& c : kCases) {
        const std::string message = messageOf([&] { PlaneDetectionSettings::fromOptions(parse(c.group)); });
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. That is why the last row can give the exception's name alone.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.group << " gave " << message;
    }
}

} // namespace plane_detection_pipeline_test
