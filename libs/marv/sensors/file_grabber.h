#pragma once

// Plays a directory of recorded frame directories ("view????*") as a sensor, one frame after the
// other in name order, then idles. Played frames carry the grabber's serial (the directory's
// name), whatever serial they were recorded with, and no pose, whatever pose they were recorded
// with.

#include <ntk/grabber/rgbd_grabber.h>

#include <QDir>
#include <QStringList>

#include <atomic>

namespace ntk {

class FileGrabber : public RGBDGrabber
{
public:
    // `directoryMode`: the directory holds frame directories (the only form in use). The serial
    // is the directory's own name; the type is the first word of "grabber-type" in the first
    // frame directory, "unknown" without that file.
    FileGrabber(const QString& path, bool directoryMode = true);
    ~FileGrabber() override;

    std::string grabberType() const override { return m_grabberType; }

    // Fails, with the reason logged and kept in errorMessage(), when the directory holds no
    // frame directory.
    bool connectToDevice() override;
    const std::string& errorMessage() const { return m_error; }

    const QStringList& frameDirectories() const { return m_frames; }
    // True once a frame was asked for after the last one: every frame has been played (and, in
    // lock-step, the last one was taken up by whoever asked for the next).
    bool playedThrough() const { return m_playedThrough.load(); }
    // The played folder, absolute.
    QString directory() const { return m_dir.absolutePath(); }

protected:
    void run() override;

private:
    QDir m_dir;
    QStringList m_frames; // absolute paths, sorted by name
    int m_next = 0;
    std::atomic<bool> m_playedThrough{false};
    std::string m_grabberType = "unknown";
    std::string m_error;
};

} // namespace ntk
