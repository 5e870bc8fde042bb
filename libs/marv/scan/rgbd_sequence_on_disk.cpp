/*
 * Keeps the list of frame entries in memory and the frames themselves in folders, whose paths are
 * computed from each entry's info: that info is the only link between an entry and its data. Added
 * frames pass through writeFrame to a background queue or straight to disk. frameAt goes the other
 * way, loading the folder and laying the entry's calibration and info over the result. An entry
 * can exist before its folder does or after its frame was lost, so flush and settleWrites wait for
 * the queue and then drop entries without a folder. loadFromDirectory rebuilds the list from the
 * folders.
 */
#include "rgbd_sequence_on_disk.h"

#include <marv/scan/buffered_serializer.h>
#include <marv/scan/frame_file_check.h>
#include <marv/scan/frame_directory_writer.h>
#include <marv/scan/rgbd_image_serializer.h>

#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_system.h>

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <set>

namespace marv {

namespace {

RgbdSequenceEntry makeEntry(const ntk::RGBDImageInfo& info)
{
    RgbdSequenceEntry entry;
    entry.info = info;
    entry.name = info.frameName();
    entry.selected = true;
    return entry;
}

QString cleanAbsolutePath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The returned pointer points into `storage` and holds only until that array changes or is
// destroyed, so a log call with two converted texts needs two arrays.
const char* local8Bit(const QString& text, QByteArray& storage)
{
    storage = text.toLocal8Bit();
    return storage.constData();
}

// The image files of a frame folder (those RGBDImage::loadFromDir reads). A folder holding none
// of them (only a timestamp, say) is no frame: it is skipped before its information is read.
const char* const kFrameImageFiles[] = {
    "raw/color.png",       "raw/color.bmp",       "raw/color.jpg",       "color.png",
    "raw/depth.raw",       "raw/depth.yml",       "raw/depth16bits.raw", "raw/depth16bits.yml",
    "raw/depth16bits.lzf", "raw/depth16bits.lz4", "raw/amplitude.raw",   "raw/amplitude.yml",
    "raw/amplitude.png",   "raw/intensity.raw",   "raw/intensity.yml",   "raw/intensity.png",
};

// The folders below a serial folder that are taken for views (matched as QDir matches name
// filters: without regard to case).
const char* const kViewFolderPattern = "view*";

bool holdsFrameImages(const QString& folder)
{
    for (const char* name : kFrameImageFiles)
        if (QFileInfo(folder + "/" + name).isFile())
            return true;
    return false;
}

// Why one of the frame images of `folder` is not whole; empty when all are.
QString frameImagesDamage(const QString& folder)
{
    // Each damaged image is listed, not just the first. Missing ones are passed over, since a
    // frame need not have every kind.
    QStringList damaged;
    for (const char* name : kFrameImageFiles) {
        const QString path = folder + "/" + name;
        if (!QFileInfo(path).isFile())
            continue;
        const QString damage = frameFileDamage(path);
        if (!damage.isEmpty())
            damaged << QString::fromLatin1(name) + " " + damage;
    }
    return damaged.join(", ");
}

} // namespace

struct RgbdSequenceOnDisk::Writer
{
    Writer() : backgroundWriter(std::make_unique<RgbdImageSerializer>(), kWriteQueueBound) {}

    BufferedSerializer<FramePtr> backgroundWriter;
    RgbdImageSerializer directWriter;
    // Given to a frame read back whose entry has no calibration: that of the last added frame, or
    // of the first frame of the last serial folder loaded.
    ntk::Ptr<ntk::RGBDCalibration> calibration;
    QString directory = "debug_sequence";
};

RgbdSequenceOnDisk::RgbdSequenceOnDisk() : m_writer(new Writer()) {}

RgbdSequenceOnDisk::~RgbdSequenceOnDisk()
{
    // Frames handed to the sequence are recorded data: let the queued ones land.
    m_writer->backgroundWriter.waitUntilWritten();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_entries.clear();
}

int RgbdSequenceOnDisk::size() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return int(m_entries.size());
}

void RgbdSequenceOnDisk::clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Discarded before the folders are removed: a queued write that ran afterwards would put its
    // folder back.
    m_writer->backgroundWriter.discardPending();
    m_entries.clear();
    // QDir takes an empty path for the current working directory, and removeDirectory would then
    // work on that.
    if (!m_writer->directory.isEmpty())
        removeDirectory();
}

void RgbdSequenceOnDisk::addFrame(const ntk::Ptr<ntk::RGBDImage>& frame)
{
    if (!frame)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // When buffered, the entry is made before the frame is shared with the writer thread. When
    // unbuffered, the write comes first: if it throws, no entry is left for a frame that is not on
    // disk, and the calibration below is not changed either.
    if (m_buffered) {
        m_entries.push_back(makeEntry(frame->info()));
        writeFrame(frame);
    } else {
        writeFrame(frame);
        m_entries.push_back(makeEntry(frame->info()));
    }
    m_writer->calibration = frame->calibration();
}

ntk::Ptr<ntk::RGBDImage> RgbdSequenceOnDisk::frameByName(const std::string& name)
{
    // Held from the lookup to the read, so no other thread can shift the index in between; frameAt
    // takes the recursive mutex again.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int index = indexOf(name);
    if (index < 0)
        return ntk::Ptr<ntk::RGBDImage>();
    return frameAt(index);
}

ntk::Ptr<ntk::RGBDImage> RgbdSequenceOnDisk::frameAt(int index)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const RgbdSequenceEntry entry = infoAt(index);
    if (entry.name.empty())
        return ntk::Ptr<ntk::RGBDImage>();
    const QString folder = frameDirectory(entry.info);
    // The entry's frame may still be queued, or may have been dropped or failed to be written;
    // that gives null without a log line.
    if (!QFileInfo(folder).isDir())
        return ntk::Ptr<ntk::RGBDImage>();
    QByteArray text;
    try {
        FramePtr frame = m_writer->directWriter.load(ntk::SerializerTarget::forDirectory(folder));
        // Each sensor's frames with that sensor's calibration.
        frame->setCalibration(entry.info.calibration ? entry.info.calibration : m_writer->calibration);
        ntk::RGBDProcessorParams params;
        params.grabberType = entry.info.grabberType;
        std::unique_ptr<ntk::RGBDProcessor> processor = ntk::createRGBDProcessor(params);
        processor->processImage(*frame);
        // Set last, over whatever was loaded: a change made by setInfoByName shows in frames read
        // later even while the files still hold the old info.
        frame->infoRef() = entry.info;
        return frame;
    } catch (const std::exception& e) {
        ntk_log_warning("Could not read the frame in %s: %s", local8Bit(folder, text), e.what());
        return ntk::Ptr<ntk::RGBDImage>();
    }
}

// The name plays no part: the frame's own info decides the folder, and a buffered sequence queues
// this write too.
void RgbdSequenceOnDisk::rewriteFrameByName(const std::string& /*name*/, const ntk::Ptr<ntk::RGBDImage>& frame)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (frame)
        writeFrame(frame);
}

void RgbdSequenceOnDisk::rewriteFrameAt(int /*index*/, const ntk::Ptr<ntk::RGBDImage>& frame)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (frame)
        writeFrame(frame);
}

void RgbdSequenceOnDisk::setInfoByName(const std::string& name, const ntk::RGBDImageInfo& info)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int index = indexOf(name);
    // Lookups go on using the old name, but the folder is computed from the new info. With another
    // serial or frame index the entry points at another folder, and flush drops it if that folder
    // does not exist.
    if (index >= 0)
        m_entries[size_t(index)].info = info;
}

ntk::Ptr<SensorList> RgbdSequenceOnDisk::sensors()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ntk::Ptr<SensorList> list(new SensorList());
    std::set<std::string> seen;
    for (const RgbdSequenceEntry& entry : m_entries) {
        // insert reports false for a serial already seen, so the first entry of a serial supplies
        // the description: serials A, B, A give A and B.
        if (!seen.insert(entry.info.serial).second)
            continue;
        // A frame read back carries its entry's info: the entry tells everything needed.
        list->emplace_back(entry.info.grabberType, entry.info.serial, entry.info.calibration);
    }
    return list;
}

bool RgbdSequenceOnDisk::flush()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Must precede the folder checks: a frame still queued may have no folder yet, and its entry
    // would be dropped as lost. The wait holds m_mutex, so the writer's thread must not take it.
    m_writer->backgroundWriter.waitUntilWritten();
    bool allWritten = true;
    std::vector<RgbdSequenceEntry> kept;
    kept.reserve(m_entries.size());
    QByteArray text;
    for (RgbdSequenceEntry& entry : m_entries) {
        const QString folder = frameDirectory(entry.info);
        if (!QFileInfo(folder).isDir())
            continue;
        try {
            m_writer->directWriter.saveInfo(ntk::SerializerTarget::forDirectory(folder), entry.info);
        } catch (const std::exception& e) {
            ntk_log_error("Could not write the frame information in %s: %s", local8Bit(folder, text), e.what());
            allWritten = false;
        }
        // An entry whose info could not be written is kept all the same, because its folder is
        // there; only the result tells.
        kept.push_back(std::move(entry));
    }
    m_entries.swap(kept);
    return allWritten;
}

// Moves nothing on disk. Existing entries are looked up below the new path from now on, while
// writes already queued keep the target writeFrame gave them.
void RgbdSequenceOnDisk::setDirectory(const QString& path)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_writer->directory = path;
}

QString RgbdSequenceOnDisk::directory() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_writer->directory;
}

// Entries are appended without emptying the list, so a second call would list the same frames
// twice. A view must pass four checks in turn: it holds a frame image, none of its images is
// damaged, its info can be read, and that info leads back to this very folder. Failing the first
// is only counted; failing a later one is recorded in m_unreadable.
void RgbdSequenceOnDisk::loadFromDirectory()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_unreadable.clear();
    const QDir root(m_writer->directory);
    const QDir::Filters folders = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    QByteArray text;
    int withoutImages = 0;
    for (const QFileInfo& serialFolder : root.entryInfoList(folders, QDir::Name)) {
        // Reset for each serial folder, so that one sensor's calibration is not handed to the
        // next. The first accepted frame that has one sets it below, and loadFromDir gets it for
        // the views that follow.
        m_writer->calibration = ntk::Ptr<ntk::RGBDCalibration>();
        const QDir serialDir(serialFolder.absoluteFilePath());
        for (const QFileInfo& view : serialDir.entryInfoList({kViewFolderPattern}, folders, QDir::Name)) {
            const QString folder = cleanAbsolutePath(view.absoluteFilePath());
            if (!holdsFrameImages(folder)) {
                ++withoutImages;
                continue;
            }
            // A frame whose image is cut is no frame: read back, it would pass for a whole one.
            const QString damage = frameImagesDamage(folder);
            if (!damage.isEmpty()) {
                ntk_log_warning("Skipping the frame folder %s: %s.", local8Bit(folder, text), damage.toUtf8().constData());
                m_unreadable.push_back({folder, damage});
                continue;
            }
            ntk::RGBDImageInfo info;
            try {
                info.loadFromDir(folder, m_writer->calibration);
            } catch (const std::exception& e) {
                ntk_log_warning("Skipping the frame folder %s: %s", local8Bit(folder, text), e.what());
                m_unreadable.push_back({folder, QString::fromUtf8(e.what())});
                continue;
            }
            // A folder without a serial file belongs to the serial its parent folder names.
            if (!QFileInfo(folder + "/serial").isFile())
                info.serial = serialFolder.fileName().toStdString();
            // Later reads compute the folder from the info, so an entry leading elsewhere would
            // serve another frame's data or none. A folder named view-00000012 whose info says
            // frame 11 is refused here. Both sides are clean absolute paths, so spelling
            // differences do not matter.
            if (cleanAbsolutePath(frameDirectory(info)) != folder) {
                ntk_log_warning("Skipping the frame folder %s: its information names another folder.",
                                local8Bit(folder, text));
                m_unreadable.push_back({folder, QStringLiteral("its information names another folder")});
                continue;
            }
            m_entries.push_back(makeEntry(info));
            if (!m_writer->calibration)
                m_writer->calibration = info.calibration;
        }
    }
    if (withoutImages > 0)
        ntk_log_warning("Skipped %d folders of %s that hold no frame images.", withoutImages,
                        local8Bit(root.absolutePath(), text));
}

std::vector<RgbdSequenceOnDisk::UnreadableFrame> RgbdSequenceOnDisk::unreadableFrames() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_unreadable;
}

bool RgbdSequenceOnDisk::isViewFolderName(const QString& name)
{
    return QDir::match(QString(kViewFolderPattern), name);
}

bool RgbdSequenceOnDisk::isFrameImageFile(const QString& path)
{
    for (const char* name : kFrameImageFiles)
        if (path == QLatin1String(name))
            return true;
    return false;
}

void RgbdSequenceOnDisk::setBuffered(bool buffered)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_buffered = buffered;
}

// m_mutex is not taken here or in the three calls below: m_writer is never replaced after
// construction, and they touch only its background writer. With waiting on, addFrame can block on
// a full queue while holding m_mutex, which holds up the sequence's other operations too.
void RgbdSequenceOnDisk::setWaitForRoom(bool wait)
{
    m_writer->backgroundWriter.setWaitForRoom(wait);
}

void RgbdSequenceOnDisk::waitUntilWritten()
{
    m_writer->backgroundWriter.waitUntilWritten();
}

int RgbdSequenceOnDisk::droppedFrames() const
{
    return m_writer->backgroundWriter.droppedFrames();
}

int RgbdSequenceOnDisk::failedWrites() const
{
    return m_writer->backgroundWriter.failedWrites();
}

// Drops entries as flush does, but leaves the info files alone.
RgbdSequenceOnDisk::WriteOutcome RgbdSequenceOnDisk::settleWrites()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_writer->backgroundWriter.waitUntilWritten();
    std::vector<RgbdSequenceEntry> kept;
    kept.reserve(m_entries.size());
    for (RgbdSequenceEntry& entry : m_entries)
        if (QFileInfo(frameDirectory(entry.info)).isDir())
            kept.push_back(std::move(entry));
    m_entries.swap(kept);

    WriteOutcome outcome;
    outcome.frames = int(m_entries.size());
    outcome.directory = QDir(m_writer->directory).absolutePath();
    const int dropped = m_writer->backgroundWriter.droppedFrames();
    const int failed = m_writer->backgroundWriter.failedWrites();
    // The writer's counters are running totals, so what was told before is subtracted: 5 dropped
    // in total with 3 already reported gives 2. They are read after the wait, once the queued
    // writes have ended.
    outcome.lostToOverload = dropped - m_reportedDropped;
    outcome.failed = failed - m_reportedFailed;
    m_reportedDropped = dropped;
    m_reportedFailed = failed;
    // Asked only after a new failure, so that an old message is not told again.
    if (outcome.failed > 0)
        outcome.lastFailure = QString::fromStdString(m_writer->backgroundWriter.lastFailure());
    return outcome;
}

QString RgbdSequenceOnDisk::WriteOutcome::notice() const
{
    if (failed <= 0 && lostToOverload <= 0)
        return QString();
    // With both kinds of loss the parts join as "2 could not be written (disk full), and 3 were
    // dropped because the disk could not keep up".
    QStringList lost;
    if (failed > 0)
        lost << QString("%1 could not be written (%2)").arg(failed).arg(lastFailure);
    if (lostToOverload > 0)
        lost << QString("%1 were dropped because the disk could not keep up").arg(lostToOverload);
    return QString("The recording in %1 holds %2 frames: %3.").arg(directory).arg(frames).arg(lost.join(", and "));
}

// A relative directory, such as the default one, is resolved against the process's current
// directory at each call.
QString RgbdSequenceOnDisk::frameDirectory(const ntk::RGBDImageInfo& info) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return frameFolderPath(QDir(m_writer->directory).absolutePath(), info);
}

QString RgbdSequenceOnDisk::frameDirectoryAt(int index) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const RgbdSequenceEntry entry = infoAt(index);
    return entry.name.empty() ? QString() : frameDirectory(entry.info);
}

// Works from the bottom up. rmdir removes only empty directories, so anything that is not a view
// keeps its serial folder, and with it the root, in place. The loop goes on after such a failure,
// and the last rmdir decides the result. The entries in memory are not touched.
bool RgbdSequenceOnDisk::removeDirectory()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const QDir root(m_writer->directory);
    QByteArray text;
    if (!root.exists())
        return false;
    ntk_log_info("Trying to remove directory: `%s'.", local8Bit(root.absolutePath(), text));
    // Links are never entered: a linked folder stays, and so does the directory holding it.
    const QDir::Filters folders = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    for (const QFileInfo& serialFolder : root.entryInfoList(folders, QDir::Unsorted)) {
        const QDir serialDir(serialFolder.absoluteFilePath());
        for (const QFileInfo& view : serialDir.entryInfoList({kViewFolderPattern}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            ntk::removeDirectoryRecursively(view.absoluteFilePath().toUtf8().toStdString());
        if (!root.rmdir(serialFolder.fileName()))
            ntk_log_warning("Could not remove directory `%s', could not remove all files.",
                            local8Bit(serialFolder.absoluteFilePath(), text));
    }
    if (!QDir().rmdir(root.absolutePath())) {
        ntk_log_warning("Could not remove directory `%s', could not remove all files.",
                        local8Bit(root.absolutePath(), text));
        return false;
    }
    return true;
}

// Callers hold m_mutex. The folder is fixed here from the frame's present info. A direct write
// throws to the caller when it fails, while a queued one fails later and shows only in the
// writer's counters.
void RgbdSequenceOnDisk::writeFrame(const ntk::Ptr<ntk::RGBDImage>& frame)
{
    const ntk::SerializerTarget target = ntk::SerializerTarget::forDirectory(frameDirectory(frame->info()));
    if (m_buffered)
        m_writer->backgroundWriter.save(target, frame);
    else
        m_writer->directWriter.save(target, frame);
}

} // namespace marv
