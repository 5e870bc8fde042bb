/*
 * Fits frame folders to the ntk::Serializer interface. Loads and saves pass through folderOf,
 * which refuses targets that are not directories; saves then use one FrameDirectoryWriter with
 * fixed settings, and loads use the ntk classes. The target's folder is taken as it is, without
 * deriving a name from the frame.
 */
#include "rgbd_image_serializer.h"

#include <ntk/utils/debug.h>

#include <QDir>
#include <QFileInfo>

namespace marv {

namespace {

QString folderOf(const ntk::SerializerTarget& target)
{
    if (target.kind != ntk::SerializerTarget::DirectoryTarget)
        throw ntk::exception("RGB-D frames are stored in folders: no folder was given.");
    return target.directory.absolutePath();
}

} // namespace

// The writer needs some base directory, but only frameDirectory and writeNextFrame use it, and
// this class calls neither.
RgbdImageSerializer::RgbdImageSerializer() : m_writer(QDir("debug_dummy"))
{
    m_writer.useRecordedSequenceSettings();
}

RgbdImageSerializer::~RgbdImageSerializer() = default;

FramePtr RgbdImageSerializer::load(const ntk::SerializerTarget& target)
{
    return FramePtr(new ntk::RGBDImage(folderOf(target), ntk::Ptr<ntk::RGBDCalibration>(), nullptr));
}

void RgbdImageSerializer::save(const ntk::SerializerTarget& target, const FramePtr& frame)
{
    const QString folder = folderOf(target);
    if (!frame)
        throw ntk::exception("No frame to write to " + folder.toStdString());
    // A new frame whose write fails leaves no cut folder to be read back as a frame; an earlier
    // frame rewritten keeps its folder.
    const bool existed = QFileInfo(folder).exists();
    // `existed` must be known by now: writeFrame creates the folder at its start, after which the
    // question could not be answered.
    try {
        m_writer.writeFrame(*frame, folder);
    } catch (...) {
        if (!existed)
            QDir(folder).removeRecursively();
        throw;
    }
}

bool RgbdImageSerializer::canLoadFrom(int kind) const
{
    return kind == ntk::SerializerTarget::DirectoryTarget;
}

bool RgbdImageSerializer::canSaveTo(int kind) const
{
    return kind == ntk::SerializerTarget::DirectoryTarget;
}

ntk::RGBDImageInfo RgbdImageSerializer::loadInfo(const ntk::SerializerTarget& target)
{
    ntk::RGBDImageInfo info;
    info.loadFromDir(folderOf(target), ntk::Ptr<ntk::RGBDCalibration>());
    return info;
}

void RgbdImageSerializer::saveInfo(const ntk::SerializerTarget& target, const ntk::RGBDImageInfo& info)
{
    // Replaces the text files but leaves raw planes already in the folder untouched.
    m_writer.writeInfo(info, folderOf(target));
}

} // namespace marv
