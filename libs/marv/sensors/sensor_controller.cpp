/*
 * Runs the sensor detection on a pool thread and turns its result into property values, signals
 * and calls on the host. initializeSensorsAndScanner starts the task; m_watcher then calls
 * onSensorsDetected, which installs a new grabber set, fills in the texts and capabilities, and
 * gets the scanner going before the grabbers. The host holds the grabber set and it is fetched
 * anew at each use, so the gain and threshold setters reach whichever set is current. A retry
 * stops the old set and takes the same path again.
 */
#include "sensor_controller.h"

#include "bvr_file_grabber.h"
#include "file_grabber.h"
#include "grabber_set.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/debug.h>

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace marv {

namespace {

// Depth range of a calibration that did not set one (metres).
constexpr float kDefaultMinDepth = 0.4f;
constexpr float kDefaultMaxDepth = 5.0f;

} // namespace

// Compares whole keys, case included, so "openni2" cannot match the "openni" row. A key without a
// row gets the two unknown texts, never empty ones.
SensorController::SensorNames SensorController::namesOf(const std::string& key)
{
    struct Row
    {
        const char* key;
        const char* status;
        const char* driver;
    };
    static const Row rows[] = {
        {"openni", "OpenNI", "OpenNI"},
        {"openni2", "OpenNI2", "OpenNI 2"},
        {"kin4win", "Microsoft Kinect", "Kinect for Windows"},
        {"kinect_one", "Microsoft Kinect One", "Kinect One"},
        {"softkinetic", "SoftKinetic DS325/DS311", "SoftKinetic"},
        {"bvr-kr1", "KR1", "Bvr KR1"},
        {"freenect", "Freenect", "Freenect"},
        {"uplink", "Kelvora Sensor Uplink", "Kelvora Sensor Uplink"},
        {"kelvoracore", "Kelvora Core", "Kelvora Core"},
    };
    for (const Row& row : rows)
        if (key == row.key)
            return {row.status, row.driver};
    return {QStringLiteral("unknown"), QStringLiteral("Unknown")};
}

SensorController::SensorController(SensorHost* host, SensorDetection detection)
    : m_host(host), m_detection(std::move(detection))
{
}

SensorController::~SensorController() { m_watcher.waitForFinished(); }

// The value is kept even while the host has no grabber set, so the property still reads back what
// was written. The signal goes out for an unchanged value too.
void SensorController::setConfidenceThreshold(int value)
{
    m_confidenceThreshold = value;
    if (const ntk::Ptr<GrabberSet> set = m_host->grabberSet())
        for (int i = 0; i < set->numSensors(); ++i)
            set->grabberAt(i)->setConfidenceThreshold(value);
    emit confidenceThresholdChanged(value);
}

void SensorController::setGain(int percent)
{
    m_gain = percent;
    if (const ntk::Ptr<GrabberSet> set = m_host->grabberSet())
        for (int i = 0; i < set->numSensors(); ++i)
            set->grabberAt(i)->setGain(percent);
    emit gainChanged(percent);
}

// Stores all seven values before the first signal, so a slot that reads another of these
// properties sees the new state and not a mix of old and new.
void SensorController::setSensorInfo(QString status, QString driver, QString model, bool isOpenNI,
                                      bool gainControlSupported, bool onlyAutoOrLockedGainControlSupported,
                                      bool isUplink)
{
    m_status = status;
    m_driver = driver;
    m_model = model;
    m_openni = isOpenNI;
    m_uplink = isUplink;
    m_gainControlSupported = gainControlSupported;
    m_onlyAutoOrLocked = onlyAutoOrLockedGainControlSupported;
    emit statusChanged(m_status);
    emit driverChanged(m_driver);
    emit modelChanged(m_model);
    emit openniChanged(m_openni);
    emit uplinkChanged(m_uplink);
    emit gainControlSupportedChanged(m_gainControlSupported);
    emit onlyAutoOrLockedGainControlSupportedChanged(m_onlyAutoOrLocked);
}

void SensorController::initializeSensorsAndScanner()
{
    // Comes before the noSensors test, so the host has a set, though an empty one, even when no
    // detection runs.
    if (!m_host->grabberSet())
        m_host->setGrabberSet(ntk::makePtr<GrabberSet>());
    if (m_host->noSensors())
        return;
    setSensorInfo(QStringLiteral("Detecting..."), QString(), QString(), false, false, false, false);
    // Connected before setFuture, so that a detection that ends at once is not missed, and only
    // once, because a second connection would run onSensorsDetected twice for one result.
    if (!m_watcherConnected) {
        connect(&m_watcher, &QFutureWatcher<Grabbers>::finished, this, &SensorController::onSensorsDetected,
                Qt::UniqueConnection);
        m_watcherConnected = true;
    }
    // The task captures this copy instead of `this`, so the pool thread does not touch the
    // controller's members.
    SensorDetection detection = m_detection;
    // A std::exception and an empty detection function both end as an empty list, which
    // onSensorsDetected shows as "No Sensor".
    m_future = QtConcurrent::run([detection]() -> Grabbers {
        try {
            return detection ? detection() : Grabbers();
        } catch (const std::exception& e) {
            ntk_log_error("Sensor detection failed: %s", e.what());
            return Grabbers();
        }
    });
    m_watcher.setFuture(m_future);
    // The watcher reports through the event loop, so onSensorsDetected cannot run before this
    // method returns, and true is signalled before false.
    m_detectionActive = true;
    emit detectionActivityChanged(true);
}

void SensorController::retryInitializeSensors()
{
    m_host->setModelingPaused(true);
    m_host->setCapturePaused(true);
    // The old grabbers stop before the new ones are looked for; the scanner gets a fresh set.
    if (const ntk::Ptr<GrabberSet> old = m_host->grabberSet())
        old->stop();
    // This empty set stays in place if the new detection finds nothing, so the host no longer
    // hands out the stopped grabbers.
    m_host->setGrabberSet(ntk::makePtr<GrabberSet>());
    initializeSensorsAndScanner();
}

void SensorController::onSensorsDetected()
{
    m_detectionActive = false;
    emit detectionActivityChanged(false);
    // A future that ended without a result, as after an exception not derived from std::exception,
    // counts as no sensors.
    const Grabbers grabbers = m_future.resultCount() > 0 ? m_future.result() : Grabbers();
    // Set before the early return, so that a depth-only source found earlier leaves no false
    // behind. It also has to precede setSensorInfo, because hasColor is notified through
    // statusChanged.
    m_hasColor = true;
    if (grabbers.empty()) {
        setSensorInfo(QStringLiteral("No Sensor"), QString(), QStringLiteral("Sensor Unavailable"), false, false,
                      false, false);
        return;
    }
    auto set = ntk::makePtr<GrabberSet>(grabbers);
    m_host->setGrabberSet(set);
    // Sensor 0 alone decides the texts, the capabilities and the depth range, even when the set
    // holds several. It exists, since the empty list has returned above.
    const SensorDescription first = set->sensorAt(0);
    const std::string& key = first.grabberType;
    const SensorNames names = namesOf(key);
    const bool uplink = key == "uplink";
    // A source without colour says why Preparing shows no colour image.
    const ntk::RGBDGrabber* firstGrabber = set->grabberAt(0);
    m_hasColor = firstGrabber->deliversColor();
    const QString notice = QString::fromStdString(firstGrabber->sourceNotice());
    // A played recording or frame folder is named as what it is, with the kind of sensor that
    // recorded it; a sensor by its kind.
    QString label = names.status;
    QString model = uplink ? QStringLiteral("Kelvora Sensor Uplink") : names.driver + " Sensor";
    // For a key of "freenect" and a path ending in "scans/room.bvr", the label becomes "Recording
    // room.bvr" and the model "Freenect recording"; the directory is dropped.
    if (const auto* file = dynamic_cast<const ntk::BvrFileGrabber*>(firstGrabber)) {
        label = QStringLiteral("Recording %1").arg(QFileInfo(QString::fromStdString(file->path())).fileName());
        model = names.driver + QStringLiteral(" recording");
    } else if (const auto* folder = dynamic_cast<const ntk::FileGrabber*>(firstGrabber)) {
        label = QStringLiteral("Frame folder %1").arg(QFileInfo(folder->directory()).fileName());
        model = names.driver + QStringLiteral(" frame folder");
    }
    const QString status = notice.isEmpty() ? label : label + QStringLiteral(": ") + notice;
    // "openni2" and "freenect" get gain control limited to automatic or locked, which fits a
    // setGain that only switches the automatic modes. "kin4win" and "kelvoracore" get it without
    // that limit.
    setSensorInfo(status, names.driver, model,
                  key == "openni" || key == "openni2",
                  key == "kin4win" || key == "openni2" || key == "freenect" || key == "kelvoracore",
                  key != "kin4win" && key != "kelvoracore", uplink);
    m_available = true;
    emit availabilityChanged(true);

    // 0.4 m to 5 m holds only for a first sensor without a calibration; otherwise both limits are
    // taken from the calibration as they are.
    float minDepth = kDefaultMinDepth, maxDepth = kDefaultMaxDepth;
    if (first.calibration) {
        minDepth = first.calibration->min_depth_in_meters;
        maxDepth = first.calibration->max_depth_in_meters;
    }
    // The order matters: the scanner is replaced first, so that startScanner starts the one with
    // the new range, and the grabbers start last, when frames have a scanner to go to.
    m_host->switchScanner(minDepth, maxDepth);
    m_host->startScanner();
    set->start();
}

} // namespace marv
