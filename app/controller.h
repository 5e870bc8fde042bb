#pragma once

// marv::Controller: the session controller that QML drives. It holds the scanner (the
// multi-scanner), the settings, the task manager, the sensor controller (QML property `sensor`)
// and the uplink controller. Every processing command becomes a task of the action factory and
// runs on the task manager's thread, one at a time: a command given while a task is queued or
// running is refused with the hub error "Already a running task!". The scanner reports on its own
// thread; the controller carries those reports to the GUI thread, where all its signals are
// emitted.

#include <marv/scan/scanner/task_manager.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/sensor_controller.h>
#include <marv/sensors/uplink_controller.h>

#include <ntk/thread/ptr.h>

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace ntk {
struct BoundingBox;
}

namespace marv {

class ApplicationSettings;
class Mesh;
class MultiScanner;
class Scan;

class Controller : public QObject, public ScannerController, public SensorHost, public UplinkWorkflow
{
    Q_OBJECT
    Q_PROPERTY(int currentStep READ currentStep NOTIFY currentStepChanged)
    Q_PROPERTY(marv::SensorController* sensor READ sensor CONSTANT)
    Q_PROPERTY(marv::UplinkController* uplink READ uplink CONSTANT)
    Q_PROPERTY(bool recording READ isRecording NOTIFY recordingChanged)
    Q_PROPERTY(bool capturing READ isCapturing NOTIFY capturingChanged)
    Q_PROPERTY(bool modeling READ isModeling NOTIFY modelingChanged)
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(int scanUpdates READ scanUpdates NOTIFY scanUpdated)
    Q_PROPERTY(marv::Mesh* mesh READ mesh NOTIFY meshChanged)
    Q_PROPERTY(int meshFaces READ meshFaces NOTIFY meshChanged)
    Q_PROPERTY(QString exportFolder READ exportFolder WRITE setExportFolder NOTIFY exportFolderChanged)
    Q_PROPERTY(QString documentsFolder READ documentsFolder CONSTANT)

public:
    static constexpr const char* kAlreadyRunning = "Already a running task!";
    static constexpr int kRecordingStep = 1;
    // The step that shows a scan's model (a loaded scan goes there).
    static constexpr int kReviewingStep = 2;
    // The hub image of the newest sensor frame's colour, which the Recording page shows.
    static constexpr const char* kSensorImage = "color";

    // `tasks` replaces the controller's own task manager (whose thread it starts); `detection`
    // finds the sensors for the sensor controller (none: no sensor is found).
    Controller(const ntk::Ptr<MultiScanner>& scanner, ApplicationSettings* settings, QObject* parent = nullptr,
               std::unique_ptr<TaskManager> tasks = {}, SensorDetection detection = {});
    ~Controller() override;

    const ntk::Ptr<MultiScanner>& scanner() const { return m_scanner; }
    SensorController* sensor() const { return m_sensor.get(); }
    UplinkController* uplink() const { return m_uplink.get(); }
    TaskManager* taskManager() const { return m_tasks.get(); }

    // The workflow step shown, -1 before the first (1 is the recording step).
    int currentStep() const override { return m_currentStep; }
    bool isRecording() const override { return m_recording; }
    bool isCapturing() const;
    bool isModeling() const;
    // A task is queued or running.
    bool isBusy() const;
    // The scanner is running and idle and the current scan holds no frame yet.
    bool isReadyToRecord() const override;
    bool roadshow() const override;
    int uplinkSessionConfig() const override;
    int uplinkColorGainMode() const override;
    // Scan updates carried to the GUI thread so far.
    int scanUpdates() const { return m_scanUpdates; }
    // The newest modelled frame that the scan recorded, taken on the scanner's thread as it
    // reported it: the scan's frame count then, and the frames the first sensor had delivered by
    // then (-1 before any). In lock-step the sensor is asked for the next frame only after that
    // report, so the pair says which delivered frame was the last recorded one, however late the
    // GUI thread reads it.
    struct RecordedFrameMark {
        int recordedFrames = -1;
        qint64 sensorFrames = -1;
    };
    RecordedFrameMark lastRecordedFrame() const;
    // The scan's newest mesh: processed, else reconstructed, else captured (null without one).
    marv::Mesh* mesh() const { return m_mesh.get(); }
    // The faces of mesh() when it was last refreshed (QML reads this, not the mesh object, which
    // may belong to another thread).
    int meshFaces() const { return m_meshFaces; }
    // Where the Sharing step writes its exports: the parameter "export_dir" when given, else
    // "Maravel" in the user's documents.
    QString exportFolder() const { return m_exportFolder; }
    void setExportFolder(const QString& folder);
    // Where scans are saved and opened from by default: the user's documents.
    static QString documentsFolder();
    // The scan a saved-scan name stands for: a ".zip" archive or a ".mrvs" folder (the suffix is
    // added to any other name).
    static QString scanTargetFor(const QString& path);

    // ScannerController (onScanUpdate on the scanner's thread).
    void onNewScan() override;
    void onScanUpdate(const ntk::Ptr<ScanUpdate>& update) override;
    void onScanPathChanged(const QString& path) override;

    // SensorHost.
    ntk::Ptr<GrabberSet> grabberSet() const override;
    void setGrabberSet(const ntk::Ptr<GrabberSet>& grabbers) override;
    bool noSensors() const override;
    void switchScanner(float minDepth, float maxDepth) override;
    void startScanner() override;

public slots:
    void setCurrentStep(int step, const QString& name);
    void gotoRecordingStep() override;
    void nextStep() override;

    void setModelingPaused(bool paused) override;
    void setCapturePaused(bool paused) override;
    void processOneFrame();

    // Starts a new scan in a fresh folder when the scanner has none.
    void newScan();
    // Resumes capture and modelling; refused while a task runs.
    bool startRecording();
    // Stops modelling and finalizes the live model (scanner task "stop").
    bool stopRecording();
    // Pauses, saves all changes, then asks the application for a new scan (the hub's "reset").
    bool finalizeCurrentScanAndStartNewScan();

    // Scan commands; each returns whether it was queued.
    bool reconstruct();
    bool cleanMesh();
    bool fillHoles();
    bool simplifyMesh(int targetNumFaces);
    bool planeCut(double ymin);
    bool advancedColorize(bool enableInpainting, double minResolution, bool faceMode);
    bool simpleColorize(bool enableInpainting, double minResolution);
    bool seamlessColorize();
    bool inpaintMissingColors();
    // The colourise command: the advanced colouring with `prioritiseFirstFrame` as its face mode
    // when `highestQuality`, else the simple one; both followed by inpainting.
    bool colorize(bool highestQuality, bool prioritiseFirstFrame, double minResolution);
    bool vertexColorize();
    // Exports the current mesh to `path` (".ply", ".obj" ...) with the colouring `coloringMethod`:
    // "per-vertex" keeps the vertex colours, any other method bakes them into a texture, none (an
    // empty text) leaves the choice to the export.
    bool exportMesh(const QString& path, const QString& coloringMethod);
    bool saveAllChanges();
    // "--load": openScan for a stored scan folder; a path that is not one is a hub error.
    bool loadScan(const QString& path);
    // True when nothing is at `path`; else asks the user (through the confirmation relay) whether
    // to replace it, and on a refusal says so with the hub message "<path> was kept.".
    bool mayReplace(const QString& path);
    // The Sharing step's commands: exportMesh and a copy of the scan (scanTargetFor) at a place
    // the user chose; neither replaces anything unless the user confirms it.
    bool exportMeshAs(const QString& path, const QString& coloringMethod);
    bool saveScanAs(const QString& path);
    // Opens a stored scan (a ".mrvs" folder or a zip archive of one) as the current scan and,
    // once it is read, asks for the Reviewing step. Its frames cannot be recorded to: Record is
    // refused until a new scan is started.
    bool openScan(const QString& path);

    // Box edits; nothing happens without a current scan.
    void moveReconstructionBoundingBox(double dx, double dy, double dz);
    void scaleReconstructionBoundingBox(float scale);

    // Stops the sensors' grabbers, the task manager's and the scanner's threads and waits for
    // them. Safe to call more than once.
    void stop();

signals:
    void currentStepChanged(int step, QString name);
    void capturingChanged(bool capturing);
    void recordingChanged(bool recording);
    void modelingChanged(bool modeling);
    void busyChanged(bool busy);
    void scanUpdated();
    void meshChanged();
    void exportFolderChanged(QString folder);
    void newScanStarted();
    void scanPathChanged(QString path);
    void gotoStepRequested(int step);
    void nextStepRequested();
    // A task of a command finished (GUI thread).
    void taskFinished(QString name);
    // openScan read the scan at `path`, which is now the current scan.
    void scanOpened(QString path);

private slots:
    void onTaskFinished(marv::TaskPtr task);

private:
    void connectUplink();
    // The guard of every command: no task queued or running (else the hub error), except for the
    // follow-ups of a command that has just queued its own task (followWith).
    bool checkIdle();
    // Runs `commands`, other commands of this controller, as the follow-ups of the one that has
    // just queued its task: that task does not make them refuse.
    void followWith(const std::function<void()>& commands);
    // Queues the action's task for the current scan; false without a scan or a task.
    bool queueAction(const char* action, const QString& label, const QVariantMap& parameters = {});
    void queue(const TaskPtr& task, const QString& label);
    void setRecording(bool recording);
    // Makes a scan read by openScan the current one.
    void installOpenedScan(const ntk::Ptr<Scan>& scan, const QString& path);
    // Processing, colouring and export work on the scan's processed mesh: when it is missing or
    // empty (or `replace`), it becomes a copy of the reconstructed mesh, else of the captured one.
    static void seedProcessedMesh(Scan& scan, bool replace);
    // The reconstruction preset of the current scanner ("body", "room", ...).
    QString sceneType() const;
    // Gives the current scan the box of the "bbox" option ("--bbox"), when one was read.
    void applyStartBox();
    // The back ends asked for with "--icp" or "--kinfu", and the frames kept while recording
    // ("--subsampling"), for the scanners to come and the Reconstruct command.
    void applyScanningOptions();
    // A loaded scan (the result of `task`) becomes the current one.

    // Publishes the colour of the scan's newest frame as the hub image kSensorImage (any thread).
    static void publishSensorImage(const Scan& scan);
    void refreshState();
    void refreshMesh();

    ntk::Ptr<MultiScanner> m_scanner;
    ApplicationSettings* m_settings;
    std::unique_ptr<TaskManager> m_tasks;
    std::unique_ptr<SensorController> m_sensor;
    std::unique_ptr<UplinkController> m_uplink;
    int m_currentStep = -1;
    QString m_reconstructionMethod;
    QString m_currentStepName;
    bool m_recording = false;
    bool m_capturing = false;
    bool m_modeling = false;
    bool m_busy = false;
    bool m_stopped = false;
    bool m_queueingFollowUps = false; // inside followWith
    int m_scanUpdates = 0;
    mutable std::mutex m_updateMutex;
    ntk::Ptr<ScanUpdate> m_lastUpdate; // m_updateMutex
    RecordedFrameMark m_lastRecorded; // m_updateMutex
    ntk::Ptr<Mesh> m_mesh;
    int m_meshFaces = 0;
    QString m_exportFolder;
    // The box of every new scan ("--bbox"); null: the scanner's own.
    std::unique_ptr<ntk::BoundingBox> m_startBox;
    // The reconstructed mesh when the last reconstruction was queued (compared, never used).
    const Mesh* m_reconstructionBefore = nullptr;
};

} // namespace marv
