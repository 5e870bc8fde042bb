#pragma once

// marv::ScannerParameters: the settings of one scan, edited by the user interface through its Qt
// properties, copied by the multi-scanner into the scanner it creates, and turned by the scene
// scanners into the reconstruction settings, the depth range and the scanning box.

#include <QObject>
#include <QStringList>
#include <QString>

namespace marv {

// Negative sizes, percentages and depths mean "not set": the scene scanners choose them.
class ScannerParameters : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString scanPath MEMBER scanPath)
    Q_PROPERTY(QString scanConfigFile MEMBER scanConfigFile)
    Q_PROPERTY(ScannerId scannerId MEMBER scannerId)
    Q_PROPERTY(float boundingBoxSizeX MEMBER boundingBoxSizeX)
    Q_PROPERTY(float boundingBoxSizeY MEMBER boundingBoxSizeY)
    Q_PROPERTY(float boundingBoxSizeZ MEMBER boundingBoxSizeZ)
    Q_PROPERTY(float boundingBoxYCenterAsHeightPercent MEMBER boundingBoxYCenterAsHeightPercent)
    Q_PROPERTY(float minDepth MEMBER minDepth)
    Q_PROPERTY(float maxDepth MEMBER maxDepth)
    Q_PROPERTY(FeedbackMode feedbackMode MEMBER feedbackMode)
    Q_PROPERTY(FeedbackQuality feedbackQuality MEMBER feedbackQuality)
    Q_PROPERTY(RecordingMode recordingMode MEMBER recordingMode)
    Q_PROPERTY(bool enableSurfelsLiveModeler MEMBER enableSurfelsLiveModeler)
    Q_PROPERTY(bool enableDetectTrackLoss MEMBER enableDetectTrackLoss)
    Q_PROPERTY(int frameSubsampling MEMBER frameSubsampling)

public:
    enum FeedbackMode {
        InvalidFeedbackMode = -1,
        NoFeedback = 0,
        CPUFeedback = 1,
        GPUFeedback = 2,
        OpenCLFeedback = 3,
        LastFeedbackMode = 4,
    };
    Q_ENUM(FeedbackMode)

    enum FeedbackQuality {
        InvalidFeedbackQuality = -1,
        LowQuality = 0,
        MediumQuality = 1,
        HighQuality = 2,
        VeryHighQuality = 3,
        LastFeedbackQuality = 4,
    };
    Q_ENUM(FeedbackQuality)

    enum RecordingMode {
        InvalidRecordingMode = -1,
        NoRecording = 0,
        RecordAllFrames_Disabled = 1,
        RecordKeyFrames_Disabled = 2,
        RecordSmartKeyFrames = 3,
        RecordProcessed_Disabled = 4,
        RecordFramesWithPose = 5,
        LastRecordingMode = 6,
    };
    Q_ENUM(RecordingMode)

    enum ScannerId {
        InvalidScannerId = -1,
        DefaultScannerId = 0,
        BodyScannerId = 0,
        RoomScannerId = 1,
        HalfRoomScannerId = 2,
        OpenSpaceScannerId = 3,
        SmallObjectScannerId = 4,
        GpuRoomScannerId = 5,
        NumScannerIds = 6,
    };
    Q_ENUM(ScannerId)

    // Feedback mode GPUFeedback when this machine supports GPU fusion, CPUFeedback otherwise.
    explicit ScannerParameters(QObject* parent = nullptr);
    ~ScannerParameters() override;

    // Copies the fifteen values of `other` (nothing else; no signal).
    void copyValuesFrom(const ScannerParameters& other);

    QString scanPath = QStringLiteral("new_scan.mrvs");
    QString scanConfigFile;
    ScannerId scannerId = BodyScannerId;
    float boundingBoxSizeX = -1; // metres
    float boundingBoxSizeY = -1;
    float boundingBoxSizeZ = -1;
    float boundingBoxYCenterAsHeightPercent = -1; // fraction 0..1 of the box height
    float minDepth = -1; // metres
    float maxDepth = -1;
    FeedbackMode feedbackMode = CPUFeedback;
    FeedbackQuality feedbackQuality = MediumQuality;
    RecordingMode recordingMode = RecordFramesWithPose;
    bool enableSurfelsLiveModeler = false;
    bool enableDetectTrackLoss = true;
    // While recording, one synchronized frame set in this many is modelled and recorded (1: all).
    int frameSubsampling = 1;
    // The frames come in lock-step (a synchronous playback waits for each to be taken in): the
    // scan's writer then waits for the disk instead of dropping a frame when it falls behind.
    bool lockStep = false;
};

// The scene name stored as the scan's "scanner-id": "body", "room", "half-room", "open-space",
// "small-object"; "unknown" for any other id.
QString scannerIdName(int id);
// The id of one of those five names (exact, case-sensitive), -1 for anything else.
int scannerIdFromName(const QString& name);
// The five names in id order.
QStringList scannerIdNames();

// Registers the creatable type "ScannerParameters" and the enumeration "ScannerId" in the QML
// module "marv" 0.1.
void registerScannerParametersQmlTypes();

} // namespace marv
