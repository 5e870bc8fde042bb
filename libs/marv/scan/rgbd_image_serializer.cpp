#include "rgbd_image_serializer.h"

#include <ntk/utils/debug.h>

namespace marv {

namespace {

QString folderOf(const ntk::SerializerTarget& target)
{
    if (target.kind != ntk::SerializerTarget::DirectoryTarget)
        throw ntk::exception("RGB-D frames are stored in folders: no folder was given.");
    return target.directory.absolutePath();
}

} // namespace

RgbdImageSerializer::RgbdImageSerializer() : m_writer(QDir("debug_dummy"))
{
    m_writer.savePose = true;
    m_writer.saveCalibration = true;
    m_writer.saveIntensity = false;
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
    m_writer.writeFrame(*frame, folder);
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
    m_writer.writeInfo(info, folderOf(target));
}

} // namespace marv
