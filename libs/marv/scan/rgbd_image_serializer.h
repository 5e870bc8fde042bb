#pragma once

// Saves RGB-D frames to, and loads them from, frame folders (directory targets), for the on-disk
// sequences and their background writer. Frames are saved with their estimated pose and
// calibration and without the intensity plane.

#include <marv/scan/frame_directory_writer.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/thread/ptr.h>
#include <ntk/utils/serializer.h>

namespace marv {

using FramePtr = ntk::Ptr<ntk::RGBDImage>;

class RgbdImageSerializer : public ntk::Serializer<FramePtr>
{
public:
    RgbdImageSerializer();
    ~RgbdImageSerializer() override;

    // A new frame read from the target's folder (the folder's "calibration.yml" when present);
    // raises ntk::exception when a file of the folder cannot be read.
    FramePtr load(const ntk::SerializerTarget& target) override;
    // Writes the frame into the target's folder; raises ntk::exception on failure.
    void save(const ntk::SerializerTarget& target, const FramePtr& frame) override;
    bool canLoadFrom(int kind) const override;
    bool canSaveTo(int kind) const override;

    // The info files of the target's folder only.
    ntk::RGBDImageInfo loadInfo(const ntk::SerializerTarget& target);
    void saveInfo(const ntk::SerializerTarget& target, const ntk::RGBDImageInfo& info);

private:
    FrameDirectoryWriter m_writer;
};

} // namespace marv
