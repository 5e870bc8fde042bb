#pragma once

// marv::Task: one unit of background work on the current scan or scanner, configured by named
// parameters and run by the task manager on its thread.

#include <ntk/thread/ptr.h>
#include <ntk/utils/parameter_set.h>

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

namespace marv {

class Task;
// Tasks always travel as this shared pointer; the queued signal type is registered as "TaskPtr".
using TaskPtr = ntk::Ptr<Task>;

// Registers TaskPtr for queued signals under the name "TaskPtr"; call once before connecting
// taskFinished across threads (idempotent).
void registerTaskMetaType();

class Task : public QObject, public ntk::ParameterSet
{
    Q_OBJECT

public:
    enum Type {
        ReconstructionType = 1,
        RefineType = 2,
        ColorizeType = 3,
        ScanIOType = 4,
        ScannerType = 5,
    };

    Task();
    ~Task() override;

    virtual int type() const = 0;
    // Nothing in every task.
    virtual void prepare(const TaskPtr& self);
    // Does the work in the caller's (the task manager's) thread and ends with finish(self).
    virtual void run(const TaskPtr& self) = 0;

    // Emits taskFinished once; later calls do nothing.
    void finish(const TaskPtr& self);
    bool isFinished() const { return m_finished.load(); }

    QString name() const;
    void setName(const QString& name);
    void setChain(int chain) { m_chain.store(chain); }
    // Published with the status line while the task runs (0.1 at construction).
    float progress() const { return m_progress.load(); }
    void setProgress(float progress) { m_progress.store(progress); }

public slots:
    // Asks a running task to stop early; most tasks cannot and ignore it.
    virtual void onStopRequest();

signals:
    void taskFinished(marv::TaskPtr task);

private:
    mutable std::mutex m_nameMutex;
    QString m_name = QStringLiteral("unknown");
    std::atomic<int> m_chain{1};
    std::atomic<float> m_progress{0.1f};
    std::atomic<bool> m_finished{false};
};

} // namespace marv

Q_DECLARE_METATYPE(marv::TaskPtr)
