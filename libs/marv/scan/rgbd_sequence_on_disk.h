#pragma once

// marv::RgbdSequenceOnDisk: a recorded sequence whose frames live on disk, one frame folder per
// frame below the sequence directory (for a scan: its "images" folder):
//
//   <directory>/<serial>/view-%08d          a depth (or combined) frame; %08d is the frame index
//   <directory>/<serial>/view-%08d-color    a colour-only frame (frame version 2 or more)
//
// Frames are written when added: at once, or, when the sequence is buffered (while recording), by
// a background writer with a queue of 30 frames (marv::BufferedSerializer). Frames are read back
// on demand and run through the RGB-D processor of their grabber type.

#include <marv/scan/rgbd_sequence.h>

#include <QString>

#include <memory>
#include <vector>

namespace marv {

class RgbdSequenceOnDisk : public RgbdSequence
{
public:
    // Queue length of the background writer.
    static constexpr int kWriteQueueBound = 30;

    // Empty, unbuffered, directory "debug_sequence".
    RgbdSequenceOnDisk();
    // Waits for the queued writes, then stops the background writer; frames on disk stay.
    ~RgbdSequenceOnDisk() override;

    int size() const override;
    // Drops the queued writes, removes every entry and, unless the directory text is empty, the
    // sequence directory.
    void clear() override;
    // Appends the frame's entry and writes the frame: queued when buffered (the frame is shared
    // with the writer and must not change any more); otherwise at once, raising ntk::exception
    // (and adding no entry) when it cannot be written. The frame's calibration becomes the one
    // given to every frame read back.
    void addFrame(const ntk::Ptr<ntk::RGBDImage>& frame) override;
    ntk::Ptr<ntk::RGBDImage> frameByName(const std::string& name) override;
    // The frame read from its folder, given its entry's calibration (that of its sensor; the
    // sequence's when the entry has none), processed, and carrying the entry's info; null when
    // absent or unreadable (logged).
    ntk::Ptr<ntk::RGBDImage> frameAt(int index) override;
    void rewriteFrameByName(const std::string& name, const ntk::Ptr<ntk::RGBDImage>& frame) override;
    void rewriteFrameAt(int index, const ntk::Ptr<ntk::RGBDImage>& frame) override;
    void setInfoByName(const std::string& name, const ntk::RGBDImageInfo& info) override;
    ntk::Ptr<SensorList> sensors() override;
    // Waits for every queued write and the one in progress, then keeps, in order, the entries
    // whose folder exists (rewriting their info files) and drops the others. False (logged) when
    // an info file could not be written.
    bool flush() override;

    void setDirectory(const QString& path);
    QString directory() const;
    // Appends one entry per frame folder found below the directory: serial folders in name order,
    // and in each the "view*" folders in name order. Folders without any frame image (a colour,
    // depth, amplitude or intensity file) are no frames and are skipped before their info is
    // read; folders with a frame image that is not whole (cut by a full disk or a killed
    // writer), whose info cannot be read, or whose info names another folder, are skipped too,
    // each with a warning, and listed by unreadableFrames.
    void loadFromDirectory();
    // The frame folders the last loadFromDirectory skipped although they hold frame images, with
    // the reason (absolute folder path).
    struct UnreadableFrame
    {
        QString folder;
        QString reason;
    };
    std::vector<UnreadableFrame> unreadableFrames() const;
    // Whether loadFromDirectory takes a folder of this name, below a serial folder, for a view.
    static bool isViewFolderName(const QString& name);
    // Whether `path`, relative to a view folder ("raw/color.png"), names one of the frame images
    // whose presence as a file makes the folder a frame.
    static bool isFrameImageFile(const QString& path);

    void setBuffered(bool buffered);
    // A buffered write into a full queue waits for room instead of dropping a frame (for a
    // producer that runs in lock-step with the pipeline).
    void setWaitForRoom(bool wait);
    // Waits until every queued frame write, and the one in progress, has ended.
    void waitUntilWritten();
    // Frames the background writer lost to overload, and writes that failed.
    int droppedFrames() const;
    int failedWrites() const;

    // What became of the frames added since the last call (a recording's stop asks).
    struct WriteOutcome
    {
        int frames = 0;         // entries of the sequence now, every one on disk
        int lostToOverload = 0; // dropped because the disk could not keep up
        int failed = 0;         // whose write failed (their cut folders are gone)
        QString lastFailure;    // what the last failed write said
        QString directory;
        // The user's notice of the frames lost ("" when none was): how many frames the recording
        // holds, how many could not be written and why.
        QString notice() const;
    };
    // Waits for every queued write and the one in progress, drops the entries whose frame did not
    // reach the disk, and says what was lost since the last call.
    WriteOutcome settleWrites();

    // Folder of a frame described by `info`, and of the entry at `index` (empty when absent).
    QString frameDirectory(const ntk::RGBDImageInfo& info) const;
    QString frameDirectoryAt(int index) const;

    // Removes the view folders of every serial folder, the serial folders, then the directory;
    // false (logged) when the directory is missing or something could not be removed.
    bool removeDirectory();

private:
    struct Writer;

    void writeFrame(const ntk::Ptr<ntk::RGBDImage>& frame);

    std::unique_ptr<Writer> m_writer;
    bool m_buffered = false;
    std::vector<UnreadableFrame> m_unreadable;
    int m_reportedDropped = 0; // losses already told by settleWrites
    int m_reportedFailed = 0;
};

} // namespace marv
