#pragma once

// maravel::WorkflowWalk: takes the open window through the whole workflow as a user would, by
// pressing the pages' buttons (found by object name): record for a while, stop, reconstruct,
// clean, colour, export PLY and OBJ. After each step the window is saved as a numbered PNG in the
// output folder; the program quits at the end. Used by the demo ("--walk-workflow FOLDER") under
// Xvfb. GUI thread.

#include <QDir>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

namespace marv {
class Application;
}

namespace maravel {

class WorkflowWalk : public QObject
{
    Q_OBJECT

public:
    // How long the walk records before pressing Stop.
    static constexpr int kRecordingMs = 8000;
    // A step that waits longer than this ends the walk with a failure.
    static constexpr int kStepTimeoutMs = 300000;

    WorkflowWalk(marv::Application* application, const QString& folder);

    // Presses Record once the window is loaded, before the sensors are looked for.
    void recordFromTheStart();
    // Starts once the window shows its first step.
    void start();
    bool failed() const { return m_failed; }

private:
    struct Stage
    {
        QString name;                // of the screenshot
        QString button;              // pressed first ("" none; "next" moves to the next step)
        int settleMs;                // waited after pressing
        std::function<bool()> done;  // then waited for (null: nothing)
        std::function<void()> after = nullptr; // run right after pressing
    };

    void runStage();
    bool press(const QString& objectName);
    void screenshot(const QString& name);
    void fail(const QString& why);

    marv::Application* m_app;
    QDir m_folder;
    std::vector<Stage> m_stages;
    size_t m_next = 0;
    int m_waitedMs = 0;
    bool m_failed = false;
    QTimer m_poll;
};

} // namespace maravel
