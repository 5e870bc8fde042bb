#include "file_grabber.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <QFile>

namespace ntk {

namespace {

constexpr int kIdleSleepMsecs = 50;  // at the end of the list
constexpr int kFrameSleepMsecs = 10; // after each frame

} // namespace

FileGrabber::FileGrabber(const QString& path, bool /*directoryMode*/) : m_dir(path)
{
    m_cameraSerial = m_dir.dirName().toStdString();
    const QStringList names =
        m_dir.entryList(QStringList{"view????*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names)
        m_frames.append(m_dir.absoluteFilePath(name));
    if (m_frames.isEmpty()) {
        m_error = "No view???? images in given directory.";
        return;
    }
    QFile typeFile(QDir(m_frames.front()).filePath("grabber-type"));
    if (typeFile.open(QIODevice::ReadOnly)) {
        const QStringList words = QString::fromUtf8(typeFile.readAll()).split(QRegExp("\\s+"), Qt::SkipEmptyParts);
        m_grabberType = words.isEmpty() ? std::string() : words.front().toStdString();
    }
}

FileGrabber::~FileGrabber() { stopAndWait(); }

bool FileGrabber::connectToDevice()
{
    if (!m_error.empty()) {
        ntk_log_error("%s", m_error.c_str());
        return false;
    }
    m_connected = true;
    return true;
}

void FileGrabber::run()
{
    setThreadShouldExit(false);
    {
        WriteLocker lock(m_frameLock);
        m_currentImage.setCalibration(m_calibration);
        m_currentImage.infoRef().serial = m_cameraSerial;
    }
    // A frame that fails to load does not use up a frame request: the next one is tried at once.
    bool retry = false;
    while (!threadShouldExit()) {
        if (!retry)
            waitForNewEvent();
        retry = false;
        if (threadShouldExit())
            break;
        if (m_next >= m_frames.size()) {
            m_playedThrough.store(true);
            sleepMsecs(kIdleSleepMsecs);
            continue;
        }
        const QString frame = m_frames[m_next++];
        bool loaded = true;
        {
            WriteLocker lock(m_frameLock);
            try {
                m_currentImage.loadFromDir(frame, m_calibration, nullptr);
                // The scanner knows the sensor by the grabber's serial: a "serial" file recorded
                // under another name must not make its frames those of an unknown sensor.
                m_currentImage.infoRef().serial = m_cameraSerial;
                // A sensor knows no pose: one recorded with the frame (the pose a scanner, or a
                // motion-capture system, gave it in the recording's own world) would place the
                // camera of a new scan there, away from its scanning box.
                m_currentImage.infoRef().estimatedPose = Pose3D();
                m_currentImage.infoRef().timestamp = relativeTimestamp(double(currentTimeMsecs()));
            } catch (const std::exception& e) {
                ntk_log_error("Could not load frame %s: %s", frame.toUtf8().constData(), e.what());
                loaded = false;
            }
        }
        if (!loaded) {
            retry = true;
            continue;
        }
        sleepMsecs(kFrameSleepMsecs);
        signalNewFrame();
    }
}

} // namespace ntk
