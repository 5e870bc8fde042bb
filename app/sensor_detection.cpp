#include "sensor_detection.h"

#include <marv/sensors/bvr_file_grabber.h>
#include <marv/sensors/file_grabber.h>
#include <ntk/camera/rgbd_calibration.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>

#include <QDir>
#include <QFileInfo>

namespace marv {

namespace {

const char* const kFrameFolders = "view????*";

bool holdsFrameFolders(const QDir& folder, const char* pattern)
{
    return !folder.entryList(QStringList{QString::fromLatin1(pattern)}, QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
}

// A new calibration read from `path`; null (with a verbose line) when it cannot be read.
ntk::Ptr<ntk::RGBDCalibration> loadCalibration(const QString& path)
{
    auto calibration = ntk::makePtr<ntk::RGBDCalibration>();
    try {
        calibration->loadFromFile(path);
    } catch (const std::exception& e) {
        ntk_log_verbose("Warning: could not load calibration file %s (%s)", path.toUtf8().constData(), e.what());
        return ntk::Ptr<ntk::RGBDCalibration>();
    }
    return calibration;
}

std::vector<ntk::Ptr<ntk::RGBDGrabber>> playFrameFolders(const ntk::ParameterSet& parameters,
                                                         const QString& directory, bool synchronous)
{
    QString calibrationDir = parameters.getParameter("calibration_dir", QString()).toString();
    const QString calibrationFile = parameters.getParameter("calibration_file", QString()).toString();
    if (calibrationDir.isEmpty() && calibrationFile.isEmpty())
        calibrationDir = directory;
    std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers;
    for (const QString& folder : recordedSensorFolders(directory)) {
        auto grabber = ntk::makePtr<ntk::FileGrabber>(folder);
        if (!grabber->connectToDevice()) {
            ntk_log_error("Cannot play the frame folder %s: %s", qPrintable(folder), grabber->errorMessage().c_str());
            continue;
        }
        if (!calibrateRecordedSensor(*grabber, calibrationDir, calibrationFile)) {
            // The scanner only takes frames of calibrated sensors.
            ntk_log_error("Cannot play the frame folder %s: it has no calibration.", qPrintable(folder));
            continue;
        }
        grabber->setSynchronous(synchronous);
        grabbers.push_back(grabber);
    }
    return grabbers;
}

} // namespace

QStringList recordedSensorFolders(const QString& directory)
{
    const QDir root(directory);
    if (holdsFrameFolders(root, kFrameFolders))
        return {root.absolutePath()};
    QStringList folders;
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir sensor(root.absoluteFilePath(name));
        if (!holdsFrameFolders(sensor, "view*")) {
            ntk_log_warning("Warning, directory %s has no images, skipping.", sensor.absolutePath().toLatin1().constData());
            continue;
        }
        folders << sensor.absolutePath();
    }
    return folders;
}

bool calibrateRecordedSensor(ntk::FileGrabber& grabber, const QString& calibrationDir,
                             const QString& calibrationFile)
{
    QString path = calibrationFile;
    if (path.isEmpty() && !calibrationDir.isEmpty())
        path = QDir(calibrationDir).filePath(QStringLiteral("calibration-%1.yml")
                                                 .arg(QString::fromStdString(grabber.cameraSerial())));
    ntk::Ptr<ntk::RGBDCalibration> calibration;
    if (!path.isEmpty() && QFileInfo::exists(path))
        calibration = loadCalibration(path);
    // A recording carries the calibration it was made with: take its first frame's.
    if (!calibration && !grabber.frameDirectories().isEmpty()) {
        const QString recorded = QDir(grabber.frameDirectories().front()).filePath("calibration.yml");
        if (QFileInfo::exists(recorded))
            calibration = loadCalibration(recorded);
    }
    if (!calibration) {
        ntk_log_verbose("Warning: sensor calibration data is missing.");
        return false;
    }
    grabber.setCalibration(calibration);
    return true;
}

SensorDetection sensorDetectionFor(const ntk::ParameterSet& parameters)
{
    const QString directory = parameters.getParameter("directory", QString()).toString();
    const QString recording = parameters.getParameter("bvr_file", QString()).toString();
    const bool synchronous = parameters.getParameter("synchronous", false).toBool();
    // Copied now: the detection runs on a pool thread.
    auto options = std::make_shared<ntk::ParameterSet>();
    for (const char* key : {"calibration_dir", "calibration_file"})
        if (parameters.hasParameter(key))
            options->setParameter(key, parameters.getParameter(key));
    return [directory, recording, synchronous, options]() {
        std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers;
        if (!recording.isEmpty()) {
            // A recording file takes precedence over frame folders.
            if (!QFileInfo(recording).isFile()) {
                ntk_log_error("Bvr file '%s'' does not exists.", recording.toUtf8().constData());
                return grabbers;
            }
            auto grabber = ntk::makePtr<ntk::BvrFileGrabber>(recording.toStdString());
            if (grabber->connectToDevice()) {
                grabber->setSynchronous(synchronous);
                grabbers.push_back(grabber);
            }
        } else if (!directory.isEmpty()) {
            grabbers = playFrameFolders(*options, directory, synchronous);
        }
        return grabbers;
    };
}

} // namespace marv
