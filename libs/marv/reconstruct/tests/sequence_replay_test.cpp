// Replaying a recorded sequence through an incremental reconstructor: one pose per entry, the
// recording-rate question, stop requests, the success rule, and the dummy reconstructor.

#include <marv/reconstruct/dummy_incremental_reconstructor.h>
#include <pad/confirmation_dialog.h>

#include "memory_sequence.h"

#include <testsupport/HubRecorder.h>
#include <testsupport/ProcessedFrames.h>
#include <testsupport/TempDir.h>

#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// An image of 8 x 6 pixels keeps replays of hundreds of frames cheap. The principal point is the
// middle of the pixel grid: (8 - 1) / 2 = 3.5 and (6 - 1) / 2 = 2.5.
testsupport::CameraIntrinsics tinyCamera()
{
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 10.0;
    k.cx = 3.5;
    k.cy = 2.5;
    k.width = 8;
    k.height = 6;
    return k;
}

// A reconstructor that takes frames as scripted: the frame's pose becomes a translation by its
// timestamp in metres along x.
class ScriptedReconstructor : public marv::IncrementalReconstructor
{
public:
    ScriptedReconstructor() : IncrementalReconstructor("scripted") {}

    // The timestamp is recorded first, so seen lists every frame handed over, including those
    // refused or raising. Only a frame that passes all three checks sets a pose.
    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D&) override
    {
        const int t = frame.info().timestamp;
        seen.push_back(t);
        // Requesting a stop does not refuse the frame: it goes on to be taken, and the replay ends
        // after it. That is why a stop at 33 still counts two frames, 0 and 33.
        if (stopAtTimestamp == t)
            requestStop();
        if (throwAtTimestamp == t)
            throw std::runtime_error(": unreadable frame");
        if (!accept)
            return false;
        ntk::Pose3D pose = frame.info().depthPose();
        pose.applyTransformBefore(cv::Vec3f(float(t), 0, 0), cv::Vec3f(0, 0, 0));
        // The pose is stored under the frame's serial, so a later frame of the same sensor
        // replaces it.
        setSensorPose(frame.info().serial, pose, t);
        return true;
    }
    void initialize() override { ++initializations; }
    bool finish() override
    {
        ++finishes;
        return true;
    }

    bool accept = true;
    // Timestamps in these tests start at 0, so -1 matches no frame.
    int stopAtTimestamp = -1;
    int throwAtTimestamp = -1;
    // Not cleared by initialize(), so it grows across replays on the same object.
    std::vector<int> seen;
    int initializations = 0;
    int finishes = 0;
};

// Answers the confirmation question as told and remembers it.
class ScriptedRelay : public vortk::ConfirmationDialog::Relay
{
public:
    explicit ScriptedRelay(bool answer) : m_answer(answer) {}
    bool ask(const QString& question) override
    {
        questions.push_back(question);
        return m_answer;
    }
    std::vector<QString> questions;

private:
    bool m_answer;
};

// Sends the ntk log to a file of its own while the object lives. The log setting is global, so two
// captures must not overlap.
class LogCapture
{
public:
    LogCapture() : m_path(m_dir.fileUtf8("log.txt")) { ntk::setLogFile(m_path); }
    ~LogCapture() { ntk::setLogFile(""); }
    // Reads what has been logged up to the call. It has to be called while the capture lives,
    // since the file lies in its temporary directory.
    QString text() const
    {
        QFile file(QString::fromStdString(m_path));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    // Must stay declared before m_path: members are initialised in declaration order, and the path
    // is built from this directory.
    testsupport::TempDir m_dir{"replay-log"};
    std::string m_path;
};

// The defaults let {0} mean a selected frame with depth, {50, false} a colour-only one and {60,
// true, false} an unselected one.
struct Entry
{
    int timestamp;
    bool depth = true;    // depthImageFromSensor
    bool selected = true;
};

// Expects an empty sequence, because the selection is set by an index that counts from 0.
void fill(marvtest::MemorySequence& sequence, const std::vector<Entry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        auto frame = ntk::makePtr<ntk::RGBDImage>(
            testsupport::planeFrame(tinyCamera(), 1.0f, cv::Vec3b(1, 2, 3), entries[i].timestamp));
        // Only the flag makes an entry colour-only; the frame is made by the same planeFrame call
        // either way.
        frame->infoRef().depthImageFromSensor = entries[i].depth;
        sequence.addFrame(frame);
        sequence.setSelected(int(i), entries[i].selected);
    }
}

struct RateCase
{
    std::vector<Entry> entries;
    const char* logged; // null: no rate line
    bool asked;
};

TEST(SequenceReplay, AsksWhetherToGoOnWhenFramesWereRecordedBelowSevenPerSecond)
{
    // In the first case two gaps span 300 ms, 150 ms on average, which is about 6.7 frames per
    // second and below seven. In the third, counting all four entries would give three gaps in 100
    // ms, or 30 per second; the two that count give 10. Fewer than two frames have no gap and so
    // no rate.
    const RateCase cases[] = {
        {{{0}, {100}, {300}}, "INFO: Recorded scan FPS: 6", true},
        {{{0}, {100}, {200}}, "INFO: Recorded scan FPS: 10", false},
        // Colour-only and unselected entries do not count: only 0 and 100 do.
        {{{0}, {50, false}, {60, true, false}, {100}}, "INFO: Recorded scan FPS: 10", false},
        {{{0}}, nullptr, false},
        {{}, nullptr, false},
    };
    for (const RateCase& c : cases) {
        // Both answers are tried in every case: where no question is asked, the answer must make
        // no difference.
        for (const bool answer : {false, true}) {
            // The test keeps its own share of the relay, so the questions can still be read after
            // it has been uninstalled.
            auto relay = std::make_shared<ScriptedRelay>(answer);
            vortk::ConfirmationDialog::installRelay(relay);
            marvtest::MemorySequence sequence;
            fill(sequence, c.entries);
            ScriptedReconstructor reconstructor;
            bool result;
            // Filled inside the block below, because the log file is only there while the capture
            // lives.
            QString log;
            {
                LogCapture capture;
                result = reconstructor.reconstructFromSequence(sequence);
                log = capture.text();
            }
            // Uninstalled before the checks: a failing ASSERT leaves the test at once and would
            // otherwise keep this relay installed for later tests.
            vortk::ConfirmationDialog::installRelay(nullptr);

            if (c.logged) {
                EXPECT_TRUE(log.contains(c.logged)) << log.toStdString();
            } else {
                EXPECT_FALSE(log.contains("Recorded scan FPS")) << log.toStdString();
            }
            ASSERT_EQ(relay->questions.size(), c.asked ? 1u : 0u) << log.toStdString();
            if (c.asked) {
                EXPECT_TRUE(relay->questions[0].startsWith("The average delay between recorded frames is too large.\n\n"));
                EXPECT_TRUE(relay->questions[0].endsWith("\n\nDo you want to proceed anyway?"));
            }
            // Declining ends the replay before any pose is added and without finish(). In all
            // other cases finish() runs once and every entry gets a pose, and even an empty
            // sequence succeeds.
            const bool declined = c.asked && !answer;
            EXPECT_EQ(result, !declined);
            EXPECT_EQ(reconstructor.finishes, declined ? 0 : 1);
            EXPECT_EQ(reconstructor.framePoses().size(), declined ? 0u : c.entries.size());
        }
    }
}

TEST(SequenceReplay, GivesEveryEntryOnePoseAndAppendsAcrossReplays)
{
    marvtest::MemorySequence sequence;
    // Entry 1 is colour-only, entry 2 unselected, entry 4's frame no longer loads.
    fill(sequence, {{0}, {10, false}, {20, true, false}, {30}, {40}, {50}});
    // The entry itself stays in the sequence. It still gets a pose, one without camera parameters,
    // but its timestamp 40 never reaches addNewImage.
    sequence.forgetFrame(4);
    ScriptedReconstructor reconstructor;

    ASSERT_TRUE(reconstructor.reconstructFromSequence(sequence));
    EXPECT_EQ(reconstructor.seen, std::vector<int>({0, 30, 50}));
    ASSERT_EQ(reconstructor.framePoses().size(), 6u);
    const std::vector<bool> posed = {true, false, false, true, false, true};
    for (size_t i = 0; i < posed.size(); ++i) {
        EXPECT_EQ(reconstructor.framePoses()[i].hasCameraParams(), posed[i]) << i;
        if (posed[i]) {
            // Entry i has timestamp 10 * i, which the scripted reconstructor turns into the x
            // translation: entry 3 must lie at 30. This catches poses stored at the wrong index
            // when entries are skipped.
            EXPECT_FLOAT_EQ(reconstructor.framePoses()[i].cameraTranslation()[0], float(10 * i));
        }
    }
    // The sequence's own sensor list was taken; the pose of its one sensor is the last one set.
    ASSERT_TRUE(reconstructor.sensors());
    ASSERT_EQ(reconstructor.sensors()->size(), 1u);
    EXPECT_FLOAT_EQ(reconstructor.sensorPose("PLANE").cameraTranslation()[0], 50.0f);

    ASSERT_TRUE(reconstructor.reconstructFromSequence(sequence));
    // Six poses from each replay: the second adds to the first, although initialize() runs again.
    EXPECT_EQ(reconstructor.framePoses().size(), 12u);
    EXPECT_EQ(reconstructor.initializations, 2);
}

struct OutcomeCase
{
    const char* what;
    std::vector<Entry> entries;
    bool accept;
    int stopAt;   // timestamp whose frame requests a stop (-1: none)
    int throwAt;  // timestamp whose frame raises (-1: none)
    bool expected;
    std::vector<int> seen;
};

TEST(SequenceReplay, SucceedsWhenTwoFramesWereTakenEvenIfStoppedThen)
{
    // The frames taken are 3, 0, 0, 2, 1, 3 and 2. Two are enough for success, with or without a
    // stop; one of three is not. A sequence with a single entry succeeds even when its frame is
    // refused.
    const OutcomeCase cases[] = {
        {"all taken", {{0}, {33}, {66}}, true, -1, -1, true, {0, 33, 66}},
        {"none taken", {{0}, {33}, {66}}, false, -1, -1, false, {0, 33, 66}},
        {"one frame, refused", {{0}}, false, -1, -1, true, {0}},
        {"stopped after two", {{0}, {33}, {66}, {99}}, true, 33, -1, true, {0, 33}},
        {"stopped after one", {{0}, {33}, {66}}, true, 0, -1, false, {0}},
        {"stopped at the last", {{0}, {33}, {66}}, true, 66, -1, true, {0, 33, 66}},
        {"one frame raises", {{0}, {33}, {66}}, true, -1, 33, true, {0, 33, 66}},
    };
    for (const OutcomeCase& c : cases) {
        marvtest::MemorySequence sequence;
        fill(sequence, c.entries);
        ScriptedReconstructor reconstructor;
        reconstructor.accept = c.accept;
        reconstructor.stopAtTimestamp = c.stopAt;
        reconstructor.throwAtTimestamp = c.throwAt;
        EXPECT_EQ(reconstructor.reconstructFromSequence(sequence), c.expected) << c.what;
        EXPECT_EQ(reconstructor.seen, c.seen) << c.what;
        // Unlike a declined rate question, a stop, refused frames or a raised exception still lead
        // to finish().
        EXPECT_EQ(reconstructor.finishes, 1) << c.what;
        // Entries behind the stop get a pose too, so the list always matches the sequence.
        ASSERT_EQ(reconstructor.framePoses().size(), c.entries.size()) << c.what;
        // Index 1 is the frame at 33, which raises. The exception stays inside the replay: this
        // entry is left without camera parameters and the frame at 66 is still handed over.
        if (c.throwAt >= 0) {
            EXPECT_FALSE(reconstructor.framePoses()[1].hasCameraParams()) << c.what;
        }
    }
}

TEST(SequenceReplay, AStopRequestFromAnotherThreadEndsTheReplay)
{
    marvtest::MemorySequence sequence;
    std::vector<Entry> entries;
    // Steps of 33 ms are about 30 frames per second, well above the rate at which the replay would
    // stop to ask.
    for (int t = 0; t < 200; ++t)
        entries.push_back({t * 33});
    fill(sequence, entries);

    // The frames block until the stop request has been made from the other thread.
    class SlowReconstructor : public ScriptedReconstructor
    {
    public:
        bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& hint) override
        {
            // Five timestamps are already recorded here, so it is the sixth frame that raises the
            // flag and then waits. It is recorded after the wait, which gives the 6 expected
            // below.
            if (seen.size() == 5)
                fifthFrame = true;
            while (fifthFrame && !stopRequested())
                ntk::sleepMsecs(1);
            return ScriptedReconstructor::addNewImage(frame, hint);
        }
        // Atomic because the owner thread polls it while the replay runs; seen is a plain vector
        // and must not be read from there.
        std::atomic<bool> fifthFrame{false};
    } reconstructor;

    // Waits for the flag before requesting the stop. A replay clears the request when it starts,
    // so one made too early would be lost and the blocked frame would wait forever.
    std::thread owner([&] {
        while (!reconstructor.fifthFrame)
            ntk::sleepMsecs(1);
        reconstructor.requestStop();
    });
    const bool result = reconstructor.reconstructFromSequence(sequence);
    owner.join();
    EXPECT_TRUE(result) << "the frames taken before the stop make the model";
    EXPECT_EQ(reconstructor.seen.size(), 6u);
    // Only six frames were handed over, but each of the 200 entries has its pose.
    EXPECT_EQ(reconstructor.framePoses().size(), 200u);

    // The next replay starts by clearing the request and runs to the end.
    reconstructor.fifthFrame = false;
    EXPECT_TRUE(reconstructor.reconstructFromSequence(sequence));
    EXPECT_EQ(reconstructor.seen.size(), 206u);
}

TEST(DummyReconstructor, ShowsTheMaskedDepthAndBuildsNothing)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"marvfu"});

    marv::DummyIncrementalReconstructor dummy;
    EXPECT_EQ(dummy.name(), QString("Dummy Reconstructor"));
    EXPECT_EQ(dummy.requiredProcessorFlags(), 0);

    ntk::RGBDImage frame = testsupport::planeFrame(tinyCamera(), 1.0f, cv::Vec3b(1, 2, 3));
    // Masks out columns 0 to 3 of 8. Pixel (1, 1) lies in that half and must be black; pixel (6,
    // 1) lies in the other and must not.
    frame.depthMaskRef()(cv::Rect(0, 0, 4, 6)).setTo(0);
    EXPECT_TRUE(dummy.addNewImage(frame, ntk::Pose3D()));
    // The hub's events have to be processed before the outlet is looked at.
    testsupport::processHubEvents();
    ASSERT_EQ(outlet.of("marvfu").size(), 1u);
    const QImage image = outlet.of("marvfu")[0].image;
    ASSERT_EQ(image.size(), QSize(8, 6));
    EXPECT_EQ(qRed(image.pixel(1, 1)) + qGreen(image.pixel(1, 1)) + qBlue(image.pixel(1, 1)), 0) << "masked out";
    EXPECT_GT(qRed(image.pixel(6, 1)) + qGreen(image.pixel(6, 1)) + qBlue(image.pixel(6, 1)), 0);

    ntk::RGBDImage noDepth = frame;
    // Assigning an empty cv::Mat replaces the matrix header and does not write into pixels that
    // frame may share.
    noDepth.depthRef() = cv::Mat();
    EXPECT_TRUE(dummy.addNewImage(noDepth, ntk::Pose3D()));
    // Processed here as well, so that an image published by mistake would show up in the count.
    testsupport::processHubEvents();
    EXPECT_EQ(outlet.of("marvfu").size(), 1u) << "nothing published without depth";
    // A frame was accepted, yet the mesh stays empty, and finishing and updating it still report
    // success.
    EXPECT_TRUE(dummy.mesh().vertices.empty());
    EXPECT_TRUE(dummy.finish());
    EXPECT_TRUE(dummy.updateCurrentMesh());
}

} // namespace
