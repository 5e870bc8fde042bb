/*
 * Carries out the user's commands on the scanner and on a queue of background tasks, and reports
 * the results as signals. A processing command passes checkIdle(), goes through queueAction() and
 * queue(), and comes back in onTaskFinished(), which refreshes state and mesh. Scanner callbacks
 * such as onScanUpdate() may come from another thread: they post their work to this object's
 * thread, and m_updateMutex guards the values they share with readers. refreshState() compares the
 * scanner and the queue with the values last announced, so a method that changes either calls it
 * afterwards. Scanner and settings may both be null.
 */
#include "controller.h"

#include "application_settings.h"

#include <marv/reconstruct/gpu_fusion_support.h>
#include <marv/scan/mesh.h>
#include <marv/scan/rgbd_sequence.h>
#include <marv/scan/scan.h>
#include <marv/scan/scan_serializer_flat_directory.h>
#include <marv/scan/scan_serializer_zip.h>
#include <marv/scan/scanner/action_factory.h>
#include <marv/scan/scanner/multi_scanner.h>
#include <marv/scan/scanner/scan_tasks.h>
#include <marv/scan/scanner/task_manager.h>
#include <marv/sensors/grabber_set.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/bounding_box.h>
#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>
#include <pad/confirmation_dialog.h>

#include <QDir>

#include <cstring>
#include <mutex>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QQmlEngine>

namespace marv {

namespace {

// Progress shown with the later tasks of a chained command.
constexpr float kSecondTaskProgress = 0.4f;
// Used for the new-scan task in finalizeCurrentScanAndStartNewScan(), so that its progress does
// not begin at zero again after the save.
constexpr float kThirdTaskProgress = 0.8f;

// Judged by the last suffix alone and in any case: "room.v2.ZIP" is a zip path, "room.zip.bak" is
// not. The file need not exist.
bool isZipPath(const QString& path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0;
}

// A zip archive, or a scan folder, as the serializers take it.
ntk::SerializerTarget storedScanTarget(const QString& path)
{
    // A folder whose name happens to end in ".zip" is still a scan folder, so what is on the disk
    // wins over the name.
    return isZipPath(path) && !QFileInfo(path).isDir() ? ntk::SerializerTarget::forFile(path)
                                                      : ntk::SerializerTarget::forDirectory(path);
}

// Writes a copy of the scan to a folder or a zip archive; the scan keeps its own folder.
class SaveScanCopyTask : public ScanTask
{
public:
    explicit SaveScanCopyTask(const QString& path) : m_path(path) {}
    int type() const override { return ScanIOType; }
    // Failures end in the hub's error message and go no further. finish() stands behind the catch
    // block, so a failed save ends the task just as a successful one does.
    void run(const TaskPtr& self) override
    {
        try {
            if (isZipPath(m_path))
                ScanSerializerZip().save(storedScanTarget(m_path), scan());
            else
                ScanSerializerFlatDirectory().save(storedScanTarget(m_path), scan());
            ntk_log_info("Scan saved to %s.", qPrintable(m_path));
        } catch (const std::exception& e) {
            ntk::hub::setError(QStringLiteral("Could not save the scan to %1%2").arg(m_path, QString::fromUtf8(e.what())));
        }
        finish(self);
    }

private:
    QString m_path;
};

// Reads a stored scan; the controller makes it the current scan once the task has finished.
class OpenStoredScanTask : public ScanTask
{
public:
    explicit OpenStoredScanTask(const QString& path) : m_path(path) {}
    int type() const override { return ScanIOType; }
    QString path() const { return m_path; }
    // Called by the controller while the task object is shared with the thread that runs it, hence
    // the lock. Null until the load has ended, and null for good when it failed.
    ntk::Ptr<Scan> opened() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }
    void run(const TaskPtr& self) override
    {
        // Loaded into a local pointer first: the lock below then covers one assignment, and
        // opened() does not wait for the whole reading.
        ntk::Ptr<Scan> opened;
        try {
            if (QFileInfo(m_path).isDir())
                opened = ScanSerializerFlatDirectory().load(storedScanTarget(m_path));
            else
                opened = ScanSerializerZip().load(storedScanTarget(m_path));
        } catch (const std::exception& e) {
            // Readers' messages either start with ": " or are a sentence of their own.
            const QString reason = QString::fromUtf8(e.what());
            ntk::hub::setError(QStringLiteral("Could not open the scan %1%2%3")
                                   .arg(m_path, reason.startsWith(':') ? QString() : QStringLiteral(": "), reason));
        }
        // A scan that lacks part of what its index names opens with what it holds, and says so.
        if (opened && !opened->damage().isEmpty())
            ntk::hub::setError(opened->damage());
        {
            // Stored before finish(), because onTaskFinished() picks the scan up as soon as the
            // end of the task is reported.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opened = opened;
        }
        finish(self);
    }

private:
    QString m_path;
    mutable std::mutex m_mutex;
    ntk::Ptr<Scan> m_opened;
};

} // namespace

// The order matters: the task manager and both sub-controllers exist before signals are connected
// and before the scanner learns of this object. The options are then put into the parameters of
// the next scanner, and refreshState() at the end announces the state that results.
Controller::Controller(const ntk::Ptr<MultiScanner>& scanner, ApplicationSettings* settings, QObject* parent,
                       std::unique_ptr<TaskManager> tasks, SensorDetection detection)
    : QObject(parent), m_scanner(scanner), m_settings(settings), m_tasks(std::move(tasks))
{
    // queue() connects taskFinished with a queued connection, and Qt can carry a TaskPtr through
    // its event queue only when the type is registered.
    registerTaskMetaType();
    // Only a manager made here is started here; one that is passed in is used in the state it
    // comes in.
    if (!m_tasks) {
        m_tasks = std::make_unique<TaskManager>();
        m_tasks->start();
    }
    // Without a detection function the sensor controller gets one that finds nothing, so it can
    // call it without a test.
    if (!detection)
        detection = [] { return std::vector<ntk::Ptr<ntk::RGBDGrabber>>(); };
    m_sensor = std::make_unique<SensorController>(this, std::move(detection));
    m_uplink = std::make_unique<UplinkController>(this);
    connectUplink();
    if (m_scanner)
        m_scanner->setScannerController(this);
    m_exportFolder = m_settings ? m_settings->parameterSet()->getParameter("export_dir", QString()).toString()
                                : QString();
    // The option wins; without it, or with an empty one, exports start in the "Maravel" folder
    // under the user's documents. The folder is not created here.
    if (m_exportFolder.isEmpty())
        m_exportFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/Maravel";
    // The scene of the scanners to come ("--mode").
    const QString mode = m_settings ? m_settings->parameterSet()->getParameter("mode", QString()).toString() : QString();
    if (!mode.isEmpty() && m_scanner) {
        const int id = scannerIdFromName(mode);
        // A negative id means that the name is unknown: the error is shown and the parameters keep
        // the scanner they had.
        if (id < 0)
            ntk::hub::setError(QStringLiteral("Unknown scanning mode %1.").arg(mode));
        else
            m_scanner->getNextScannerParameters()->scannerId = ScannerParameters::ScannerId(id);
    }
    applyScanningOptions();
    const QString boxFile =
        m_settings ? m_settings->parameterSet()->getParameter("bbox", QString()).toString() : QString();
    if (!boxFile.isEmpty()) {
        try {
            // Kept for the life of the controller, because applyStartBox() places it again on each
            // new scan. When reading fails the pointer stays null and scans keep their own box.
            m_startBox = std::make_unique<BoundingBox>(ntk::loadBoundingBox(boxFile));
            // The scanners size their scanning volume from these before the box is placed.
            if (m_scanner && !m_startBox->box.isEmpty()) {
                ScannerParameters* next = m_scanner->getNextScannerParameters();
                next->boundingBoxSizeX = m_startBox->box.width;
                next->boundingBoxSizeY = m_startBox->box.height;
                next->boundingBoxSizeZ = m_startBox->box.depth;
            }
        } catch (const std::exception& e) {
            // The toolkit's failures begin with ": ", which the sentence has already.
            QString why = QString::fromUtf8(e.what());
            if (why.startsWith(QLatin1String(": ")))
                why.remove(0, 2);
            ntk::hub::setError(QStringLiteral("Cannot read the bounding box %1: %2").arg(boxFile, why));
        }
    }
    refreshState();
}

// Chooses the fusion for live feedback and for reconstruct(). "icp" is tested before "kinfu" and
// forces the CPU even when a GPU is there; "kinfu" takes the GPU when it can. With neither, the
// feedback mode stays as the parameters have it.
void Controller::applyScanningOptions()
{
    const bool gpu = isGpuFusionSupported();
    // Set before the settings are looked at, so reconstruct() has a method to name even without
    // settings.
    m_reconstructionMethod = QString::fromLatin1(gpu ? "kinect_fusion" : "kinect_fusion_cpu");
    if (!m_settings)
        return;
    const ntk::ParameterSet& options = *m_settings->parameterSet();
    ScannerParameters* next = m_scanner ? m_scanner->getNextScannerParameters() : nullptr;
    if (options.getParameter("icp", false).toBool()) {
        // The CPU fusion tracks by point-to-plane ICP, live and when reconstructing.
        m_reconstructionMethod = QStringLiteral("kinect_fusion_cpu");
        if (next)
            next->feedbackMode = ScannerParameters::CPUFeedback;
        ntk_log_info("Tracking with ICP on the CPU fusion.");
    } else if (options.getParameter("kinfu", false).toBool()) {
        // Only a warning is needed here: the method was already set to the CPU one above when
        // there is no GPU support.
        if (!gpu)
            ntk_log_warning("%s", kGpuFusionUnsupported);
        if (next)
            next->feedbackMode = gpu ? ScannerParameters::GPUFeedback : ScannerParameters::CPUFeedback;
        ntk_log_info("Reconstructing with KinectFusion on the %s.", gpu ? "GPU" : "CPU");
    }
    const int subsampling = options.getParameter("subsampling", 1).toInt();
    // 1 keeps every frame and leaves the parameter alone; 3 sets it to 3, one frame in three.
    if (next && subsampling > 1)
        next->frameSubsampling = subsampling;
    if (next)
        next->lockStep = options.getParameter("synchronous", false).toBool();
}

// The uplink controller follows the workflow and the user's uplink settings.
void Controller::connectUplink()
{
    UplinkController* uplink = m_uplink.get();
    connect(this, &Controller::capturingChanged, uplink, &UplinkController::refreshState);
    connect(this, &Controller::modelingChanged, uplink, &UplinkController::refreshState);
    connect(this, &Controller::recordingChanged, uplink, &UplinkController::onRecordingChanged);
    if (m_settings) {
        connect(m_settings, &SettingsInterface::uplinkSessionConfigChanged, uplink,
                &UplinkController::refreshSessionConfig);
        connect(m_settings, &SettingsInterface::uplinkColorGainModeChanged, uplink,
                &UplinkController::refreshColorGainMode);
    }
}

// Does nothing until there is a scan to take the box, so it is called after a step that makes one:
// newScan() and switchScanner().
void Controller::applyStartBox()
{
    if (m_startBox && m_scanner && m_scanner->scan())
        m_scanner->setBoundingBox(*m_startBox);
}

void Controller::setExportFolder(const QString& folder)
{
    // An unchanged folder emits nothing, which also ends the loop when a listener writes the value
    // back.
    if (folder == m_exportFolder)
        return;
    m_exportFolder = folder;
    emit exportFolderChanged(folder);
}

QString Controller::documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

// Makes sure that a saved scan has a name the program recognises. "chair" and "chair.v2" both get
// the scan extension appended, since ".v2" is no known suffix; "chair.zip" and a name that already
// has the extension stay as they are. An empty path stays empty, which saveScanAs() takes as
// nothing chosen.
QString Controller::scanTargetFor(const QString& path)
{
    if (path.isEmpty())
        return path;
    const QString suffix = QFileInfo(path).suffix();
    if (isZipPath(path) || suffix.compare(QLatin1String(Scan::kExtension), Qt::CaseInsensitive) == 0)
        return path;
    return path + '.' + QLatin1String(Scan::kExtension);
}

Controller::~Controller()
{
    // The threads end first, then the scanner forgets this object. The scanner is shared and may
    // outlive the controller, so a pointer left in it would dangle.
    stop();
    if (m_scanner)
        m_scanner->setScannerController(nullptr);
}

bool Controller::isCapturing() const
{
    return m_scanner && !m_scanner->isCapturePaused();
}

bool Controller::isModeling() const
{
    return m_scanner && !m_scanner->isModelingPaused();
}

bool Controller::isBusy() const
{
    return m_tasks && m_tasks->numActiveTasks() > 0;
}

// True for a running scanner with no task at work and a scan that holds no recorded frames yet. A
// scan without a sequence counts as empty; no scan at all does not count as ready.
bool Controller::isReadyToRecord() const
{
    if (!m_scanner || !m_scanner->isRunning() || isBusy())
        return false;
    const ntk::Ptr<Scan> scan = m_scanner->scan();
    if (!scan)
        return false;
    const ntk::Ptr<RgbdSequence> frames = scan->sequence();
    return !frames || frames->size() == 0;
}

bool Controller::roadshow() const
{
    return m_settings && m_settings->roadshow();
}

int Controller::uplinkSessionConfig() const
{
    // -1 says that there are no settings to ask.
    return m_settings ? m_settings->uplinkSessionConfig() : -1;
}

int Controller::uplinkColorGainMode() const
{
    return m_settings ? m_settings->uplinkColorGainMode() : -1;
}

void Controller::onNewScan()
{
    // Posted to this object's thread, so the signals and the mesh refresh run there whatever
    // thread made the scan. With this as the context object, Qt drops the call if the controller
    // is destroyed before it runs.
    QMetaObject::invokeMethod(this, [this] {
        refreshState();
        refreshMesh();
        emit newScanStarted();
    }, Qt::QueuedConnection);
}

Controller::RecordedFrameMark Controller::lastRecordedFrame() const
{
    // Both counts are copied under one lock, so they belong to the same answered frame.
    std::lock_guard<std::mutex> lock(m_updateMutex);
    return m_lastRecorded;
}

void Controller::onScanUpdate(const ntk::Ptr<ScanUpdate>& update)
{
    // The image is published right here, before anything is posted, while the update's latest
    // frames are at hand.
    if (update && update->scan && (update->changes & ScanUpdate::LatestFramesChanged))
        publishSensorImage(*update->scan);
    // A modelled frame's poses come with its answer, after it was recorded and before the sensor
    // is asked for the next frame.
    RecordedFrameMark recorded;
    const bool answered = update && update->scan && (update->changes & ScanUpdate::SensorPosesChanged);
    if (answered) {
        const ntk::Ptr<RgbdSequence> frames = update->scan->sequence();
        const ntk::Ptr<GrabberSet> grabbers = grabberSet();
        const ntk::RGBDGrabber* first = grabbers && grabbers->numSensors() > 0 ? grabbers->grabberAt(0) : nullptr;
        recorded.recordedFrames = frames ? frames->size() : 0;
        // -1 marks that there is no sensor to count frames on, as opposed to a sensor that has
        // delivered 0. With several sensors the first one stands for the set.
        recorded.sensorFrames = first ? qint64(first->frameCount()) : -1;
    }
    {
        // The counts were gathered before the lock, which therefore covers two assignments.
        // Updates that bring no sensor poses replace the last update but leave the mark of the
        // last answered frame.
        std::lock_guard<std::mutex> lock(m_updateMutex);
        m_lastUpdate = update;
        if (answered)
            m_lastRecorded = recorded;
    }
    // Updates that arrive faster than the GUI thread reads them collapse into the last one.
    QMetaObject::invokeMethod(this, [this] {
        ++m_scanUpdates;
        refreshMesh();
        emit scanUpdated();
    }, Qt::QueuedConnection);
}

void Controller::publishSensorImage(const Scan& scan)
{
    const ntk::Ptr<FrameVector> frames = scan.latestFrameSet();
    if (!frames || frames->frames.empty() || !frames->frames.front())
        return;
    const ntk::RGBDImage& frame = *frames->frames.front();
    // The processed colour image is preferred; the raw one stands in while the frame has not been
    // processed. With neither, the last published image stays.
    const cv::Mat& color = !frame.rgb().empty() ? frame.rgb() : frame.rawRgb();
    // A copy: the hub converts it on the GUI thread, while the pipeline goes on with the frame.
    if (!color.empty())
        ntk::hub::setImage(QString::fromLatin1(kSensorImage), color.clone());
}

void Controller::onScanPathChanged(const QString& path)
{
    // The path is captured by value: the caller's reference may be gone by the time the posted
    // function runs.
    QMetaObject::invokeMethod(this, [this, path] { emit scanPathChanged(path); }, Qt::QueuedConnection);
}

ntk::Ptr<GrabberSet> Controller::grabberSet() const
{
    return m_scanner ? m_scanner->grabberSet() : ntk::Ptr<GrabberSet>();
}

void Controller::setGrabberSet(const ntk::Ptr<GrabberSet>& grabbers)
{
    if (m_scanner)
        m_scanner->setGrabberSet(grabbers);
}

bool Controller::noSensors() const
{
    return m_settings && m_settings->noSensors();
}

void Controller::switchScanner(float minDepth, float maxDepth)
{
    if (!m_scanner)
        return;
    ScannerParameters* next = m_scanner->getNextScannerParameters();
    // The next scanner starts a scan at once, in a fresh folder: never in the working directory
    // (the parameters' relative default) nor over the scan of an earlier detection.
    const QDir directory = defaultScanDirectory();
    // A path of "." is what a default-made QDir has, and it is taken here as the sign that no
    // folder could be made. Returning now leaves the current scanner and its scan in place.
    if (directory.path() == QLatin1String(".")) {
        ntk::hub::setError(QStringLiteral("Cannot create a folder for the new scan."));
        return;
    }
    next->scanPath = directory.absolutePath();
    next->minDepth = minDepth;
    next->maxDepth = maxDepth;
    // The parameters above have to be complete by now, because the switch builds the next scanner
    // from them. The start box follows, since it needs the scan which that scanner has begun.
    m_scanner->switchToNextScanner();
    applyStartBox();
}

void Controller::startScanner()
{
    // After stop() the scanner is not started again, even when a late detection result asks for
    // it.
    if (!m_scanner || m_stopped)
        return;
    if (!m_scanner->scan())
        newScan();
    // The sensors found show in Preparing (a retry paused capture); they are modelled only while
    // recording, also when Record was pressed before they were found. Resuming capture asks a
    // lock-step sensor for a frame: modelling is switched first, so that the frame is modelled
    // (or previewed) as the step wants.
    m_scanner->setModelingPaused(!m_recording);
    m_scanner->setCapturePaused(false);
    // A retry finds the thread already running; then switching the two pauses was all that was
    // needed.
    if (!m_scanner->isRunning())
        m_scanner->start();
    refreshState();
}

void Controller::setCurrentStep(int step, const QString& name)
{
    // Both number and name must match to be ignored, so a step that keeps its number but changes
    // its name is still announced.
    if (step == m_currentStep && name == m_currentStepName)
        return;
    m_currentStep = step;
    m_currentStepName = name;
    emit currentStepChanged(step, name);
    // The uplink controller is told after the members are set, so it finds the new step when it
    // looks.
    if (m_uplink)
        m_uplink->refreshState();
}

void Controller::gotoRecordingStep()
{
    emit gotoStepRequested(kRecordingStep);
}

void Controller::nextStep()
{
    emit nextStepRequested();
}

void Controller::setModelingPaused(bool paused)
{
    if (m_scanner)
        m_scanner->setModelingPaused(paused);
    refreshState();
}

void Controller::setCapturePaused(bool paused)
{
    if (m_scanner)
        m_scanner->setCapturePaused(paused);
    refreshState();
}

void Controller::processOneFrame()
{
    if (m_scanner)
        m_scanner->processOneFrame();
}

void Controller::newScan()
{
    if (!m_scanner)
        return;
    const QDir directory = defaultScanDirectory();
    // The same test as in switchScanner(): on failure the current scan and a running recording are
    // left untouched.
    if (directory.path() == QLatin1String(".")) {
        ntk::hub::setError(QStringLiteral("Cannot create a folder for the new scan."));
        return;
    }
    m_scanner->newScan(directory);
    applyStartBox();
    // A new scan starts out not recording. startRecording() relies on this order and sets its flag
    // after calling here.
    setRecording(false);
    refreshState();
}

// Returns false, with a message where there is a scanner to work with, when a task is running or
// the current scan was opened from disk. Otherwise a missing scan is made first, and recording
// goes on in the current one.
bool Controller::startRecording()
{
    if (!m_scanner || !checkIdle())
        return false;
    // An opened scan is only reviewed and processed: its frames came from another session.
    if (const ntk::Ptr<Scan> scan = m_scanner->scan(); scan && scan->isLoadedFromDisk()) {
        ntk::hub::setError(QStringLiteral("This scan was opened from disk: start a new scan to record."));
        return false;
    }
    if (!m_scanner->scan())
        newScan();
    // Modelling first: the frame that resuming capture asks a lock-step sensor for is modelled,
    // not taken for a preview (which would leave the sensor unasked until the scanner re-asks).
    m_scanner->setModelingPaused(false);
    m_scanner->setCapturePaused(false);
    // Has to come after newScan(), which clears the flag.
    setRecording(true);
    refreshState();
    return true;
}

bool Controller::stopRecording()
{
    // A second stop while the first still waits in the queue is the same command again: refused
    // without the busy error.
    if (!m_scanner || m_tasks->isStopTaskQueued())
        return false;
    if (!checkIdle())
        return false;
    // The flag falls at once, when the button is pressed, and not when the queued task gets its
    // turn.
    setRecording(false);
    queue(createScannerTask(m_scanner, "stop", "stop"), QStringLiteral("Finalizing the scan"));
    refreshState();
    return true;
}

bool Controller::finalizeCurrentScanAndStartNewScan()
{
    if (!m_scanner || !checkIdle())
        return false;
    m_scanner->setModelingPaused(true);
    // Recording ends before the save is queued, so that the scan is no longer growing by modelled
    // frames while it is written.
    setRecording(false);
    if (m_scanner->scan())
        queueAction("save_all_changes", QStringLiteral("Saving all changes"));
    // Goes straight to queue() without another checkIdle(): the save queued just above already
    // counts as an active task and would have this step refused.
    TaskPtr next = createScannerTask(m_scanner, "new scan", "new scan");
    next->setChain(0);
    next->setProgress(kThirdTaskProgress);
    queue(next, QStringLiteral("Starting a new scan"));
    refreshState();
    return true;
}

bool Controller::reconstruct()
{
    // The fusion runs on the GPU when it can (unless ICP on the CPU was asked for), else on the
    // CPU, with the current scene's preset.
    return checkIdle()
           && queueAction("reconstruct", QStringLiteral("Reconstructing"),
                          {{QStringLiteral("reconstruction_method"), m_reconstructionMethod},
                           {QStringLiteral("scene_type"), sceneType()}});
}

QString Controller::sceneType() const
{
    const int id = m_scanner ? m_scanner->scannerId() : int(ScannerParameters::InvalidScannerId);
    // Before any scanner is chosen the id is negative, and the preset for "body" is used, the
    // default of "--mode" as well.
    return id >= 0 ? scannerIdName(id) : QStringLiteral("body");
}

bool Controller::cleanMesh()
{
    return checkIdle() && queueAction("clean_mesh", QStringLiteral("Cleaning the mesh"));
}

bool Controller::fillHoles()
{
    return checkIdle() && queueAction("fill_holes", QStringLiteral("Filling holes"));
}

bool Controller::simplifyMesh(int targetNumFaces)
{
    return checkIdle()
           && queueAction("simplify_mesh", QStringLiteral("Simplifying the mesh"),
                          {{QStringLiteral("mesh_decimator_target_num_faces"), targetNumFaces}});
}

bool Controller::planeCut(double ymin)
{
    return checkIdle()
           && queueAction("plane_cut", QStringLiteral("Cutting the plane"), {{QStringLiteral("plane_cut_ymin"), ymin}});
}

// Returns whether the colouring itself was queued. Inpainting is queued behind it as a task of its
// own, and its result does not show in the return value.
bool Controller::advancedColorize(bool enableInpainting, double minResolution, bool faceMode)
{
    if (!checkIdle()
        || !queueAction("advanced_colorize", QStringLiteral("Advanced colorizing"),
                        {{QStringLiteral("min_resolution"), minResolution}, {QStringLiteral("face_mode"), faceMode}}))
        return false;
    if (enableInpainting)
        followWith([this] { inpaintMissingColors(); });
    return true;
}

bool Controller::simpleColorize(bool enableInpainting, double minResolution)
{
    if (!checkIdle()
        || !queueAction("simple_colorize", QStringLiteral("Simple colorizing"),
                        {{QStringLiteral("min_resolution"), minResolution}}))
        return false;
    if (enableInpainting)
        followWith([this] { inpaintMissingColors(); });
    return true;
}

bool Controller::seamlessColorize()
{
    if (!checkIdle() || !queueAction("seamless_colorize", QStringLiteral("Seamless colorizing")))
        return false;
    // Both follow-ups are issued inside one followWith() call: the permission to queue behind a
    // running task lasts just as long as that call.
    followWith([this] {
        inpaintMissingColors();
        vertexColorize();
    });
    return true;
}

bool Controller::inpaintMissingColors()
{
    return checkIdle() && queueAction("inpaint_missing_colors", QStringLiteral("Inpainting missing colors"));
}

// Both ways include inpainting. Only the advanced colouring has a face mode to take
// prioritiseFirstFrame, so the flag has no effect on the simple one.
bool Controller::colorize(bool highestQuality, bool prioritiseFirstFrame, double minResolution)
{
    return highestQuality ? advancedColorize(true, minResolution, prioritiseFirstFrame)
                          : simpleColorize(true, minResolution);
}

bool Controller::vertexColorize()
{
    return checkIdle()
           && queueAction("convert_to_per_vertex_colors", QStringLiteral("Converting to per-vertex colors"));
}

bool Controller::exportMesh(const QString& path, const QString& coloringMethod)
{
    // mkpath() also succeeds when the folder is already there, so only a real failure is reported.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        ntk::hub::setError(QStringLiteral("Cannot create the folder of %1.").arg(path));
        return false;
    }
    QVariantMap parameters{{QStringLiteral("export_path"), path}};
    // Without a method the parameter stays unset, and the task is left with its own choice instead
    // of an empty name.
    if (!coloringMethod.isEmpty())
        parameters.insert(QStringLiteral("coloring_method"), coloringMethod);
    return checkIdle() && queueAction("export_mesh", QStringLiteral("Exporting"), parameters);
}

bool Controller::loadScan(const QString& path)
{
    if (!m_scanner || !checkIdle())
        return false;
    // The command line names a stored scan folder; the Loading step also takes its zip form.
    if (!QFileInfo(path).isDir()) {
        ntk::hub::setError(QStringLiteral("There is no stored scan at %1.").arg(path));
        return false;
    }
    return openScan(path);
}

bool Controller::saveAllChanges()
{
    return checkIdle() && queueAction("save_all_changes", QStringLiteral("Saving all changes"));
}

// Asks only when something exists at the path. Declining is the user's choice, so it is shown as a
// message and not as an error; the caller then just gives up.
bool Controller::mayReplace(const QString& path)
{
    if (!QFileInfo::exists(path))
        return true;
    if (vortk::ConfirmationDialog::confirm(QStringLiteral("%1 already exists. Replace it?").arg(path)))
        return true;
    ntk::hub::setMessage(QStringLiteral("%1 was kept.").arg(path));
    return false;
}

bool Controller::exportMeshAs(const QString& path, const QString& coloringMethod)
{
    // Refused before the question: a confirmed export must not then be refused for a running task.
    return !path.isEmpty() && checkIdle() && mayReplace(path) && exportMesh(path, coloringMethod);
}

bool Controller::saveScanAs(const QString& path)
{
    const QString target = scanTargetFor(path);
    if (target.isEmpty() || !checkIdle())
        return false;
    const ntk::Ptr<Scan> scan = m_scanner ? m_scanner->scan() : ntk::Ptr<Scan>();
    if (!scan) {
        ntk::hub::setError(QStringLiteral("There is no scan to work on."));
        return false;
    }
    // Saving a scan over its own folder needs no question. Both sides are compared as absolute
    // paths, so a relative target that leads to the same folder is recognised.
    if (QFileInfo(target).absoluteFilePath() != scan->directory().absolutePath() && !mayReplace(target))
        return false;
    // Made here and not through queueAction(), so the scan and the "action" property have to be
    // set by hand. It also leaves the processed mesh as it is, since nothing is seeded.
    auto task = ntk::makePtr<SaveScanCopyTask>(target);
    task->setScan(scan);
    task->setProperty("action", QStringLiteral("save_scan"));
    queue(task, QStringLiteral("Saving the scan"));
    return true;
}

bool Controller::openScan(const QString& path)
{
    if (path.isEmpty() || !checkIdle())
        return false;
    if (!QFileInfo::exists(path)) {
        ntk::hub::setError(QStringLiteral("%1 does not exist.").arg(path));
        return false;
    }
    // The absolute path is fixed now, because the task runs later and a relative one would depend
    // on the working directory at that time.
    auto task = ntk::makePtr<OpenStoredScanTask>(QFileInfo(path).absoluteFilePath());
    task->setProperty("action", QStringLiteral("open_scan"));
    queue(task, QStringLiteral("Opening the scan"));
    return true;
}

// Runs once the reading task has reported its end. The scan becomes current here, not in the task,
// so the scanner is changed from the controller's side.
void Controller::installOpenedScan(const ntk::Ptr<Scan>& scan, const QString& path)
{
    if (!m_scanner)
        return;
    // The scene scanner holds the current scan: one is made (with an empty new scan) when there
    // is none yet. Capture stops: the opened scan's frames are its own.
    if (!m_scanner->scan())
        newScan();
    // Modelling and capture are paused before the scan is handed over, so that live frames are not
    // added to it.
    m_scanner->setModelingPaused(true);
    m_scanner->setCapturePaused(true);
    setRecording(false);
    m_scanner->setScan(scan);
    // Asked back, because setScan() returns nothing that would tell whether a scanner took the
    // scan. On a mismatch neither scanOpened nor the step to reviewing is emitted.
    if (m_scanner->scan() != scan) {
        ntk::hub::setError(QStringLiteral("Could not open the scan %1: no scanner to hold it.").arg(path));
        return;
    }
    const ntk::Ptr<RgbdSequence> frames = scan->sequence();
    ntk_log_info("Loaded the scan %s: %d recorded frames.", qPrintable(path), frames ? frames->size() : 0);
    refreshState();
    refreshMesh();
    emit scanOpened(path);
    emit gotoStepRequested(kReviewingStep);
}

void Controller::moveReconstructionBoundingBox(double dx, double dy, double dz)
{
    const ntk::Ptr<Scan> scan = m_scanner ? m_scanner->scan() : ntk::Ptr<Scan>();
    if (!scan)
        return;
    // Works on a copy: the change reaches the scan through setBoundingBox(), not by editing the
    // box in place.
    BoundingBox box = scan->boundingBox();
    box.box.x += float(dx);
    box.box.y += float(dy);
    box.box.z += float(dz);
    scan->setBoundingBox(box);
    refreshState();
}

void Controller::scaleReconstructionBoundingBox(float scale)
{
    const ntk::Ptr<Scan> scan = m_scanner ? m_scanner->scan() : ntk::Ptr<Scan>();
    if (!scan)
        return;
    BoundingBox box = scan->boundingBox();
    const float width = box.box.width * scale;
    const float height = box.box.height * scale;
    const float depth = box.box.depth * scale;
    // Half of the growth is taken off each corner, so the centre stays where it is. With x 0,
    // width 1 and scale 1.5 the new width is 1.5 and x becomes -0.25: the centre is 0.5 before and
    // after. The old sizes are still needed here, so they are overwritten only afterwards.
    box.box.x -= (width - box.box.width) / 2;
    box.box.y -= (height - box.box.height) / 2;
    box.box.z -= (depth - box.box.depth) / 2;
    box.box.width = width;
    box.box.height = height;
    box.box.depth = depth;
    scan->setBoundingBox(box);
    refreshState();
}

void Controller::stop()
{
    if (m_stopped)
        return;
    // Set before the waiting starts: a second call, such as the destructor's after an explicit
    // stop, returns at once, and startScanner() refuses from now on.
    m_stopped = true;
    if (m_scanner) {
        // The sensors stop first, as the source of the frames, then the scanner that works on
        // them, then the task queue. Each call waits, so no thread is left running when the next
        // one is stopped.
        if (const ntk::Ptr<GrabberSet> grabbers = m_scanner->grabberSet()) {
            for (int i = 0; i < grabbers->numSensors(); ++i)
                if (ntk::RGBDGrabber* grabber = grabbers->grabberAt(i))
                    grabber->stopAndWait();
        }
        if (m_scanner->isRunning())
            m_scanner->stopAndWait();
    }
    if (m_tasks && m_tasks->isRunning())
        m_tasks->stopAndWait();
}

// Gives the processing steps a mesh to work on. Without replace an existing processed mesh is
// kept, so earlier edits survive; with it they are discarded for the new source. The reconstructed
// mesh is taken when it has faces, else the captured one; when neither has any, nothing changes.
void Controller::seedProcessedMesh(Scan& scan, bool replace)
{
    const ntk::Ptr<Mesh> processed = scan.processedMesh();
    // Vertices alone are enough to count as content, so a processed point cloud is not
    // overwritten.
    const bool empty = !processed || (processed->mesh().vertices.empty() && processed->mesh().faces.empty());
    if (!replace && !empty)
        return;
    ntk::Ptr<Mesh> source = scan.reconstructedMesh();
    if (!source || source->mesh().faces.empty())
        source = scan.capturedMesh();
    if (!source || source->mesh().faces.empty())
        return;
    // The processed mesh becomes an object of its own, built from the source's data, so that the
    // scan does not hold one Mesh in both roles.
    auto copy = ntk::makePtr<Mesh>(source->mesh());
    copy->notifyCountsChanged();
    scan.setProcessedMesh(copy);
}

void Controller::onTaskFinished(TaskPtr task)
{
    // The cast gives null for other kinds of task and for a null task alike. A failed load has
    // already shown its error, has no scan to offer, and leaves the current one in place.
    if (auto* open = dynamic_cast<OpenStoredScanTask*>(task.get())) {
        if (const ntk::Ptr<Scan> opened = open->opened())
            installOpenedScan(opened, open->path());
    }
    // A new reconstruction starts the processing over.
    const ntk::Ptr<Scan> scan = m_scanner ? m_scanner->scan() : ntk::Ptr<Scan>();
    if (task && scan && task->property("action").toString() == QLatin1String("reconstruct")) {
        const ntk::Ptr<Mesh> reconstructed = scan->reconstructedMesh();
        // A reconstruction that failed leaves the pointer it started with, and then the processed
        // mesh with its edits is kept. Only a different object counts as a new result.
        if (reconstructed && reconstructed.get() != m_reconstructionBefore)
            seedProcessedMesh(*scan, true);
    }
    refreshState();
    refreshMesh();
    emit taskFinished(task ? task->name() : QString());
}

// The gate in front of the commands that queue work. It lets a command through when nothing is
// running or while followWith() is queueing, and otherwise shows the error itself, so callers just
// return false.
bool Controller::checkIdle()
{
    if (m_queueingFollowUps || !isBusy())
        return true;
    ntk::hub::setError(QString::fromLatin1(kAlreadyRunning));
    ntk_log_info("Command refused: %s", kAlreadyRunning);
    return false;
}

// Queues commands behind the task that was queued just before. Without the flag their own
// checkIdle() would see that task and refuse them. The commands must run before this returns: one
// that is deferred would find the flag cleared again.
void Controller::followWith(const std::function<void()>& commands)
{
    // Reset on the way out, also when a command throws: a later command must see the task again.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_queueingFollowUps};
    m_queueingFollowUps = true;
    commands();
}

// Queues a named action on the current scan. False means that nothing was queued, because there is
// no scan or the factory knows no such action. It does not test for running tasks: the callers do
// that first.
bool Controller::queueAction(const char* action, const QString& label, const QVariantMap& parameters)
{
    const ntk::Ptr<Scan> scan = m_scanner ? m_scanner->scan() : ntk::Ptr<Scan>();
    if (!scan) {
        ntk::hub::setError(QStringLiteral("There is no scan to work on."));
        return false;
    }
    // A reconstruction replaces the source, so the old pointer is noted for onTaskFinished() to
    // compare with. Saving must not create a processed mesh as a side effect. The other actions
    // start from the processed mesh, which is filled here if it is still empty.
    if (std::strcmp(action, "reconstruct") == 0)
        m_reconstructionBefore = scan->reconstructedMesh().get();
    else if (std::strcmp(action, "save_all_changes") != 0)
        seedProcessedMesh(*scan, false);
    TaskPtr task = createTaskForAction(action, scan);
    if (!task) {
        ntk_log_error("No task for the action %s.", action);
        return false;
    }
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        task->setParameter(it.key(), it.value());
    // The label replaces the factory's name; the action stays readable for logs and checks.
    task->setProperty("action", QString::fromLatin1(action));
    queue(task, label);
    return true;
}

// The single way into the task manager. The connection is made before the task is added, since a
// short task could otherwise end before anyone listens; being queued, it brings onTaskFinished()
// to the controller's thread. The label set here is also the name that taskFinished passes on.
void Controller::queue(const TaskPtr& task, const QString& label)
{
    task->setName(label);
    connect(task.get(), &Task::taskFinished, this, &Controller::onTaskFinished, Qt::QueuedConnection);
    m_tasks->addTask(task);
    refreshState();
}

void Controller::refreshMesh()
{
    const ntk::Ptr<Scan> scan = m_scanner ? m_scanner->scan() : ntk::Ptr<Scan>();
    ntk::Ptr<Mesh> mesh;
    if (scan) {
        // The most advanced mesh wins: processed, then reconstructed, then captured. The choice
        // goes by the pointer alone, so a processed mesh that is empty is still the one shown.
        mesh = scan->processedMesh();
        if (!mesh)
            mesh = scan->reconstructedMesh();
        if (!mesh)
            mesh = scan->capturedMesh();
    }
    // The pointer keeps ownership: without this the QML engine could take the object for its own
    // and delete it during garbage collection.
    if (mesh)
        QQmlEngine::setObjectOwnership(mesh.get(), QQmlEngine::CppOwnership);
    m_mesh = mesh;
    m_meshFaces = mesh ? int(mesh->mesh().faces.size()) : 0;
    // Emitted on every refresh: the same object may hold a new mesh, which the view copies again.
    emit meshChanged();
}

void Controller::setRecording(bool recording)
{
    if (m_recording == recording)
        return;
    m_recording = recording;
    // Reached only on a real change, so the uplink controller, which listens to this signal, is
    // not told twice of the same state.
    emit recordingChanged(recording);
}

// Announces what differs from the values last sent, so calling it too often costs nothing and
// forgetting it leaves the interface out of date. Each value is stored before its signal goes out:
// a slot that leads back here finds nothing new and the signals do not repeat.
void Controller::refreshState()
{
    const bool capturing = isCapturing();
    if (capturing != m_capturing) {
        m_capturing = capturing;
        emit capturingChanged(capturing);
    }
    const bool modeling = isModeling();
    if (modeling != m_modeling) {
        m_modeling = modeling;
        emit modelingChanged(modeling);
    }
    const bool busy = isBusy();
    if (busy != m_busy) {
        m_busy = busy;
        emit busyChanged(busy);
    }
}

} // namespace marv
