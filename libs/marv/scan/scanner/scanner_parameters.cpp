/*
 * Holds the scan settings' start-up default and copying, the mapping between scene ids and names,
 * and the QML registration. One name table, indexed by id, serves the lookups in both directions
 * and the list.
 */
#include "scanner_parameters.h"

#include <marv/reconstruct/gpu_fusion_check.h>

#include <QtQml>

namespace marv {

namespace {

// The order must follow the ScannerId values 0 to 4, because the index is the id: index 2 gives
// "half-room", which is HalfRoomScannerId.
const char* const kSceneNames[] = {"body", "room", "half-room", "open-space", "small-object"};
constexpr int kSceneNameCount = 5;

} // namespace

ScannerParameters::ScannerParameters(QObject* parent) : QObject(parent)
{
    // Replaces the member's CPUFeedback initialiser; the support check is made with default fusion
    // parameters, not those of a particular scan.
    feedbackMode = checkGpuFusionSupport(KinectFusion::Params()) ? GPUFeedback : CPUFeedback;
}

ScannerParameters::~ScannerParameters() = default;

void ScannerParameters::copyValuesFrom(const ScannerParameters& other)
{
    // A QObject cannot be copied by assignment, so the values are listed one by one; a setting
    // left out of the list would keep its old value in the target.
    if (&other == this)
        return;
    scanPath = other.scanPath;
    scanConfigFile = other.scanConfigFile;
    scannerId = other.scannerId;
    boundingBoxSizeX = other.boundingBoxSizeX;
    boundingBoxSizeY = other.boundingBoxSizeY;
    boundingBoxSizeZ = other.boundingBoxSizeZ;
    boundingBoxYCenterAsHeightPercent = other.boundingBoxYCenterAsHeightPercent;
    minDepth = other.minDepth;
    maxDepth = other.maxDepth;
    feedbackMode = other.feedbackMode;
    feedbackQuality = other.feedbackQuality;
    recordingMode = other.recordingMode;
    enableSurfelsLiveModeler = other.enableSurfelsLiveModeler;
    enableDetectTrackLoss = other.enableDetectTrackLoss;
    frameSubsampling = other.frameSubsampling;
    lockStep = other.lockStep;
}

QString scannerIdName(int id)
{
    if (id < 0 || id >= kSceneNameCount)
        return QStringLiteral("unknown");
    return QString::fromLatin1(kSceneNames[id]);
}

int scannerIdFromName(const QString& name)
{
    for (int id = 0; id < kSceneNameCount; ++id)
        if (name == QLatin1String(kSceneNames[id]))
            return id;
    // "unknown" is not in the table, so the name given for id 5, for instance, comes back as -1.
    return -1;
}

QStringList scannerIdNames()
{
    QStringList names;
    for (int id = 0; id < kSceneNameCount; ++id)
        names << QString::fromLatin1(kSceneNames[id]);
    return names;
}

void registerScannerParametersQmlTypes()
{
    qmlRegisterType<ScannerParameters>("marv", 0, 1, "ScannerParameters");
    qmlRegisterUncreatableMetaObject(ScannerParameters::staticMetaObject, "marv", 0, 1, "ScannerId",
                                     QStringLiteral("ScannerId is an enumeration"));
}

} // namespace marv
