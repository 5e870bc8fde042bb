#pragma once

// The outlet that the user interface (QML) observes: deliveries become Qt signals, and invokable
// methods publish status, progress, errors, messages and the log.

#include <ntk/hub/hub_meta_types.h>
#include <ntk/hub/outlet.h>

#include <QObject>

namespace ntk {
namespace hub {

class QOutlet : public QObject, public Outlet
{
    Q_OBJECT

public:
    explicit QOutlet(QObject* parent = nullptr);
    ~QOutlet() override;

    // Posts a command to the outlets. (Not named runCommand: that is the operation through which
    // the hub offers commands to this outlet, which handles none.)
    Q_INVOKABLE void sendCommand(const QString& command);
    Q_INVOKABLE void setStatus(const QString& status);
    Q_INVOKABLE void resetStatus();
    Q_INVOKABLE void setError(const QString& error, bool forceDisplayOnDesktop = false);
    Q_INVOKABLE void setMessage(const QString& message, bool forceDisplayOnDesktop = false);
    Q_INVOKABLE void setProgress(double progress);
    Q_INVOKABLE void resetProgress();
    Q_INVOKABLE void report(const QString& status, double progress);
    Q_INVOKABLE void finish();
    Q_INVOKABLE void setLog(const QStringList& lines);
    Q_INVOKABLE void appendLog(const QString& line);
    Q_INVOKABLE void resetLog();

    void onRealChanged(const QString& name, double value) override { emit realChanged(name, value); }
    void onStringChanged(const QString& name, const QString& value) override { emit stringChanged(name, value); }
    void onStringsChanged(const QString& name, const QStringList& value) override
    {
        emit stringsChanged(name, value);
    }
    void onImageChanged(const QString& name, const QImage& value) override { emit imageChanged(name, value); }
    void onMeshChanged(const QString& name, const MeshConstPtr& value) override { emit meshChanged(name, value); }

signals:
    void realChanged(const QString& name, double value);
    void stringChanged(const QString& name, const QString& value);
    void stringsChanged(const QString& name, const QStringList& value);
    void imageChanged(const QString& name, const QImage& value);
    void meshChanged(const QString& name, const ntk::hub::MeshConstPtr& value);
};

} // namespace hub
} // namespace ntk
