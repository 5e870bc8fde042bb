#pragma once

// marv::Controller: the session controller that QML reads. For now it holds the multi-scanner and
// the settings, follows the workflow's current step and stops the scanner at shut-down.

#include <ntk/thread/ptr.h>

#include <QObject>
#include <QString>

namespace marv {

class ApplicationSettings;
class MultiScanner;

class Controller : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int currentStep READ currentStep NOTIFY currentStepChanged)
    Q_PROPERTY(QString currentStepName READ currentStepName NOTIFY currentStepChanged)

public:
    Controller(const ntk::Ptr<MultiScanner>& scanner, ApplicationSettings* settings, QObject* parent = nullptr);
    ~Controller() override;

    const ntk::Ptr<MultiScanner>& scanner() const { return m_scanner; }
    ApplicationSettings* settings() const { return m_settings; }

    // The workflow step shown, -1 before the first (1 is the recording step).
    int currentStep() const { return m_currentStep; }
    QString currentStepName() const { return m_currentStepName; }

public slots:
    void setCurrentStep(int step, const QString& name);
    // Stops the scanner's thread and waits for it. Safe to call more than once.
    void stop();

signals:
    void currentStepChanged(int step, QString name);

private:
    ntk::Ptr<MultiScanner> m_scanner;
    ApplicationSettings* m_settings;
    int m_currentStep = -1;
    QString m_currentStepName;
};

} // namespace marv
