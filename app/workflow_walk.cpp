/*
 * Drives the running application through its whole workflow: press a button, wait, take a
 * screenshot, check, go on. start() builds the list of stages and needs the controller to exist; a
 * timer then calls runStage, which re-arms it until the list ends or fail() is called. ErrorOutlet
 * collects the hub's texts and Relay answers the program's questions, so that the checks can quote
 * both. Findings go to walk.txt, with the screenshots and item positions beside it, and the exit
 * code is 0 for a complete walk and 1 for a stopped one.
 */
#include "workflow_walk.h"

#include "application_settings.h"
#include "controller.h"
#include "marv_application.h"
#include "user_feedback.h"

#include <marv/scan/mesh.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/scan/rgbd_sequence_on_disk.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/scan.h>
#include <marv/scan/scanner/multi_scanner.h>
#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/file_grabber.h>
#include <marv/sensors/grabber_set.h>
#include <ntk/hub/hub.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/hub/outlet.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>
#include <pad/confirmation_dialog.h>
#include <pad/file_selector_item.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextStream>

namespace maravel {

namespace {

// Both the timer interval and the amount added to m_waitedMs, m_recordingMs, m_quietMs and
// m_noSensorMs. Those count polls rather than clock time, so on a busy machine a wait lasts longer
// than its figure.
constexpr int kPollMs = 100;
// The 3D views of the pages and the sensor image, by object name.
const char* const kPlacedItems[] = {"sensorImage", "liveView",     "scene",     "reviewScene", "reconstructScene",
                                    "processScene", "editScene", "shareScene", "statusBar",   "notices"};

// Empty without a scan. The reset stage compares this path before and after to tell a new scan
// from the old one.
QString scanPathOf(marv::Controller* c)
{
    const ntk::Ptr<marv::Scan> scan = c->scanner()->scan();
    return scan ? scan->directory().absolutePath() : QString();
}

} // namespace

// Keeps the hub's error texts, and every error and message the window was given as a notice.
class WorkflowWalk::ErrorOutlet : public ntk::hub::Outlet
{
public:
    ErrorOutlet()
    {
        subscribe(QStringLiteral("error"));
        subscribe(QStringLiteral("message"));
        activate();
    }
    ~ErrorOutlet() override { deactivate(); }
    void onRealChanged(const QString&, double) override {}
    void onStringChanged(const QString& name, const QString& value) override
    {
        if (value.isEmpty())
            return;
        const bool error = name == QLatin1String("error");
        if (!error && name != QLatin1String("message"))
            return;
        // expectedRefusal changes only the line printed, so that a reader of the console does not
        // take the provoked refusal for a failure; the text is recorded either way.
        if (error) {
            errors << value;
            if (expectedRefusal && value == QLatin1String(marv::Controller::kAlreadyRunning))
                std::fprintf(stderr, "maravel: %s (the walk's check: a command given while a task runs is refused)\n",
                             qPrintable(value));
            else
                std::fprintf(stderr, "maravel: %s\n", qPrintable(value));
        }
        const QString notice = (error ? QStringLiteral("error: ") : QStringLiteral("message: ")) + value;
        // Shown once when repeated, as the window shows it.
        if (notices.isEmpty() || notices.last() != notice)
            notices << notice;
    }
    void onStringsChanged(const QString&, const QStringList&) override {}
    void onImageChanged(const QString&, const QImage&) override {}
    void onMeshChanged(const QString&, const ntk::hub::MeshConstPtr&) override {}
    // Keeps repeats, unlike `notices`: refuseACommandWhileATaskRuns remembers the size and looks
    // at what was added after it, which must include a text seen before.
    QStringList errors;
    QStringList notices; // "error: <text>" or "message: <text>"
    bool expectedRefusal = false; // while the walk checks that a command is refused
};

// Answers the program's questions in the order the walk scripted them, yes (go on) when nothing is
// scripted (a reconstruction on a loaded machine asks whether its frames came too slowly), and
// keeps what it was asked and told.
class WorkflowWalk::Relay : public vortk::ConfirmationDialog::Relay
{
public:
    bool ask(const QString& question) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        questions << question;
        if (answers.empty())
            return true;
        // One question uses up one answer, so the stages queue theirs just before they choose the
        // file that raises the question.
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void tell(const QString& title, const QString& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        told << title + ": " + text;
    }
    void answerNext(bool yes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(yes);
    }
    QStringList asked()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return questions;
    }

    std::mutex mutex;
    std::deque<bool> answers;
    QStringList questions;
    QStringList told;
};

WorkflowWalk::WorkflowWalk(marv::Application* application, const QString& folder)
    : QObject(application), m_app(application), m_folder(folder)
{
    // Single shot, because runStage starts the timer again itself. A stage that takes long, such
    // as one saving a screenshot, delays the next poll instead of letting polls pile up.
    m_poll.setSingleShot(true);
    connect(&m_poll, &QTimer::timeout, this, &WorkflowWalk::runStage);
}

WorkflowWalk::~WorkflowWalk()
{
    // Set only by start(), so a walk that never started leaves the installed relay alone.
    if (m_relay)
        vortk::ConfirmationDialog::installRelay(nullptr);
}

int WorkflowWalk::recordedFrames() const
{
    const ntk::Ptr<marv::Scan> scan = m_app->controller()->scanner()->scan();
    const ntk::Ptr<marv::RgbdSequence> frames = scan ? scan->sequence() : ntk::Ptr<marv::RgbdSequence>();
    return frames ? frames->size() : 0;
}

// Three answers: 1 when every sensor has played its recording to the end, 0 while one has not, -1
// when the question does not apply (no lock-step, no sensor, or a grabber that is not one of the
// two file kinds). Callers fall back to other signs on -1.
int WorkflowWalk::playedThrough() const
{
    if (!m_lockStep)
        return -1;
    const ntk::Ptr<marv::GrabberSet> grabbers = m_app->controller()->scanner()->grabberSet();
    if (!grabbers || grabbers->numSensors() == 0)
        return -1;
    bool all = true;
    for (int i = 0; i < grabbers->numSensors(); ++i) {
        ntk::RGBDGrabber* grabber = grabbers->grabberAt(i);
        if (const auto* folder = dynamic_cast<const ntk::FileGrabber*>(grabber))
            all = all && folder->playedThrough();
        else if (const auto* file = dynamic_cast<const ntk::BvrFileGrabber*>(grabber))
            all = all && file->playedThrough();
        else
            return -1;
    }
    return all ? 1 : 0;
}

QString WorkflowWalk::droppedFramesNotice() const
{
    const ntk::Ptr<marv::GrabberSet> grabbers = m_app->controller()->scanner()->grabberSet();
    QStringList notices;
    // The null test is in the loop condition so that, without grabbers, the scan's writer below is
    // still asked.
    for (int i = 0; grabbers && i < grabbers->numSensors(); ++i)
        if (const auto* file = dynamic_cast<const ntk::BvrFileGrabber*>(grabbers->grabberAt(i)))
            if (!file->lastDroppedNotice().empty())
                notices << QString::fromStdString(file->lastDroppedNotice());
    // Frames that reached the scan's writer but not the disk are dropped frames too.
    const ntk::Ptr<marv::Scan> scan = m_app->controller()->scanner()->scan();
    const ntk::Ptr<marv::RgbdSequence> frames = scan ? scan->sequence() : ntk::Ptr<marv::RgbdSequence>();
    if (const auto* onDisk = dynamic_cast<const marv::RgbdSequenceOnDisk*>(frames.get())) {
        if (onDisk->failedWrites() > 0)
            notices << QStringLiteral("%1 frames could not be written to the scan").arg(onDisk->failedWrites());
        if (onDisk->droppedFrames() > 0)
            notices << QStringLiteral("%1 frames were dropped by the scan's writer").arg(onDisk->droppedFrames());
    }
    return notices.isEmpty() ? QStringLiteral("none") : notices.join(" | ");
}

int WorkflowWalk::posedFrames(marv::Controller* c)
{
    const ntk::Ptr<marv::Scan> scan = c->scanner()->scan();
    const ntk::Ptr<marv::RgbdSequence> frames = scan ? scan->sequence() : ntk::Ptr<marv::RgbdSequence>();
    int posed = 0;
    for (int i = 0; frames && i < frames->size(); ++i)
        if (frames->infoAt(i).info.estimatedPose.hasCameraParams())
            ++posed;
    return posed;
}

QString WorkflowWalk::reconstructionLostTrack(marv::Controller* c)
{
    const ntk::Ptr<marv::Scan> scan = c->scanner()->scan();
    const ntk::Ptr<marv::RgbdSequence> frames = scan ? scan->sequence() : ntk::Ptr<marv::RgbdSequence>();
    const int given = frames ? frames->size() : 0;
    // The longest gap decides, not the total. For tracked, lost, lost, tracked, lost the result is
    // posed 2 and longestRun 2; scattered losses pass as long as no gap reaches kLostTrackFrames.
    // Without frames both stay 0.
    int posed = 0, run = 0, longestRun = 0;
    for (int i = 0; i < given; ++i) {
        const bool tracked = frames->infoAt(i).info.estimatedPose.hasCameraParams();
        posed += tracked ? 1 : 0;
        run = tracked ? 0 : run + 1;
        longestRun = std::max(longestRun, run);
    }
    note("frames reconstructed of recorded", QStringLiteral("%1 of %2").arg(posed).arg(given));
    if (longestRun < kLostTrackFrames)
        return QString();
    const QStringList failures = m_errors->errors.filter(QStringLiteral("tracking failed"));
    return QStringLiteral("the tracking was lost in the reconstruction: %1 of %2 frames were tracked, %3 in a row "
                          "were not%4")
        .arg(posed)
        .arg(given)
        .arg(longestRun)
        .arg(failures.isEmpty() ? QString() : QStringLiteral(" (") + failures.last() + QStringLiteral(")"));
}

// The first sensor speaks for the whole set; 0 when there is no grabber.
int WorkflowWalk::askedFrames() const
{
    const ntk::Ptr<marv::GrabberSet> grabbers = m_app->controller()->scanner()->grabberSet();
    const ntk::RGBDGrabber* first = grabbers ? grabbers->grabberAt(0) : nullptr;
    return first ? int(first->frameCount()) : 0;
}

// Gives the reason to stop, or an empty text to go on. It needs lock-step playback and the count
// taken just before recording, since only then do delivered frames tell how many were modelled. It
// also moves the marks of the last recorded frame.
QString WorkflowWalk::lostTrack()
{
    const int played = playedThrough();
    if (played < 0 || m_askedAtRecord < 0)
        return QString();
    // In lock-step the sensor delivers one frame per request, and is asked again once the frame
    // before has been modelled (and recorded when tracked); one in the subsampling is modelled.
    const int subsampling = std::max(1, m_app->settings()->parameterSet()->getParameter("subsampling", 1).toInt());
    // Rounds up, because the first frame delivered after the start is modelled. With
    // m_askedAtRecord 10 and a subsampling of 3, 11 delivered gives 1, 13 still gives 1, and 14
    // gives 2.
    auto modelledBy = [this, subsampling](qint64 delivered) {
        return int((delivered - m_askedAtRecord + subsampling - 1) / subsampling);
    };
    const int modelled = modelledBy(askedFrames());
    // Where the run of untracked frames starts is the frame the scan last recorded, as the
    // scanner reported it: on a busy machine this poll may come many frames after the previous
    // one, and the frames modelled in between are not all tracked ones.
    const marv::Controller::RecordedFrameMark mark = m_app->controller()->lastRecordedFrame();
    // The base moves only when the count of recorded frames changes; while it stands still,
    // `modelled` runs ahead of it and the difference is the untracked run. A mark older than the
    // recording cannot be used, so the base is then the present count. The mark is read after
    // askedFrames and may be ahead of it, which std::min evens out.
    if (m_modelledAtLastRecorded < 0 || mark.recordedFrames != m_framesAtLastRecorded) {
        m_framesAtLastRecorded = mark.recordedFrames;
        m_modelledAtLastRecorded = mark.recordedFrames > 0 && mark.sensorFrames >= m_askedAtRecord
                                       ? std::min(modelled, modelledBy(mark.sensorFrames))
                                       : modelled;
    }
    // The newest frame may still be on its way, unless the recording was played through.
    const int untracked = modelled - m_modelledAtLastRecorded - (played == 1 ? 0 : 1);
    // With 40 modelled and the base at 30, the run is 9 while the recording plays and 10 once it
    // has ended.
    if (untracked < kLostTrackFrames)
        return QString();
    const int frames = recordedFrames();
    const QStringList failures = m_errors->errors.filter(QStringLiteral("tracking failed"));
    return QStringLiteral("the tracking was lost: %1 frames in a row were not tracked after %2 recorded frames%3")
        .arg(untracked)
        .arg(frames)
        .arg(failures.isEmpty() ? QString() : QStringLiteral(" (") + failures.last() + QStringLiteral(")"));
}

// Each call adds kPollMs to the counters, so this must be asked once per poll; asking twice would
// halve the quiet time allowed.
bool WorkflowWalk::recordingEnded()
{
    const int frames = recordedFrames();
    m_recordingMs += kPollMs;
    // Clearing m_waitedMs in lock-step puts off the stage's timeout. It does not press the button
    // again: runStage adds kPollMs before the next poll, so the count is not 0 when it is tested
    // there.
    if (frames != m_lastFrames) {
        m_lastFrames = frames;
        m_quietMs = 0;
        // A lock-step recording that keeps gaining frames is not stuck, however slowly it goes.
        if (m_lockStep)
            m_waitedMs = 0;
    } else {
        m_quietMs += kPollMs;
    }
    // A recording played in lock-step ends with its last frame, whatever the load.
    const int played = playedThrough();
    // In lock-step the time limits below are not reached, so a slow machine cannot cut a recording
    // short.
    if (played >= 0)
        return played == 1;
    if (m_recordingMs >= kMaxRecordingMs)
        return true;
    // One frame short of the folder's count is near enough to the end for the short quiet time.
    // With 50 view folders, 49 recorded frames qualify; with fewer, the wait is
    // kPlayedFolderQuietMs. With no frame at all, quiet does not end the recording.
    if (m_playedFrames > 0 && frames >= m_playedFrames - 1)
        return m_quietMs >= kRecordingQuietMs; // and nothing more comes
    return frames > 0 && m_quietMs >= (m_playedFrames > 0 ? kPlayedFolderQuietMs : kRecordingQuietMs);
}

void WorkflowWalk::start()
{
    // The controller exists once the application has started up.
    marv::Controller* c = m_app->controller();
    m_errors = std::make_unique<ErrorOutlet>();
    m_relay = std::make_shared<Relay>();
    vortk::ConfirmationDialog::installRelay(m_relay);
    auto idle = [c] { return !c->isBusy(); };
    const QString ply = m_folder.absoluteFilePath("scan.ply");
    const QString obj = m_folder.absoluteFilePath("scan.obj");
    const QString elsewhere = m_folder.absoluteFilePath("elsewhere/model.ply");
    const QString saved = m_folder.absoluteFilePath("saved.mrvs");
    auto chooseFile = [this](const QString& path) { return [this, path] { return choose(path); }; };
    // Ready: the sensor was found, the scanner runs with an empty scan and a frame was shown (a
    // colour image, unless the sensor has none).
    auto ready = [c] {
        return c->sensor()->isAvailable() && c->isReadyToRecord() && c->scanUpdates() > 0
               && (!c->sensor()->hasColor()
                   || !ntk::hub::Hub::instance()->image(marv::Controller::kSensorImage).isNull());
    };
    // Detection started with the application and is not repeated: once it has ended without a
    // sensor (a recording that cannot be opened, say), nothing will ever be ready.
    // The reason the window gives (the source's error notice) goes with it; the notice may reach
    // the window a moment after the detection's end.
    auto noSensor = [this, c] {
        if (c->sensor()->isDetectionActive() || c->sensor()->isAvailable())
            return QString();
        const QStringList shown = m_app->feedback()->unreadErrors();
        m_noSensorMs += kPollMs;
        if (shown.isEmpty() && m_noSensorMs < kNoticeArrivalMs)
            return QString();
        return shown.isEmpty() ? QStringLiteral("no sensor was found")
                               : QStringLiteral("no sensor was found: ") + shown.join(QStringLiteral(" | "));
    };
    // A row holds the stage's name, the button to press ("" for none), the least wait in
    // milliseconds, and then up to four functions: `done` (may the stage end), `check` (run once
    // after it), `hopeless` (a reason to give up while waiting) and `answer` (run right after the
    // press). The last three return an empty text when all is well. The order matters, since later
    // stages use files and values left by earlier ones.
    m_stages = {
        {"1-preparing", "next", kStepChangeMs, nullptr},
        {"1-preparing", "", 0, ready,
         [this] {
             // The next stage presses Record, so this is the count from which lostTrack measures.
             m_askedAtRecord = askedFrames();
             return QString();
         },
         noSensor},
        {"2-recording", "recordButton", 0, [this] { return recordedFrames() >= kFirstShotFrames || recordingEnded(); },
         [this] {
             // The check runs after the stage's screenshot, so grabbing that picture is not part
             // of the measured frames.
             m_firstShotFrames = recordedFrames();
             startMeasuringFrames();
             return lostTrack();
         },
         [this] { return lostTrack(); }},
        {"2-recording-later", "", 0, [this] { return recordingEnded(); },
         [this] {
             // Comes before lostTrack, so the timings are in the summary even if the walk stops
             // here.
             stopMeasuringFrames();
             return lostTrack();
         },
         [this] { return lostTrack(); }},
        // Stopped: the finished model is shown once the scan holds it (after the task that asked
        // for it has ended).
        {"3-stopped", "recordButton", 500, [this, c, idle] { return idle() && (c->meshFaces() > 0 || recordedFrames() == 0); },
         [this] {
             // `done` also accepts a recording without frames, so that it is reported here by its
             // cause instead of as a timeout.
             const int frames = recordedFrames();
             note("recorded frames", QString::number(frames));
             note("dropped frames", droppedFramesNotice());
             note("notice at stop", m_app->feedback()->notice());
             note("ready to record", m_app->controller()->isReadyToRecord() ? QStringLiteral("yes") : QStringLiteral("no"));
             return frames > 0 ? QString() : QStringLiteral("no frame of the sensor reached the scan");
         }},
        {"4-reviewing", "next", kStepChangeMs, nullptr},
        {"5-reconstructed", "next", kStepChangeMs, nullptr},
        {"5-reconstructed", "reconstructButton", 500, idle,
         [this, c] {
             note("frames reconstructed", QString::number(posedFrames(c)));
             return reconstructionLostTrack(c);
         }},
        {"6-processing", "next", kStepChangeMs, nullptr},
        {"6-processed", "cleanButton", 500, idle},
        {"7-editing", "next", kStepChangeMs, nullptr},
        {"7-coloured", "colorizeButton", 500, idle,
         [this] {
             note("notice after colorize", m_app->feedback()->notice());
             return QString();
         }},
        {"8-sharing", "next", kStepChangeMs, nullptr},
        {"8-exported-ply", "exportPlyButton", 500, [idle, ply] { return idle() && QFileInfo::exists(ply); }, nullptr,
         nullptr, chooseFile(ply)},
        {"8-exported", "exportObjButton", 500, [idle, obj] { return idle() && QFileInfo::exists(obj); },
         [this] { return refuseACommandWhileATaskRuns(); }, nullptr, chooseFile(obj)},
        {"9-refused", "", 0, idle},
        // The same name again: the walk reads the refusal notice, answers no, and the file stays.
        {"9-kept", "exportPlyButton", 500, idle,
         [this, ply] {
             QFile file(ply);
             const bool same = file.open(QIODevice::ReadOnly) && file.readAll() == m_keptBytes;
             note("asked", m_relay->asked().filter(QStringLiteral("Replace it?")).join(" | "));
             note("kept file unchanged", same ? QStringLiteral("yes") : QStringLiteral("no"));
             note("notice after refusal", m_app->feedback()->notice());
             return QString();
         },
         nullptr,
         [this, ply] {
             // The old notice is dismissed first, so that the one noted afterwards is the
             // refusal's. The bytes and time are read while the first export is untouched, and the
             // "no" is queued before choose(), which leads to the question.
             press(QStringLiteral("dismissNoticeButton"));
             QFile file(ply);
             if (!file.open(QIODevice::ReadOnly))
                 return QStringLiteral("the first export cannot be read");
             m_keptBytes = file.readAll();
             m_keptModified = QFileInfo(ply).lastModified();
             m_relay->answerNext(false);
             return choose(ply);
         }},
        // Confirmed, the export replaces it.
        {"9-replaced", "exportPlyButton", 500,
         [this, idle, ply] { return idle() && QFileInfo(ply).lastModified() != m_keptModified; }, nullptr, nullptr,
         [this, ply] {
             // The stage ends on a changed modification time, because the new export may hold the
             // same bytes as the old one.
             m_relay->answerNext(true);
             return choose(ply);
         }},
        {"9-elsewhere", "exportPlyButton", 500, [idle, elsewhere] { return idle() && QFileInfo::exists(elsewhere); },
         nullptr, nullptr, chooseFile(elsewhere)},
        {"9-saved", "saveScanButton", 500,
         [idle, saved] { return idle() && QFileInfo::exists(saved + "/properties.ini"); },
         [this, c] {
             // Must be read before the command is sent, since the next stage knows the new scan by
             // its different path.
             m_scanBeforeReset = scanPathOf(c);
             ntk::hub::sendCommand(QStringLiteral("reset"));
             return QString();
         },
         nullptr, chooseFile(saved)},
        {"10-new-scan", "", 0,
         [this, c, idle] {
             // Being idle is not enough, as that may hold before the reset has begun; the new
             // path, the step and the empty scan together show that it is over.
             const QString now = scanPathOf(c);
             return idle() && !now.isEmpty() && now != m_scanBeforeReset && c->currentStep() == 1
                    && recordedFrames() == 0;
         },
         [this, c] {
             note("scan before reset", m_scanBeforeReset);
             note("scan after reset", scanPathOf(c));
             note("notice after reset", m_app->feedback()->notice());
             return QString();
         }},
        // The workflow bar's colours settle after the return to Recording.
        {"10-new-scan", "", kStepChangeMs, nullptr},
        // The saved scan opens through the Loading step and goes on to Reviewing.
        {"11-loading", "openScanButton", kStepChangeMs, nullptr},
        {"11-loaded", "", 0,
         [c, idle] { return idle() && c->currentStep() == marv::Controller::kReviewingStep && c->meshFaces() > 0; },
         [this, c] {
             note("opened scan", scanPathOf(c));
             const ntk::Ptr<marv::Scan> scan = c->scanner()->scan();
             const ntk::Ptr<marv::RgbdSequence> frames = scan ? scan->sequence() : ntk::Ptr<marv::RgbdSequence>();
             note("frames after opening", QString::number(frames ? frames->size() : 0));
             return QString();
         },
         nullptr, chooseFile(saved)},
        {"11-loaded", "", kStepChangeMs, nullptr},
        {"12-reconstructed-again", "next", kStepChangeMs, nullptr},
        {"12-reconstructed-again", "reconstructButton", 500, idle,
         [this, c] {
             const ntk::Ptr<marv::Scan> scan = c->scanner()->scan();
             const ntk::Ptr<marv::Mesh> mesh = scan ? scan->reconstructedMesh() : ntk::Ptr<marv::Mesh>();
             note("faces reconstructed after opening", QString::number(mesh ? mesh->mesh().faces.size() : 0));
             return reconstructionLostTrack(c);
         }},
    };
    // The number of view folders tells recordingEnded how many frames to expect. When none match,
    // the count is 0 and it goes by quiet time and the overall limit.
    const QString played = m_app->settings()->parameterSet()->getParameter("directory", QString()).toString();
    if (!played.isEmpty())
        m_playedFrames = QDir(played).entryList({"view*"}, QDir::Dirs | QDir::NoDotAndDotDot).size();
    m_lockStep = m_app->settings()->parameterSet()->getParameter("synchronous", false).toBool();
    // What start-up said is among what the walk was told.
    for (const QString& error : m_app->feedback()->unreadErrors())
        m_errors->notices << QStringLiteral("error: ") + error;
    // A folder the walk cannot write would fail every screenshot and export, and only time out
    // at the first export minutes later.
    if (!QDir().mkpath(m_folder.absolutePath()) || !QDir().mkpath(QFileInfo(elsewhere).absolutePath())) {
        std::fprintf(stderr, "maravel: the workflow walk cannot create its folder %s\n",
                     qPrintable(m_folder.absolutePath()));
        ntk_log_error("The workflow walk cannot create its folder %s.", qPrintable(m_folder.absolutePath()));
        QCoreApplication::exit(1);
        return;
    }
    c->setExportFolder(m_folder.absolutePath());
    ntk_log_info("Walking the workflow into %s.", qPrintable(m_folder.absolutePath()));
    m_walkClock.start();
    // The first stage runs from the event loop, after start() has returned.
    m_poll.start(0);
}

void WorkflowWalk::startMeasuringFrames()
{
    QQuickWindow* window = m_app->view();
    m_frameClock.start();
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        // Reset under the lock because the handlers below use these fields on the render thread.
        // -1 means "none yet": no frame begun, no earlier swap. Call this once per walk, as a
        // second call would connect the handlers again.
        m_measuring = true;
        m_frameStartNs = m_lastSwapNs = -1;
        m_drawMs.clear();
        m_intervalMs.clear();
    }
    // Both on the render thread (directly): from the scene's synchronisation to the swap.
    connect(window, &QQuickWindow::beforeSynchronizing, this, [this] {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_frameStartNs = m_frameClock.nsecsElapsed();
    }, Qt::DirectConnection);
    connect(window, &QQuickWindow::frameSwapped, this, [this] {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        const qint64 now = m_frameClock.nsecsElapsed();
        // Skips a frame begun before the measuring and, since the handlers stay connected, those
        // after it. The first counted frame has a draw time but no interval, so n frames give n -
        // 1 intervals.
        if (!m_measuring || m_frameStartNs < 0)
            return;
        m_drawMs.push_back((now - m_frameStartNs) / 1e6);
        if (m_lastSwapNs >= 0)
            m_intervalMs.push_back((now - m_lastSwapNs) / 1e6);
        m_lastSwapNs = now;
    }, Qt::DirectConnection);
}

void WorkflowWalk::stopMeasuringFrames()
{
    // The samples are swapped out under the lock and evaluated after it, so sorting does not hold
    // up the render thread.
    std::vector<double> draw, interval;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_measuring = false;
        draw.swap(m_drawMs);
        interval.swap(m_intervalMs);
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0.0 : sum / double(v.size());
    };
    auto p95 = [](std::vector<double> v) {
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        // 50 samples give index 47, the 48th smallest; 10 give index 9, the largest. std::min
        // keeps the index inside the list. The vector is taken by value because sorting reorders
        // it.
        return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
    };
    note("live view frames", QString::number(draw.size()));
    note("live view draw ms mean", QString::number(mean(draw), 'f', 2));
    note("live view draw ms p95", QString::number(p95(draw), 'f', 2));
    note("live view interval ms mean", QString::number(mean(interval), 'f', 2));
    note("live view interval ms p95", QString::number(p95(interval), 'f', 2));
}

QString WorkflowWalk::refuseACommandWhileATaskRuns()
{
    // A command given while a task waits or runs is refused; the pages disable their buttons
    // meanwhile, so the command goes to the controller as QML would call it.
    marv::Controller* c = m_app->controller();
    // The save is the running task. cleanMesh follows with no event processing in between, while
    // the controller still has the save in hand; the "9-refused" stage then waits for it to end.
    if (!c->saveAllChanges())
        return QStringLiteral("cannot save the scan");
    const int before = m_errors->errors.size();
    m_errors->expectedRefusal = true;
    const bool refused = !c->cleanMesh();
    QCoreApplication::processEvents(); // the hub delivers its values on this thread
    m_errors->expectedRefusal = false;
    // Other errors (a tracking failure of the running reconstruction) may arrive beside it.
    const QStringList arrived = m_errors->errors.mid(before);
    // If the expected text is missing, the others are joined instead, so the summary shows what
    // came in its place.
    const QString error = arrived.contains(QLatin1String(marv::Controller::kAlreadyRunning))
                              ? QString::fromLatin1(marv::Controller::kAlreadyRunning)
                              : arrived.join(QStringLiteral("; "));
    note("refused command", refused ? error : QStringLiteral("accepted"));
    if (!refused || error != QLatin1String(marv::Controller::kAlreadyRunning))
        return QStringLiteral("a command given while a task runs was not refused");
    return QString();
}

void WorkflowWalk::runStage()
{
    if (m_next >= m_stages.size()) {
        note("workflow seconds", QString::number(m_walkClock.elapsed() / 1000.0, 'f', 1));
        noteTold();
        note("outcome", QStringLiteral("complete"));
        ntk_log_info("The workflow walk is complete.");
        QCoreApplication::quit();
        return;
    }
    Stage& stage = m_stages[m_next];
    // Zero marks the first poll of a stage, so the button is pressed and the answer given once;
    // later polls start from kPollMs or more.
    if (m_waitedMs == 0 && !stage.button.isEmpty()) {
        if (!press(stage.button))
            return fail(QStringLiteral("no button %1").arg(stage.button));
    }
    // Follows the press, because the button is what brings up the file selector that choose()
    // looks for.
    if (m_waitedMs == 0 && stage.answer) {
        const QString problem = stage.answer();
        if (!problem.isEmpty())
            return fail(problem);
    }
    shootWhileRunning(stage);
    // The least wait comes first for a reason: `idle` can be true before the pressed command has
    // started its task, and without the wait the stage would end at once.
    if (m_waitedMs < stage.settleMs || (stage.done && !stage.done())) {
        // Ends a wait that cannot succeed, such as one for a sensor when detection has finished
        // without any, long before the timeout would.
        if (stage.hopeless) {
            const QString why = stage.hopeless();
            if (!why.isEmpty())
                return fail(why);
        }
        m_waitedMs += kPollMs;
        if (m_waitedMs > kStepTimeoutMs)
            return fail(QStringLiteral("%1 did not finish").arg(stage.name));
        m_poll.start(kPollMs);
        return;
    }
    // Rows in sequence with the same name share one picture, taken by the last. The first
    // "5-reconstructed" row only opens the page; the second reconstructs and is the one shown.
    if (m_next + 1 >= m_stages.size() || m_stages[m_next + 1].name != stage.name)
        screenshot(stage.name);
    // After the screenshot, so the stage's picture exists even when the check stops the walk.
    if (stage.check) {
        const QString problem = stage.check();
        if (!problem.isEmpty())
            return fail(problem);
    }
    ++m_next;
    m_waitedMs = 0;
    m_poll.start(0);
}

bool WorkflowWalk::press(const QString& objectName)
{
    QQuickItem* root = m_app->view() ? m_app->view()->rootObject() : nullptr;
    if (!root)
        return false;
    // "next" is no item's name here but stands for the root's QML function nextStep, called
    // directly.
    if (objectName == QLatin1String("next"))
        return QMetaObject::invokeMethod(root, "nextStep");
    // Several items may carry the same object name on different pages, so the first visible one is
    // clicked; with none visible the press fails and the walk stops.
    for (QQuickItem* button : root->findChildren<QQuickItem*>(objectName)) {
        if (!button->isVisible())
            continue;
        ntk_log_info("Pressing %s.", qPrintable(objectName));
        return QMetaObject::invokeMethod(button, "click");
    }
    return false;
}

// Returns an empty text on success and the reason otherwise, the form a stage's `answer` needs.
QString WorkflowWalk::choose(const QString& path)
{
    QQuickItem* root = m_app->view() ? m_app->view()->rootObject() : nullptr;
    if (!root)
        return QStringLiteral("no window");
    for (auto* selector : root->findChildren<pad::FileSelectorItem*>()) {
        if (!selector->isVisible())
            continue;
        ntk_log_info("Choosing %s.", qPrintable(path));
        selector->choose(path);
        return QString();
    }
    return QStringLiteral("no file selector to choose %1 in").arg(path);
}

void WorkflowWalk::shootWhileRunning(const Stage& stage)
{
    const marv::UserFeedback* feedback = m_app->feedback();
    // Takes one picture per stage name, and only while a task shows a status and a progress
    // strictly between 0 and 100, so the status bar has something to show. A task too short to be
    // met by a poll gets none.
    if (stage.button.isEmpty() || m_runningShot == stage.name || !m_app->controller()->isBusy()
        || feedback->status().isEmpty() || feedback->progress() <= 0 || feedback->progress() >= 100)
        return;
    m_runningShot = stage.name;
    note(stage.name + " running", feedback->status() + " " + QString::number(feedback->progress(), 'f', 1));
    screenshot(stage.name + "-running");
}

void WorkflowWalk::screenshot(const QString& name)
{
    const QString path = m_folder.absoluteFilePath(name + ".png");
    const QImage shot = m_app->view()->grabWindow();
    // A failed picture is logged and the walk goes on; the item list is written only beside a
    // saved one.
    if (shot.isNull() || !shot.save(path)) {
        ntk_log_error("Cannot save the screenshot %s.", qPrintable(path));
        return;
    }
    writeItems(m_folder.absoluteFilePath(name + ".items"));
    std::printf("maravel: %s\n", qPrintable(path));
    std::fflush(stdout);
}

void WorkflowWalk::writeItems(const QString& path)
{
    QQuickItem* root = m_app->view()->rootObject();
    QFile file(path);
    if (!root || !file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    // Window pixels: the grabbed image has the window's device pixels.
    const qreal ratio = m_app->view()->devicePixelRatio();
    auto place = [&out, ratio](const QString& label, const QQuickItem* item) {
        // Scales scene units to image pixels: an item at (10, 20) of size 100 by 30 with a ratio
        // of 2 is written as "label 20 40 200 60".
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        out << label << ' ' << qRound(r.x() * ratio) << ' ' << qRound(r.y() * ratio) << ' '
            << qRound(r.width() * ratio) << ' ' << qRound(r.height() * ratio) << '\n';
    };
    // Delegates and pages are found through the visual tree; pages outside the window (the other
    // steps of the page list) are left out.
    const QRectF window(0, 0, root->width(), root->height());
    std::vector<QQuickItem*> steps;
    std::vector<std::pair<QString, QQuickItem*>> placed;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        const QString name = item->objectName();
        // Steps are taken whether visible or not, so their numbering has no gaps; the placed items
        // must be visible, have a size and lie wholly inside the window.
        if (name == QLatin1String("step")) {
            steps.push_back(item);
        } else if (item->isVisible() && item->width() > 0 && item->height() > 0) {
            for (const char* wanted : kPlacedItems)
                if (name == QLatin1String(wanted)
                    && window.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))))
                    placed.emplace_back(name, item);
        }
        for (QQuickItem* child : item->childItems())
            visit(child);
    };
    visit(root);
    // Steps in the bar's order, left to right.
    std::sort(steps.begin(), steps.end(),
              [](QQuickItem* a, QQuickItem* b) { return a->mapToScene(QPointF()).x() < b->mapToScene(QPointF()).x(); });
    for (size_t i = 0; i < steps.size(); ++i) {
        place(QStringLiteral("step%1").arg(i), steps[i]);
        // The current step is listed twice, under its number and as "current-step", so a reader
        // can find it without knowing its index.
        if (steps[i]->property("current").toBool())
            place(QStringLiteral("current-step"), steps[i]);
    }
    for (const auto& entry : placed)
        place(entry.first, entry.second);
}

void WorkflowWalk::note(const QString& key, const QString& value)
{
    // The whole file is written anew for each note, so walk.txt holds everything found so far even
    // if the process ends early. A failed write is logged and does not stop the walk.
    m_notes << key + ": " + value;
    const QString path = m_folder.absoluteFilePath("walk.txt");
    QFile file(path);
    const QByteArray text = (m_notes.join('\n') + '\n').toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) || file.write(text) != text.size()
        || !file.flush()) {
        ntk_log_error("Cannot write the walk's summary %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return;
    }
}

void WorkflowWalk::noteTold()
{
    note("told", (m_relay->told + m_errors->notices).join(" | "));
}

// Does not interrupt its caller: runStage must return right after it, which leaves the timer
// unarmed. The summary is written before the last screenshot, so the reason is on disk whatever
// becomes of the picture.
void WorkflowWalk::fail(const QString& why)
{
    m_failed = true;
    std::fprintf(stderr, "maravel: the workflow walk stopped: %s\n", qPrintable(why));
    // Logged to the console, the line above is the log's.
    if (!ntk::logFilePath().empty())
        ntk_log_error("The workflow walk stopped: %s", qPrintable(why));
    noteTold();
    note("outcome", QStringLiteral("stopped: ") + why);
    screenshot(QStringLiteral("failed"));
    QCoreApplication::exit(1);
}

} // namespace maravel
