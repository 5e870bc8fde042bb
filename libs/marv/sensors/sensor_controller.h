#pragma once

// marv::SensorController: finds the sensors in the background at start-up, tells the user
// interface what was found (status, driver and model texts, gain-control capabilities), passes
// sensor 0's depth range to the scanner, then starts the scanner and the grabbers.

#include <ntk/thread/ptr.h>

#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace ntk {
class RGBDGrabber;
}

namespace marv {

class GrabberSet;

// What the sensor controller needs of the application controller and its scanner.
class SensorHost
{
public:
    virtual ~SensorHost() = default;
    virtual ntk::Ptr<GrabberSet> grabberSet() const = 0;
    virtual void setGrabberSet(const ntk::Ptr<GrabberSet>& grabbers) = 0;
    // The "--no-sensors" option.
    virtual bool noSensors() const = 0;
    virtual void setModelingPaused(bool paused) = 0;
    virtual void setCapturePaused(bool paused) = 0;
    // The next scanner takes this depth range (metres) and replaces the current one.
    virtual void switchScanner(float minDepth, float maxDepth) = 0;
    // Starts the scanner thread.
    virtual void startScanner() = 0;
};

// Creates and connects the grabbers of the attached sensors (or of the recording, or the
// network device); runs on a pool thread.
using SensorDetection = std::function<std::vector<ntk::Ptr<ntk::RGBDGrabber>>()>;

class SensorController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString status READ getStatus NOTIFY statusChanged)
    Q_PROPERTY(bool hasColor READ hasColor NOTIFY statusChanged)
    Q_PROPERTY(bool detectionActive READ isDetectionActive NOTIFY detectionActivityChanged)
    Q_PROPERTY(bool available READ isAvailable NOTIFY availabilityChanged)
    Q_PROPERTY(bool openni READ isOpenNI NOTIFY openniChanged)
    Q_PROPERTY(bool uplink READ isUplink NOTIFY uplinkChanged)
    Q_PROPERTY(QString driver READ getDriver NOTIFY driverChanged)
    Q_PROPERTY(QString model READ getModel NOTIFY modelChanged)
    Q_PROPERTY(int confidenceThreshold READ confidenceThreshold WRITE setConfidenceThreshold NOTIFY confidenceThresholdChanged)
    Q_PROPERTY(int gain READ gain WRITE setGain NOTIFY gainChanged)
    Q_PROPERTY(bool gainControlSupported READ gainControlSupported NOTIFY gainControlSupportedChanged)
    Q_PROPERTY(bool onlyAutoOrLockedGainControlSupported READ onlyAutoOrLockedGainControlSupported NOTIFY
                   onlyAutoOrLockedGainControlSupportedChanged)

public:
    // Texts of a sensor type key.
    struct SensorNames
    {
        QString status;
        QString driver;
    };
    static SensorNames namesOf(const std::string& typeKey);

    SensorController(SensorHost* host, SensorDetection detection);
    // Waits for a running detection.
    ~SensorController() override;

public slots:
    QString getStatus() const { return m_status; }
    // Whether the first sensor's frames carry colour (false for a depth-only recording, whose
    // status then says so).
    bool hasColor() const { return m_hasColor; }
    bool isDetectionActive() const { return m_detectionActive; }
    bool isAvailable() const { return m_available; }
    bool isOpenNI() const { return m_openni; }
    bool isUplink() const { return m_uplink; }
    QString getDriver() const { return m_driver; }
    QString getModel() const { return m_model; }
    int confidenceThreshold() const { return m_confidenceThreshold; }
    int gain() const { return m_gain; }
    bool gainControlSupported() const { return m_gainControlSupported; }
    bool onlyAutoOrLockedGainControlSupported() const { return m_onlyAutoOrLocked; }
    void setConfidenceThreshold(int value);
    void setGain(int percent);
    void initializeSensorsAndScanner();
    // Stops the running grabbers and detects again into a fresh grabber set.
    void retryInitializeSensors();

signals:
    void statusChanged(QString status);
    void driverChanged(QString driver);
    void modelChanged(QString model);
    void availabilityChanged(bool available);
    void detectionActivityChanged(bool detectionActive);
    void openniChanged(bool openni);
    void uplinkChanged(bool uplink);
    void confidenceThresholdChanged(int threshold);
    void gainChanged(int percent);
    void gainControlSupportedChanged(bool isSupported);
    void onlyAutoOrLockedGainControlSupportedChanged(bool isSupported);

private slots:
    void setSensorInfo(QString status, QString driver, QString model, bool isOpenNI, bool gainControlSupported,
                       bool onlyAutoOrLockedGainControlSupported, bool isUplink);
    void onSensorsDetected();

private:
    using Grabbers = std::vector<ntk::Ptr<ntk::RGBDGrabber>>;

    SensorHost* m_host;
    SensorDetection m_detection;
    QString m_status = QStringLiteral("No Sensor");
    bool m_hasColor = true;
    bool m_detectionActive = false;
    bool m_available = false;
    QString m_model = QStringLiteral("Sensor Unavailable");
    QString m_driver;
    bool m_openni = false;
    bool m_uplink = false;
    int m_confidenceThreshold = 0;
    int m_gain = -1; // automatic
    bool m_gainControlSupported = false;
    bool m_onlyAutoOrLocked = false;
    QFuture<Grabbers> m_future;
    QFutureWatcher<Grabbers> m_watcher;
    bool m_watcherConnected = false;
};

} // namespace marv
