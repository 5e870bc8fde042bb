/*
 * Derives one state from the workflow and the outcome of the last session set-up, and mirrors it
 * on the connected device. refreshState works the state out and passes a change to
 * sendDeviceFeedback, which sends the message, the buttons and, where no live view belongs, a
 * black preview. Button presses come back through handleDeviceCommand, which hands them to the
 * workflow or the hub. What goes to the device passes through the grabber's server, so without a
 * grabber nothing is sent. One recursive mutex guards the shared fields and lets locked methods
 * call each other.
 */
#include "uplink_controller.h"

#include "uplink_grabber.h"

#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <uplink/session_setup.h>

#include <QFile>

#include <cstring>
#include <utility>

#include <opencv2/core/mat.hpp>

// The button pictures live in this static library's resources, which the linker would not pull
// in on its own.
static void initSensorResources() { Q_INIT_RESOURCE(marv_sensors); }

namespace marv {

namespace {

const char* const kUnavailableMessage = "Uplink only works in Maravel's 'Record' screen.\nPlease activate it before proceeding.";
const char* const kFailedWithColorMessage =
    "Depth & color streaming failed to start.\nTry changing the Uplink mode setting to depth-only.";
const char* const kFailedMessage = "Uplink failed to start streaming.";
const char* const kReadyMessage = "OK, now point the sensor at your target,\nthen press 'Rec.'.";
const char* const kRecordingMessage = "Press 'Stop' when done scanning...";
const char* const kRecordedMessage = "Now you can edit your 3D model in Maravel.\nPress 'New Scan' to start over.";

} // namespace

UplinkController::UplinkController(UplinkWorkflow* workflow, QObject* parent) : QObject(parent), m_workflow(workflow)
{
    // Q_INIT_RESOURCE can't be used inside a namespace, hence the wrapper function at file scope.
    initSensorResources();
    QMutexLocker lock(&m_lock);
    setSessionConfig(m_workflow->uplinkSessionConfig());
    refreshColorGainMode();
    // Subscribed once the settings are in place, since pictures can arrive on the hub's thread as
    // soon as the outlet is active.
    subscribe(QString::fromLatin1(kPreviewImageName));
    activate();
}

UplinkController::~UplinkController()
{
    ntk::UplinkGrabber* grabber = nullptr;
    {
        QMutexLocker lock(&m_lock);
        // The pointer is taken out under the lock, so calls that arrive during the shutdown find
        // no grabber and send nothing.
        std::swap(grabber, m_grabber);
    }
    if (!grabber)
        return;
    grabber->forgetController(this);
    // The grabber's server tells this controller when a session ends: the sessions end while the
    // controller is still there to hear it. Without the lock, which their end takes.
    grabber->server().stop();
}

void UplinkController::setGrabber(ntk::UplinkGrabber* grabber)
{
    QMutexLocker lock(&m_lock);
    m_grabber = grabber;
    refreshGrabber();
}

void UplinkController::forgetGrabber(ntk::UplinkGrabber* grabber)
{
    QMutexLocker lock(&m_lock);
    // A late farewell from a replaced grabber must not drop the one registered since.
    if (m_grabber == grabber)
        m_grabber = nullptr;
}

UplinkController::State UplinkController::state() const
{
    QMutexLocker lock(&m_lock);
    return m_state;
}

void UplinkController::setState(State state)
{
    QMutexLocker lock(&m_lock);
    if (state == m_state)
        return;
    m_state = state;
    emit currentStateChanged(m_state);
}

int UplinkController::sessionConfig() const
{
    QMutexLocker lock(&m_lock);
    return m_sessionConfig;
}

int UplinkController::colorGainMode() const
{
    QMutexLocker lock(&m_lock);
    return m_colorGainMode;
}

bool UplinkController::isConnected() const
{
    QMutexLocker lock(&m_lock);
    return m_hasSession && m_grabber && m_grabber->server().hasConnectedClient();
}

void UplinkController::refreshState()
{
    QMutexLocker lock(&m_lock);
    State state;
    // A failed set-up outranks the workflow step and holds until a later set-up succeeds.
    // m_sessionStarted is not cleared when a session ends, so a disconnect alone doesn't lift the
    // failure.
    if (m_sessionStarted && m_setupFailed) {
        state = FailedState;
    } else if (m_workflow->currentStep() == kRecordingStep) {
        m_inRecordingStep = true;
        // A running recording gives RecordingState, a ready and empty scan ReadyState, and
        // whatever remains RecordedState, which therefore also covers a busy scanner.
        state = m_workflow->isRecording() ? RecordingState
                                          : (m_workflow->isReadyToRecord() ? ReadyState : RecordedState);
    } else {
        m_inRecordingStep = false;
        state = UnavailableState;
    }
    if (state == m_state)
        return;
    m_state = state;
    emit currentStateChanged(m_state);
    sendDeviceFeedback();
}

void UplinkController::setSessionConfig(int config)
{
    QMutexLocker lock(&m_lock);
    if (config == m_sessionConfig)
        return;
    m_sessionConfig = config;
    if (m_hasSession) {
        if (m_grabber)
            m_grabber->server().setSettings(uplinkSessionSettingsForConfig(config));
        m_sessionStarted = true;
        refreshState();
    }
    refreshGrabber();
    // Sent even if the state is unchanged, because the text for FailedState depends on the
    // configuration.
    sendDeviceFeedback();
    emit sessionConfigChanged(config);
}

void UplinkController::refreshSessionConfig() { setSessionConfig(m_workflow->uplinkSessionConfig()); }

void UplinkController::setColorGainMode(int mode)
{
    QMutexLocker lock(&m_lock);
    if (mode == m_colorGainMode)
        return;
    // Only stored here; sendColorGainSetup reads it when recording next starts or stops.
    m_colorGainMode = mode;
    emit colorGainModeChanged(mode);
}

void UplinkController::refreshColorGainMode() { setColorGainMode(m_workflow->uplinkColorGainMode()); }

void UplinkController::refreshGrabber()
{
    QMutexLocker lock(&m_lock);
    if (!m_grabber)
        return;
    // Depth-only streams no colour, so an empty picture replaces the last one the hub was given
    // under this name.
    if (m_sessionConfig == SessionConfig_DepthOnly)
        ntk::hub::setImage("color", cv::Mat(0, 0, CV_8UC3));
    m_grabber->server().setSettings(uplinkSessionSettingsForConfig(m_sessionConfig));
}

void UplinkController::onSessionStarted()
{
    QMutexLocker lock(&m_lock);
    // The server keeps one client: a new session has already replaced the previous one.
    m_hasSession = true;
    // If the connection isn't up yet, this sends nothing and emits connectivityChanged(false). The
    // signal with true has to come after it, so that listeners end up with the session shown as
    // connected.
    sendDeviceFeedback();
    emit connectivityChanged(true);
    m_sessionStarted = true;
    refreshGrabber();
    ntk_log_info("Session uplinked.");
}

void UplinkController::onSessionStopped()
{
    QMutexLocker lock(&m_lock);
    if (!m_hasSession)
        ntk_log_warning("Trying to stop an inactive uplink session endpoint.");
    m_hasSession = false;
    emit connectivityChanged(false);
}

void UplinkController::onRemoteSessionSetupSucceeded()
{
    QMutexLocker lock(&m_lock);
    m_setupFailed = false;
    // refreshState updates the device only on a change. From FailedState to ReadyState it has done
    // so already; from ReadyState to ReadyState the feedback must be sent here. Comparing the two
    // avoids sending it twice.
    const State before = m_state;
    refreshState();
    // A new session is announced before its connection is up; the accepted set-up is the first
    // moment the device's screen can surely be reached.
    if (m_state == before)
        sendDeviceFeedback();
}

void UplinkController::onRemoteSessionSetupFailed()
{
    QMutexLocker lock(&m_lock);
    m_setupFailed = true;
    refreshState();
}

void UplinkController::onRecordingChanged(bool isRecording)
{
    refreshState();
    if (isRecording)
        onRecord();
    else
        onStop();
}

void UplinkController::onRecord() { sendColorGainSetup(true); }
void UplinkController::onStop() { sendColorGainSetup(false); }

void UplinkController::sendColorGainSetup(bool locked)
{
    QMutexLocker lock(&m_lock);
    // isConnected also proves that m_grabber is set, which the call below relies on. Unless the
    // mode is locked-on-record, nothing is sent and recording leaves the camera's settings alone.
    if (!isConnected() || colorGainMode() != ColorGainMode_LockedOnRecord)
        return;
    uplink::SessionSetup setup;
    setup.addAction<uplink::SetColorCameraExposureModeSessionSetupAction>(
        locked ? uplink::ColorCameraExposureMode_Locked : uplink::ColorCameraExposureMode_ContinuousAuto);
    setup.addAction<uplink::SetColorCameraWhiteBalanceModeSessionSetupAction>(
        locked ? uplink::ColorCameraWhiteBalanceMode_Locked : uplink::ColorCameraWhiteBalanceMode_ContinuousAuto);
    m_grabber->server().withCurrentSession([&](uplink::ServerSession& session) { session.sendSessionSetup(setup); });
}

// Names are compared exactly. True means that the command is known, not that it has been carried
// out: those for the hub are merely posted.
bool UplinkController::handleDeviceCommand(const std::string& command)
{
    QMutexLocker lock(&m_lock);
    ntk_log_verbose("Uplink command received: %s", command.c_str());
    if (command == "goto_record") {
        m_workflow->gotoRecordingStep();
        return true;
    }
    if (command == "record" || command == "stop" || command == "toggle" || command == "reset") {
        ntk::hub::sendCommand(QString::fromStdString(command));
        ntk_log_verbose("Uplink command posted: %s", command.c_str());
        if (command == "stop" && m_workflow->roadshow())
            m_workflow->nextStep();
        return true;
    }
    ntk_log_warning("Unknown command: %s", command.c_str());
    return false;
}

void UplinkController::sendCustomCommand(const std::string& command)
{
    // No lock is taken here, as the callers in this class already hold it.
    if (!m_grabber)
        return;
    m_grabber->server().withCurrentSession([&](uplink::ServerSession& session) {
        uplink::CustomCommand message(command);
        session.sendMessage(message, uplink::ChannelId_Control, session.currentSessionId());
    });
}

void UplinkController::onImageChanged(const QString& name, const QImage& image)
{
    // Checked before locking, so that unrelated hub pictures don't wait for the mutex.
    if (name != QLatin1String(kPreviewImageName) || image.isNull())
        return;
    QMutexLocker lock(&m_lock);
    // Other states are shut out so that a late rendering can't replace the black preview sent for
    // UnavailableState and RecordedState.
    if (!m_grabber || !m_hasSession || !m_inRecordingStep || (m_state != ReadyState && m_state != RecordingState))
        return;
    if (!isConnected())
        return;
    sendPreview(image);
}

void UplinkController::sendBlankPreview()
{
    if (m_blankPreview.isNull()) {
        m_blankPreview = QImage(640, 480, QImage::Format_RGB888);
        m_blankPreview.fill(Qt::black);
    }
    sendPreview(m_blankPreview);
}

void UplinkController::sendPreview(const QImage& image)
{
    if (!m_grabber)
        return;
    const QImage rgb = image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
    const int width = rgb.width();
    const int height = rgb.height();
    // A row of 5 pixels takes 15 bytes here but 16 in the QImage. Copying row by row leaves the
    // padding out; one copy of the whole picture would carry it along and skew the image.
    const size_t rowBytes = size_t(width) * 3;
    // QImage rows are padded to four bytes; the device's format has no padding.
    std::vector<uint8_t> bytes(rowBytes * size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(bytes.data() + rowBytes * size_t(y), rgb.constScanLine(y), rowBytes);
    m_grabber->server().withCurrentSession([&](uplink::ServerSession& session) {
        uplink::Image message;
        message.format = uplink::ImageFormat_RGB;
        message.width = width;
        message.height = height;
        message.setBuffer(std::move(bytes));
        session.sendMessage(message, uplink::ChannelId_FeedbackFragments, 1);
    });
}

void UplinkController::sendButton(int position, const std::string& command, const QString& image)
{
    std::string text = "button:create:";
    // The position travels as a raw byte, not a digit: position 1 with "stop" makes 14 characters
    // of prefix, a byte of value 1, four letters and a zero byte, 20 bytes before the picture. The
    // zero byte marks the end of the command. Position 0 adds another zero byte, so the text must
    // be handled by its length, not as a C string.
    text.push_back(char(position));
    text += command;
    text.push_back('\0');
    // A picture missing from the resources leaves the image part empty.
    QFile file(image);
    if (file.open(QIODevice::ReadOnly))
        text += file.readAll().toStdString();
    sendCustomCommand(text);
}

void UplinkController::sendInfoMessage(const QString& message)
{
    QMutexLocker lock(&m_lock);
    sendCustomCommand("message:" + message.toStdString());
}

void UplinkController::sendErrorMessage(const QString& message)
{
    QMutexLocker lock(&m_lock);
    // "Network error" goes out unchanged, while "Disk full" becomes "Error: Disk full".
    const QString prefix = message.contains("error", Qt::CaseInsensitive) ? QString() : QStringLiteral("Error: ");
    sendCustomCommand("message:" + (prefix + message).toStdString());
}

void UplinkController::sendDeviceFeedback()
{
    QMutexLocker lock(&m_lock);
    if (!isConnected()) {
        emit connectivityChanged(false);
        return;
    }
    // Goes out before sendButton in each state that has a button, as clearing afterwards would
    // take the new one away too.
    const std::string clear = "button:clear:*";
    switch (m_state) {
    case UnavailableState:
        sendInfoMessage(kUnavailableMessage);
        sendCustomCommand(clear);
        // The command given to a button must be one that handleDeviceCommand accepts, since a
        // press sends it back.
        sendButton(3, "goto_record", ":/gfx/marv/uplink/uplink-take-me-there.png");
        // onImageChanged forwards nothing in this state, so the last rendering would otherwise
        // stay on the device.
        sendBlankPreview();
        break;
    case FailedState:
        sendCustomCommand(clear);
        sendInfoMessage(m_sessionConfig != SessionConfig_DepthOnly ? kFailedWithColorMessage : kFailedMessage);
        break;
    case ReadyState:
        sendInfoMessage(kReadyMessage);
        sendCustomCommand(clear);
        sendButton(0, "record", ":/gfx/marv/uplink/uplink-record.png");
        break;
    case RecordingState:
        sendInfoMessage(kRecordingMessage);
        sendCustomCommand(clear);
        sendButton(1, "stop", ":/gfx/marv/uplink/uplink-stop.png");
        break;
    case RecordedState:
        sendInfoMessage(kRecordedMessage);
        sendCustomCommand(clear);
        sendButton(2, "reset", ":/gfx/marv/uplink/uplink-new-scan.png");
        sendBlankPreview();
        break;
    }
}

} // namespace marv
