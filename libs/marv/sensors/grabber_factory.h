#pragma once

// marv::GrabberFactory: makes the grabbers of a scanning session from exactly one source, the
// first that applies: a mobile device over the network ("remote"), a sensor recording file, a
// folder of recorded sensors, or discovery of the attached sensors (with the network device as the
// fallback when none answers). Every grabber it makes gets the calibration file that fits it.

#include <uplink/uplink_server.h>

#include <ntk/thread/ptr.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ntk {
class FileGrabber;
class Openni2Driver;
class ParameterSet;
class RGBDCalibration;
class RGBDGrabber;
} // namespace ntk

namespace marv {

class UplinkController;

struct GrabberOptions
{
    QString directory;       // "directory"
    QString calibrationDir;  // "calibration_dir"
    QString calibrationFile; // "calibration_file"
    QString bvrFile;         // "bvr_file"
    // "prefix": of the sensor folders of `directory`, those whose names begin with it are played
    // (all of them when none does).
    QString prefix;
    bool synchronous = false;         // "synchronous"
    bool highResolution = false;      // "high_resolution"
    bool hardwareRegistration = true; // "hardware_registration"
    bool noOpenni2 = false;           // "no_openni2"
    bool remote = false;              // "remote"
    bool primesenseForceQvga = false; // "primesense_force_qvga"
    UplinkController* uplinkController = nullptr; // "uplink_controller" (a QObject pointer)
    ntk::UplinkGrabberSettings uplinkSettings;     // "uplink_settings"
    QString uplinkListenAddress;                   // "uplink_listen_address"; empty: every interface
    // "kelvora_downloads_site": the maker's site whose downloads page the sensor SDK grabber's
    // messages link to.
    QString kelvoraDownloadsSite = "https://www.kelvora.com";

    // The defaults, overridden by every key `parameters` holds.
    static GrabberOptions fromParameters(const ntk::ParameterSet& parameters);
};

// Gives a grabber of recorded frame folders its calibration: the file the options name for its
// serial, else the one its first frame was recorded with; false (with a log line) when neither
// can be loaded.
bool calibrateRecordedSensor(ntk::FileGrabber& grabber, const QString& calibrationDir,
                             const QString& calibrationFile);

// Whether `folder` is in the layout of the TUM RGB-D benchmark (associations.txt, or rgb.txt with
// depth.txt): image lists, which are not played as they are but made a recording first.
bool isTumFolder(const QString& folder);
// What to do with such a folder: "make it a recording with kv_tum_recording_writer FOLDER OUT.bvr
// and play that with --bvr OUT.bvr."
QString tumFolderHint(const QString& folder);

// The folders (paths) whose names begin with `prefix`; all of them when the prefix is empty or
// no name begins with it.
QStringList foldersWithPrefix(const QStringList& folders, const QString& prefix);

class GrabberFactory
{
public:
    // Where each discovery back end looks for devices; the defaults ask the real runtimes.
    struct Discovery
    {
        // The sensor SDK's grabbers, already connected once (the default makes one Kelvora Core
        // grabber and keeps it when it connects).
        std::function<std::vector<ntk::Ptr<ntk::RGBDGrabber>>()> kelvora;
        std::function<bool()> kinectAvailable;
        std::function<int()> kinectDeviceCount;
        std::function<bool()> openni2Available;
    };

    static GrabberFactory& instance();

    GrabberFactory();
    ~GrabberFactory();
    GrabberFactory(const GrabberFactory&) = delete;
    GrabberFactory& operator=(const GrabberFactory&) = delete;

    // Replaces the discovery back ends (tests); a missing function keeps the default.
    void setDiscovery(Discovery discovery);

    // The new grabbers, in creation order, not yet connected (the sensor SDK's excepted).
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> createGrabbers(const GrabberOptions& options);

    // The calibration file of a grabber with this serial: "calibration_file", else
    // "<calibration_dir>/calibration-<serial>.yml"; null (and a log line) when there is none or
    // it cannot be read.
    static ntk::Ptr<ntk::RGBDCalibration> loadCalibration(const GrabberOptions& options, const std::string& serial);
    // The calibration a recording of frame folders was made with: "calibration.yml" of its first
    // frame folder; null when there is none.
    static ntk::Ptr<ntk::RGBDCalibration> recordedCalibration(const QString& sensorFolder);

private:
    void discoverSensors(const GrabberOptions& options, std::vector<ntk::Ptr<ntk::RGBDGrabber>>& grabbers);
    static ntk::Ptr<ntk::RGBDGrabber> makeUplinkGrabber(const GrabberOptions& options);

    std::mutex m_mutex;
    Discovery m_discovery;
    // The OpenNI2 runtime of the latest discovery; its grabbers keep using it.
    std::shared_ptr<ntk::Openni2Driver> m_openni2;
    // The downloads site of the discovery in progress (guarded by m_mutex).
    QString m_kelvoraDownloadsSite;
};

} // namespace marv
