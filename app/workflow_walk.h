#pragma once

// maravel::WorkflowWalk: takes the open window through the whole workflow as a user would, by
// pressing the pages' buttons (found by object name): waits in Preparing until the sensor is
// ready and shows a frame, records until the played recording has ended, stops, reconstructs,
// cleans, colours, exports PLY and OBJ; then gives a command while a task runs (which must be
// refused) and sends the hub command "reset" (which saves the scan and starts a new one). After
// each step the window is saved as a numbered PNG in the output folder, with a text file beside it
// ("<name>.items": "<item> <x> <y> <width> <height>" in window pixels) that places the workflow's
// steps ("step<index>" and "current-step"), the sensor image and the visible 3D view. What the
// walk saw is written to "walk.txt" (one "key: value" per line); the program quits at the end.
// Used by the demo ("--walk-workflow FOLDER") under Xvfb. GUI thread.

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
    // Recording stops after this long even when frames keep coming.
    static constexpr int kMaxRecordingMs = 120000;
    // Waited after moving to another step: the workflow bar's colours animate for 400 ms.
    static constexpr int kStepChangeMs = 700;
    // A step that waits longer than this ends the walk with a failure.
    static constexpr int kStepTimeoutMs = 300000;

    WorkflowWalk(marv::Application* application, const QString& folder);
    ~WorkflowWalk() override;

    // Starts once the window shows its first step.
    void start();
    bool failed() const { return m_failed; }

private:
    class ErrorOutlet;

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
    };

    void runStage();
    bool press(const QString& objectName);
    void screenshot(const QString& name);
    void writeItems(const QString& path);
    void note(const QString& key, const QString& value);
    void fail(const QString& why);
    int recordedFrames() const;
    // True once the recording has gained no frame for kRecordingQuietMs (or ran too long).
    bool recordingEnded();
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
    bool m_failed = false;
    QTimer m_poll;
    QStringList m_notes;
    std::unique_ptr<ErrorOutlet> m_errors;
    // Recording progress.
    int m_lastFrames = -1;
    int m_quietMs = 0;
    int m_recordingMs = 0;
    int m_firstShotFrames = 0;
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
