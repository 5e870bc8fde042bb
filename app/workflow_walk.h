#pragma once

// maravel::WorkflowWalk: takes the open window through the whole workflow as a user would, by
// pressing the pages' buttons (found by object name): waits in Preparing until the sensor is
// ready and shows a frame, records until the played recording has ended (a recording played in
// lock-step, "--sync", until its last frame was modelled; there a run of frames the tracking
// cannot follow ends the walk with that failure), stops, reconstructs (a run of frames the
// reconstruction cannot pose ends the walk with that failure, the frames posed of those given),
// cleans, colours, exports PLY and OBJ (choosing their files in the page's file selector); then
// gives a command while a task runs (which must be refused), exports again to an existing file
// (refused, then confirmed), to another folder, and saves the scan to a folder of its choice;
// sends the hub command "reset" (which saves the scan and starts a new one); opens the saved scan
// through the Loading step and reconstructs it again. It answers the questions the program asks
// through the confirmation relay itself: no to the first replacement, yes to everything else.
// While a task runs, the window is saved once with "-running" after the stage's name. After each
// step the window is saved as a numbered PNG in the output folder, with a text file beside it
// ("<name>.items": "<item> <x> <y> <width> <height>" in window pixels) that places the workflow's
// steps ("step<index>" and "current-step"), the sensor image, the visible 3D view, the status bar
// and the notices panel. What the
// walk saw is written to "walk.txt" (one "key: value" per line, ending with "outcome": "complete"
// or "stopped: <why>"); a walk that stops also logs its reason. The program quits at the end.
// Used by the demo ("--walk-workflow FOLDER") under Xvfb. GUI thread.

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace marv {
class Application;
class Controller;
}

namespace maravel {

class WorkflowWalk : public QObject
{
    Q_OBJECT

public:
    // Recorded frames before the first recording shot.
    static constexpr int kFirstShotFrames = 3;
    // The recording has ended when the scan gained no frame for this long.
    static constexpr int kRecordingQuietMs = 2500;
    // A played frame folder has ended early only after this long without a frame: until then a
    // quiet spell is a loaded machine, not the end (frames the tracking lost never arrive).
    static constexpr int kPlayedFolderQuietMs = 30000;
    // Recording stops after this long even when frames keep coming (a live sensor; a recording
    // played in lock-step is recorded to its end, however long a loaded machine takes).
    static constexpr int kMaxRecordingMs = 120000;
    // In lock-step, this many frames in a row modelled without one recorded, or after a
    // reconstruction this many recorded frames in a row it could not pose: the tracking is lost.
    static constexpr int kLostTrackFrames = 8;
    // Waited after moving to another step: the workflow bar's colours animate for 400 ms.
    static constexpr int kStepChangeMs = 700;
    // A step that waits longer than this ends the walk with a failure.
    static constexpr int kStepTimeoutMs = 300000;
    // Once the detection has ended without a sensor, the source's error notice is waited for
    // this long (it says why) before the walk stops without it.
    static constexpr int kNoticeArrivalMs = 3000;

    WorkflowWalk(marv::Application* application, const QString& folder);
    ~WorkflowWalk() override;

    // Starts once the window shows its first step.
    void start();

private:
    class ErrorOutlet;
    class Relay;

    struct Stage
    {
        QString name;                // of the screenshot
        QString button;              // pressed first ("" none; "next" moves to the next step)
        int settleMs;                // waited after pressing
        std::function<bool()> done;  // then waited for (null: nothing)
        // Run once done: a non-empty answer ends the walk with that failure.
        std::function<QString()> check = nullptr;
        // Run while waiting: a non-empty answer (the wait cannot end well) ends the walk with that
        // failure at once.
        std::function<QString()> hopeless = nullptr;
        // Run once when the stage starts, after the press: answers the dialog the press opened
        // (a non-empty answer ends the walk with that failure).
        std::function<QString()> answer = nullptr;
    };

    void runStage();
    bool press(const QString& objectName);
    // Chooses `path` in the visible file selector, as the user would.
    QString choose(const QString& path);
    // Saves the window once while the stage's task runs and the status bar shows it.
    void shootWhileRunning(const Stage& stage);
    void screenshot(const QString& name);
    void writeItems(const QString& path);
    void note(const QString& key, const QString& value);
    // Notes what the walk was told: the message boxes, then the notices (errors and messages).
    void noteTold();
    void fail(const QString& why);
    int recordedFrames() const;
    // True once the recording has gained no frame for kRecordingQuietMs (or ran too long); for a
    // played frame folder, once every frame but the one shown in Preparing is recorded, or after
    // kPlayedFolderQuietMs without a frame.
    bool recordingEnded();
    // For a recording played in lock-step (a frame folder or a recording file): 1 once every
    // grabber met its end (its last frame was answered), 0 before; -1 for other sensors.
    int playedThrough() const;
    // Frames the (first) sensor delivered so far.
    int askedFrames() const;
    // What the recording files played told of the frames they dropped at the end of their last
    // pass ("none" when they dropped none, or for other sensors).
    QString droppedFramesNotice() const;
    // Frames of the current scan with a pose (after a reconstruction: those it took in).
    static int posedFrames(marv::Controller* c);
    // After a reconstruction: why the tracking is taken for lost (a run of kLostTrackFrames
    // recorded frames in a row that it could not pose), or "". Notes the frames it posed of
    // those recorded.
    QString reconstructionLostTrack(marv::Controller* c);
    // While a recording played in lock-step is recorded: why the tracking is taken for lost (a
    // run of kLostTrackFrames modelled frames without a recorded one), or "".
    QString lostTrack();
    QString refuseACommandWhileATaskRuns();
    // Times every frame the window draws between the two calls (render thread), and notes the
    // mean and 95th percentile of the drawing time and of the interval between frames.
    void startMeasuringFrames();
    void stopMeasuringFrames();

    marv::Application* m_app;
    QDir m_folder;
    std::vector<Stage> m_stages;
    size_t m_next = 0;
    int m_waitedMs = 0;
    int m_noSensorMs = 0; // waited for the reason since the detection ended without a sensor
    bool m_failed = false;
    QTimer m_poll;
    QStringList m_notes;
    std::unique_ptr<ErrorOutlet> m_errors;
    std::shared_ptr<Relay> m_relay;
    QString m_runningShot; // the stage last saved while running
    qint64 m_keptSize = -1;
    QByteArray m_keptBytes;
    QDateTime m_keptModified;
    // Recording progress.
    int m_lastFrames = -1;
    int m_quietMs = 0;
    int m_playedFrames = 0; // frames of the played folder, 0 for another sensor
    int m_recordingMs = 0;
    int m_firstShotFrames = 0;
    bool m_lockStep = false;
    int m_askedAtRecord = -1;         // frames the sensor had delivered when Record was pressed
    int m_framesAtLastRecorded = -1;  // recorded frames when last counted
    int m_modelledAtLastRecorded = -1; // frames modelled since Record by then
    QString m_scanBeforeReset;
    QElapsedTimer m_walkClock;
    // Frame timing (written on the render thread).
    std::mutex m_frameMutex;
    bool m_measuring = false;
    QElapsedTimer m_frameClock;
    qint64 m_frameStartNs = -1;
    qint64 m_lastSwapNs = -1;
    std::vector<double> m_drawMs;
    std::vector<double> m_intervalMs;
};

} // namespace maravel
