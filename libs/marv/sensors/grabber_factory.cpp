/*
 * Turns a set of options into a list of grabbers, taking one branch of createGrabbers per call.
 * Recorded folders are calibrated and made synchronous as they are created, and one without a
 * calibration is refused. Grabbers from the other sources pass through a closing loop that looks
 * up a file by serial and keeps them even when none loads. One mutex guards the state that
 * discovery uses: the back-end functions, the OpenNI2 runtime and the downloads site.
 */
#include "grabber_factory.h"

#include "bvr_file_grabber.h"
#include "file_grabber.h"
#include "kelvora_core_grabber.h"
#include "kin4win_grabber.h"
#include "openni2_driver.h"
#include "openni2_grabber.h"
#include "uplink_controller.h"
#include "uplink_grabber.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>

#include <QDir>
#include <QFileInfo>

#include <exception>

// Lets the settings struct travel inside a QVariant, which fromParameters relies on. The macro has
// to stand at global scope, ahead of the first use of the type in a QVariant.
Q_DECLARE_METATYPE(ntk::UplinkGrabberSettings)

namespace marv {

GrabberOptions GrabberOptions::fromParameters(const ntk::ParameterSet& parameters)
{
    GrabberOptions o;
    // The field's current value is passed as the fallback, so a key the set lacks keeps the
    // default from the struct; hardware_registration, for one, stays true.
    const auto text = [&](const char* key, QString& field) {
        field = parameters.getParameter(key, field).toString();
    };
    const auto flag = [&](const char* key, bool& field) { field = parameters.getParameter(key, field).toBool(); };
    text("directory", o.directory);
    text("calibration_dir", o.calibrationDir);
    text("calibration_file", o.calibrationFile);
    text("bvr_file", o.bvrFile);
    text("prefix", o.prefix);
    text("uplink_listen_address", o.uplinkListenAddress);
    text("kelvora_downloads_site", o.kelvoraDownloadsSite);
    flag("synchronous", o.synchronous);
    flag("high_resolution", o.highResolution);
    flag("hardware_registration", o.hardwareRegistration);
    flag("no_openni2", o.noOpenni2);
    flag("remote", o.remote);
    flag("primesense_force_qvga", o.primesenseForceQvga);
    // The pointer travels as a plain QObject*. qobject_cast gives null for an object of another
    // class, so a wrong object counts as no controller.
    const QVariant controller = parameters.getParameter("uplink_controller");
    if (controller.canConvert<QObject*>())
        o.uplinkController = qobject_cast<UplinkController*>(controller.value<QObject*>());
    const QVariant settings = parameters.getParameter("uplink_settings");
    if (settings.canConvert<ntk::UplinkGrabberSettings>())
        o.uplinkSettings = settings.value<ntk::UplinkGrabberSettings>();
    return o;
}

GrabberFactory& GrabberFactory::instance()
{
    // Built on the first call, and the language makes that initialisation thread-safe. The
    // constructor is public as well, so a separate factory can have its own discovery functions.
    static GrabberFactory factory;
    return factory;
}

GrabberFactory::GrabberFactory()
{
    // The lambda reads m_kelvoraDownloadsSite when it runs, not when it is installed, so
    // discoverSensors sets the member first. It captures this, which stays valid because the
    // factory cannot be copied or moved.
    m_discovery.kelvora = [this] {
        // The sensor SDK reports its sensor through a capture session: one grabber, kept when it
        // connects.
        std::vector<ntk::Ptr<ntk::RGBDGrabber>> found;
        ntk::KelvoraCoreGrabber::Options options;
        options.downloadsSite = m_kelvoraDownloadsSite.toStdString();
        auto grabber = ntk::makePtr<ntk::KelvoraCoreGrabber>(options);
        // Connecting is the presence test here: a grabber that fails is dropped and the list comes
        // back empty.
        if (grabber->connectToDevice())
            found.push_back(grabber);
        return found;
    };
    m_discovery.kinectAvailable = [] { return ntk::Kin4WinGrabber::probe(); };
    m_discovery.kinectDeviceCount = [] { return int(ntk::Kin4WinGrabber::enumerateDevices().size()); };
    m_discovery.openni2Available = [] { return ntk::Openni2Driver::probe(); };
}

GrabberFactory::~GrabberFactory() = default;

void GrabberFactory::setDiscovery(Discovery discovery)
{
    // Shares the mutex with createGrabbers, so a function is not replaced while discovery calls
    // it. The mutex is not recursive: a discovery function must not call setDiscovery or
    // createGrabbers on the same factory.
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty std::function tests false and leaves the installed one in place, which may come
    // from an earlier setDiscovery call.
    if (discovery.kelvora)
        m_discovery.kelvora = std::move(discovery.kelvora);
    if (discovery.kinectAvailable)
        m_discovery.kinectAvailable = std::move(discovery.kinectAvailable);
    if (discovery.kinectDeviceCount)
        m_discovery.kinectDeviceCount = std::move(discovery.kinectDeviceCount);
    if (discovery.openni2Available)
        m_discovery.openni2Available = std::move(discovery.openni2Available);
}

// Serves both the "remote" option and the fallback at the end of discovery. The controller is
// passed on as it stands, and is null when the options name none.
ntk::Ptr<ntk::RGBDGrabber> GrabberFactory::makeUplinkGrabber(const GrabberOptions& options)
{
    return ntk::makePtr<ntk::UplinkGrabber>(options.uplinkController, options.uplinkSettings,
                                            ntk::UplinkGrabber::confirmWithUser(),
                                            options.uplinkListenAddress.toStdString());
}

std::vector<ntk::Ptr<ntk::RGBDGrabber>> GrabberFactory::createGrabbers(const GrabberOptions& given)
{
    // Held for the whole call, device probing included, so a second caller waits until the first
    // has its grabbers.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy, because the folder branch may fill in calibrationDir and the caller's options must
    // stay as given.
    GrabberOptions options = given;
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers;
    // Frame-folder grabbers, calibrated as they are made.
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> recorded;
    // The order of these tests is the precedence: with both "remote" and a recording file set, the
    // file is ignored.
    if (options.remote) {
        grabbers.push_back(makeUplinkGrabber(options));
    } else if (!options.bvrFile.isEmpty()) {
        // A missing file ends in an error and an empty result; it does not fall through to
        // discovery of attached sensors.
        if (QFileInfo::exists(options.bvrFile)) {
            grabbers.push_back(ntk::makePtr<ntk::BvrFileGrabber>(options.bvrFile.toStdString()));
        } else {
            ntk_log_error("Bvr file '%s'' does not exists.", options.bvrFile.toUtf8().constData());
            ntk::hub::setError(QStringLiteral("Recording %1 cannot be played: there is no such file.").arg(options.bvrFile));
        }
    } else if (!options.directory.isEmpty()) {
        // Applies only when neither calibration option is set. Playing /rec with a sensor folder
        // cam1 then looks for /rec/calibration-cam1.yml, since a FileGrabber's serial is its
        // folder's name.
        if (options.calibrationDir.isEmpty() && options.calibrationFile.isEmpty())
            options.calibrationDir = options.directory;
        const QDir root(options.directory);
        QStringList folders;
        // The pattern needs at least four characters after "view": view0000 matches, view1 does
        // not.
        if (!root.entryList({"view????*"}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) {
            // A single sensor's recording given directly: its frame folders are right here.
            folders << root.absolutePath();
        } else {
            for (const QFileInfo& entry :
                 root.entryInfoList({"*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                const QDir sensor(entry.absoluteFilePath());
                if (sensor.entryList({"view*"}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) {
                    ntk_log_warning("Warning, directory %s has no images, skipping.",
                                    entry.absoluteFilePath().toLatin1().constData());
                    continue;
                }
                folders << entry.absoluteFilePath();
            }
            // The prefix chooses among the sensor folders of a parent directory; a recording given
            // directly is not filtered by it.
            folders = foldersWithPrefix(folders, options.prefix);
        }
        // A folder that gives no frame folder leaves the user without a sensor: say why, in the
        // log and on screen, rather than show only that there is none. A folder in the TUM RGB-D
        // layout holds image lists: say what to do with it.
        if (folders.isEmpty()) {
            const QString why =
                isTumFolder(root.absolutePath())
                    ? QStringLiteral("The folder %1 is in the TUM RGB-D layout, not recorded frame folders: %2")
                          .arg(root.absolutePath(), tumFolderHint(root.absolutePath()))
                    : QStringLiteral("The folder %1 holds no recorded frame folders (view*) to play.")
                          .arg(root.absolutePath());
            ntk_log_error("%s", qPrintable(why));
            ntk::hub::setError(why);
        }
        for (const QString& folder : folders) {
            auto grabber = ntk::makePtr<ntk::FileGrabber>(folder);
            // The scanner takes frames of calibrated sensors only: a recording nothing calibrates
            // would be dropped frame by frame without a word, so it is refused here.
            if (!calibrateRecordedSensor(*grabber, options.calibrationDir, options.calibrationFile)) {
                const QString why = QStringLiteral("Cannot play the frame folder %1: it has no calibration.").arg(folder);
                ntk_log_error("%s", qPrintable(why));
                ntk::hub::setError(why);
                // Only this folder is left out; the remaining ones are still tried.
                continue;
            }
            // Set here because the closing loop walks only `grabbers`, and these go into
            // `recorded`.
            if (options.synchronous)
                grabber->setSynchronous(true);
            recorded.push_back(grabber);
        }
    } else {
        discoverSensors(options, grabbers);
    }

    // Recorded folders stay out of this loop, as they already have their calibration and mode.
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : grabbers) {
        if (options.synchronous)
            grabber->setSynchronous(true);
        // A null result leaves the grabber in the list without a calibration from here.
        if (const ntk::Ptr<ntk::RGBDCalibration> calibration = loadCalibration(options, grabber->cameraSerial()))
            grabber->setCalibration(calibration);
    }
    // At most one of the two lists has entries, because each branch fills only one, so the
    // creation order is kept.
    grabbers.insert(grabbers.end(), recorded.begin(), recorded.end());
    return grabbers;
}

// Runs with m_mutex held by createGrabbers. The back ends add up rather than exclude each other:
// sensors found by several of them all end up in the list, in the order they are asked.
void GrabberFactory::discoverSensors(const GrabberOptions& options, std::vector<ntk::Ptr<ntk::RGBDGrabber>>& grabbers)
{
    // The runtimes are found by the loader's search path, so the working directory stays as it is.
    ntk_log_info("Trying Kelvora Core backend");
    // Must come before the call below, whose default function reads this member.
    m_kelvoraDownloadsSite = options.kelvoraDownloadsSite;
    for (const ntk::Ptr<ntk::RGBDGrabber>& grabber : m_discovery.kelvora())
        grabbers.push_back(grabber);

    ntk_log_info("No support for Kinect One SDK.");

    // The device count is asked for only once the runtime is known to be there.
    if (!m_discovery.kinectAvailable()) {
        ntk_log_warning("No Kinect for Windows SDK dll found.");
    } else {
        const int count = m_discovery.kinectDeviceCount();
        // A negative count is treated like zero, as no devices.
        if (count <= 0) {
            ntk_log_info("No Kinect for Windows devices found.");
        } else {
            ntk_log_info("Number of Kinect for Windows devices found: %d.", count);
            for (int i = 0; i < count; ++i)
                grabbers.push_back(ntk::makePtr<ntk::Kin4WinGrabber>(i, options.highResolution));
        }
    }

    if (!options.noOpenni2) {
        if (!m_discovery.openni2Available()) {
            ntk_log_warning("OpenNI2: No dll found.");
        } else {
            // A new runtime object per discovery; the grabbers of the previous one keep theirs.
            m_openni2 = std::make_shared<ntk::Openni2Driver>();
            // A runtime that fails to initialise adds no grabbers, and the network fallback below
            // can still apply.
            if (!m_openni2->isInitialized()) {
                ntk_log_error("OpenNI2: %s", m_openni2->lastError().c_str());
            } else {
                const std::vector<ntk::Openni2Driver::Device> devices = m_openni2->devices();
                ntk_log_info("OpenNI2: Number of devices: %d", int(devices.size()));
                for (const ntk::Openni2Driver::Device& device : devices) {
                    // Each grabber is handed the shared runtime, and the URI tells it which device
                    // is its own.
                    auto grabber = ntk::makePtr<ntk::Openni2Grabber>(m_openni2, device.uri);
                    grabber->setForceQvga(options.primesenseForceQvga);
                    grabber->setHardwareRegistration(options.hardwareRegistration);
                    grabbers.push_back(grabber);
                }
            }
        }
    }

    ntk_log_info("No support for softkinetic, skipping.");

    // No attached sensor answered: a mobile device on the network is the fallback sensor.
    if (grabbers.empty())
        grabbers.push_back(makeUplinkGrabber(options));
}

namespace {

// "calibration_file", else "<calibration_dir>/calibration-<serial>.yml"; empty when neither is set.
QString calibrationPathFor(const QString& calibrationDir, const QString& calibrationFile, const std::string& serial)
{
    // A named file wins whatever the serial is, so with several sensors each of them gets the same
    // calibration.
    if (!calibrationFile.isEmpty())
        return calibrationFile;
    if (!calibrationDir.isEmpty())
        return calibrationDir + "/calibration-" + QString::fromStdString(serial) + ".yml";
    return QString();
}

// A calibration read from `path`; null, with a VERBOSE line, when it cannot be read.
ntk::Ptr<ntk::RGBDCalibration> readCalibrationFile(const QString& path)
{
    // Turns a loading exception into null, so callers can move on to another source; the partly
    // filled object is discarded.
    try {
        auto calibration = ntk::makePtr<ntk::RGBDCalibration>();
        calibration->loadFromFile(path);
        return calibration;
    } catch (const std::exception&) {
        ntk_log_verbose("Warning: could not load calibration file %s", path.toUtf8().constData());
        return nullptr;
    }
}

} // namespace

bool isTumFolder(const QString& folder)
{
    const QDir root(folder);
    // associations.txt is enough by itself, whereas rgb.txt counts only together with depth.txt.
    return root.exists("associations.txt") || (root.exists("rgb.txt") && root.exists("depth.txt"));
}

QString tumFolderHint(const QString& folder)
{
    // The absolute path lets the suggested command work from another working directory.
    return QStringLiteral("make it a recording with kv_tum_recording_writer %1 OUT.bvr and play that with --bvr "
                          "OUT.bvr.")
        .arg(QDir(folder).absolutePath());
}

QStringList foldersWithPrefix(const QStringList& folders, const QString& prefix)
{
    if (prefix.isEmpty())
        return folders;
    // Only the last path component is compared, with case, so parent directories do not matter.
    // From left1, left2 and right, "left" keeps two, while "top" matches none and returns all
    // three.
    QStringList chosen;
    for (const QString& folder : folders)
        if (QFileInfo(folder).fileName().startsWith(prefix))
            chosen << folder;
    if (chosen.isEmpty())
        return folders;
    ntk_log_info("Playing the %d recorded sensor folders whose names begin with %s.", int(chosen.size()),
                 qPrintable(prefix));
    return chosen;
}

ntk::Ptr<ntk::RGBDCalibration> GrabberFactory::recordedCalibration(const QString& sensorFolder)
{
    const QDir folder(sensorFolder);
    // Sorted by name, so the front entry is the first frame, view0000 before view0001.
    const QStringList frames = folder.entryList({"view*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (frames.isEmpty())
        return nullptr;
    const QString path = folder.absoluteFilePath(frames.front() + "/calibration.yml");
    // Testing for the file first means a recording without one gives null and no message about a
    // failed load.
    return QFileInfo::exists(path) ? readCalibrationFile(path) : nullptr;
}

// The recording's own calibration is tried both when the named file is missing and when it exists
// but cannot be read. The serial is available before connecting because FileGrabber's constructor
// sets it.
bool calibrateRecordedSensor(ntk::FileGrabber& grabber, const QString& calibrationDir,
                             const QString& calibrationFile)
{
    // A missing file is simply not there to try; one that exists but cannot be read is logged.
    const QString path = calibrationPathFor(calibrationDir, calibrationFile, grabber.cameraSerial());
    ntk::Ptr<ntk::RGBDCalibration> calibration;
    if (!path.isEmpty() && QFileInfo::exists(path))
        calibration = readCalibrationFile(path);
    // A recording carries the calibration it was made with: take its first frame's.
    if (!calibration)
        calibration = GrabberFactory::recordedCalibration(grabber.directory());
    if (!calibration) {
        ntk_log_verbose("Warning: sensor calibration data is missing.");
        return false;
    }
    // FileGrabber::run passes the calibration on with each frame it loads, so it has to be set
    // before the grabber starts.
    grabber.setCalibration(calibration);
    return true;
}

// Uses no member of the factory and takes no lock, which is why createGrabbers can call it while
// holding the mutex.
ntk::Ptr<ntk::RGBDCalibration> GrabberFactory::loadCalibration(const GrabberOptions& options,
                                                               const std::string& serial)
{
    const QString path = calibrationPathFor(options.calibrationDir, options.calibrationFile, serial);
    // An empty path means neither option is set, and no read is attempted. There is no existence
    // test as in calibrateRecordedSensor: a missing file takes the same way as an unreadable one.
    ntk::Ptr<ntk::RGBDCalibration> calibration = path.isEmpty() ? nullptr : readCalibrationFile(path);
    if (!calibration)
        ntk_log_verbose("Warning: sensor calibration data is missing.");
    return calibration;
}

} // namespace marv
