#pragma once

// marv::UplinkController: the program's side of a mobile-device session. It follows the workflow
// (recording step, recording running) as a small state machine, keeps the device's screen in step
// with it (messages, buttons and a preview of the model being built), turns the user's uplink settings into grabber settings, locks
// the device's colour camera while recording and takes the device's button presses as commands.

#include "uplink_session_config.h"

#include <uplink/uplink_server.h>

#include <ntk/hub/outlet.h>

#include <QImage>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

namespace ntk {
class UplinkGrabber;
}

namespace marv {

// What the controller needs of the application's session controller and settings.
class UplinkWorkflow
{
public:
    virtual ~UplinkWorkflow() = default;
    // The workflow step shown; 1 is the recording step.
    virtual int currentStep() const = 0;
    virtual bool isRecording() const = 0;
    // The scanner is ready, not busy, and the scan holds no frame.
    virtual bool isReadyToRecord() const = 0;
    virtual void gotoRecordingStep() = 0;
    virtual void nextStep() = 0;
    virtual bool roadshow() const = 0;
    // The stored settings, as indices (-1 for an unknown text).
    virtual int uplinkSessionConfig() const = 0;
    virtual int uplinkColorGainMode() const = 0;
};

class UplinkController : public QObject, public ntk::UplinkSessionListener, public ntk::hub::ImageOutlet
{
    Q_OBJECT
    // What the user interface shows of a device session. `sessionConfig` and `colorGainMode` hold
    // the SessionConfig and ColorGainMode values; `status` and `available` never change.
    Q_PROPERTY(State state READ state WRITE setState NOTIFY currentStateChanged)
    Q_PROPERTY(QString status READ getStatus NOTIFY statusChanged)
    Q_PROPERTY(bool available READ isAvailable NOTIFY availabilityChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectivityChanged)
    Q_PROPERTY(int sessionConfig READ sessionConfig WRITE setSessionConfig NOTIFY sessionConfigChanged)
    Q_PROPERTY(int colorGainMode READ colorGainMode WRITE setColorGainMode NOTIFY colorGainModeChanged)

public:
    enum State { UnavailableState = 0, FailedState = 1, ReadyState = 2, RecordingState = 3, RecordedState = 4 };
    Q_ENUM(State)

    static constexpr int kRecordingStep = 1;
    // The hub image of the modeler's rendered view, forwarded to the device as its live preview.
    static constexpr const char* kPreviewImageName = "marvfu";

    explicit UplinkController(UplinkWorkflow* workflow, QObject* parent = nullptr);
    ~UplinkController() override;

    // The grabber registers itself; its server tells this controller of sessions and commands.
    void setGrabber(ntk::UplinkGrabber* grabber);
    // A grabber being destroyed leaves; the controller then has none until another registers.
    void forgetGrabber(ntk::UplinkGrabber* grabber);

    State state() const;
    // Stores the state without telling the device (refreshState tells it).
    void setState(State state);
    Q_INVOKABLE QString getStatus() const { return QStringLiteral("No Uplink"); }
    Q_INVOKABLE bool isAvailable() const { return true; }
    int sessionConfig() const;
    void setSessionConfig(int config);
    int colorGainMode() const;
    void setColorGainMode(int mode);
    Q_INVOKABLE bool isConnected() const;

    // ntk::UplinkSessionListener, on the server's threads.
    void onSessionStarted() override;
    void onSessionStopped() override;
    void onDeviceCommand(const std::string& command) override { handleDeviceCommand(command); }
    void onRemoteSessionSetupSucceeded() override;
    void onRemoteSessionSetupFailed() override;

    // True when the command is one the device may send.
    bool handleDeviceCommand(const std::string& command);

    // ntk::hub::ImageOutlet, on the hub's thread: forwards the rendered view while recording.
    void onImageChanged(const QString& name, const QImage& image) override;

    Q_INVOKABLE void sendInfoMessage(const QString& message);
    Q_INVOKABLE void sendErrorMessage(const QString& message);

public slots:
    void refreshState();
    void refreshSessionConfig();
    void refreshColorGainMode();
    void refreshGrabber();
    void onRecordingChanged(bool isRecording);
    void onRecord();
    void onStop();

signals:
    void currentStateChanged(int state);
    void statusChanged(const QString& status);
    void availabilityChanged(bool available);
    void connectivityChanged(bool connected);
    void sessionConfigChanged(int config);
    void colorGainModeChanged(int mode);

private:
    void sendDeviceFeedback();
    void sendCustomCommand(const std::string& command);
    void sendButton(int position, const std::string& command, const QString& image);
    void sendColorGainSetup(bool locked);
    // Queues `image` as 24-bit RGB on the fragmented feedback channel.
    void sendPreview(const QImage& image);
    void sendBlankPreview();

    UplinkWorkflow* m_workflow;
    ntk::UplinkGrabber* m_grabber = nullptr;
    mutable QRecursiveMutex m_lock;
    State m_state = UnavailableState;
    int m_sessionConfig = SessionConfig_Invalid;
    int m_colorGainMode = ColorGainMode_Invalid;
    bool m_hasSession = false;
    bool m_sessionStarted = false;
    bool m_setupFailed = false;
    bool m_inRecordingStep = false;
    QImage m_blankPreview; // black 640 x 480, made on first use
};

} // namespace marv
