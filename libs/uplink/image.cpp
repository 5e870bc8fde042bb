/*
 * Moves images and camera frames to and from the wire and manages who owns their pixels. One
 * archive() routine serves both directions, so the order of its calls is the wire layout and
 * reader and writer cannot drift apart. `data` and `dataSize` merely point at bytes that `storage`
 * keeps alive, and the three have to change together.
 */
#include "uplink/image.h"

namespace uplink {

// sessionId keeps its value. The bytes themselves live on while another copy of the image shares
// `storage`.
void Image::reset()
{
    format = ImageFormat_Empty;
    width = 0;
    height = 0;
    cameraInfo = CameraInfo();
    attachments.blobs.clear();
    data = nullptr;
    dataSize = 0;
    storage.reset();
}

void Image::swapWith(Image& other)
{
    std::swap(format, other.format);
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(cameraInfo, other.cameraInfo);
    attachments.blobs.swap(other.attachments.blobs);
    std::swap(data, other.data);
    std::swap(dataSize, other.dataSize);
    storage.swap(other.storage);
    std::swap(sessionId, other.sessionId);
}

void Image::setBuffer(std::vector<uint8_t>&& bytes)
{
    // The pointer is taken after the move, from the vector's final place on the heap. The
    // shared_ptr<void> still destroys it as a vector, because the deleter was fixed when it was
    // created.
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    data = owned->data();
    dataSize = owned->size();
    storage = std::move(owned);
}

// The caller must see to it that `bytes` stays valid while `keeper` lives; nothing here ties the
// two together.
void Image::setSharedBuffer(uint8_t* bytes, size_t size, std::shared_ptr<void> keeper)
{
    data = bytes;
    dataSize = size;
    storage = std::move(keeper);
}

bool Image::archive(Serializer& s)
{
    if (s.isReading())
        reset();

    if (!archiveMember(s, format, "cannot archive image format"))
        return false;
    uint32_t w = uint32_t(width);
    uint32_t h = uint32_t(height);
    if (!archiveMember(s, w, "cannot archive image width"))
        return false;
    if (!archiveMember(s, h, "cannot archive image height"))
        return false;
    if (s.isReading()) {
        width = w;
        height = h;
    }
    // Both sides are at most 4095, so the product below is at most 16769025 and cannot overflow.
    if (width < 0 || height < 0 || width >= kMaxImageSide || height >= kMaxImageSide) {
        uplinkLog(UplinkLogLevel_Error, "bad archived image size");
        return false;
    }
    if (!archiveMember(s, cameraInfo, "cannot archive image camera info"))
        return false;
    if (!archiveMember(s, attachments, "cannot archive image attachments"))
        return false;
    // An image without pixels ends here, with no buffer size after it. The reader makes the same
    // test on the same numbers, so both sides agree on where the next member starts.
    if (width * height == 0)
        return true;

    if (!s.isReading()) {
        if (dataSize > 0xFFFFFFFFu || (dataSize > 0 && !data)) {
            uplinkLog(UplinkLogLevel_Error, "cannot write image buffer size");
            return false;
        }
        uint32_t size = uint32_t(dataSize);
        if (!archiveMember(s, size, "cannot write image buffer size"))
            return false;
        if (size > 0 && !s.archiveBytes(data, size)) {
            uplinkLog(UplinkLogLevel_Error, "cannot write image buffer data");
            return false;
        }
        return true;
    }
    // The size is not compared with width and height, since compressed pixels may take any number
    // of bytes. Code that reads pixels has to check dataSize itself, as the codecs do.
    uint32_t size = 0;
    if (!archiveMember(s, size, "cannot read image buffer size"))
        return false;
    // The declared size is checked against what the payload still holds before allocating.
    if (s.exceedsRemaining(size)) {
        uplinkLog(UplinkLogLevel_Error, "cannot read image buffer data");
        return false;
    }
    std::vector<uint8_t> bytes(size);
    if (size > 0 && !s.archiveBytes(bytes.data(), size)) {
        uplinkLog(UplinkLogLevel_Error, "cannot read image buffer data");
        return false;
    }
    setBuffer(std::move(bytes));
    return true;
}

void CameraFrame::swapWith(CameraFrame& other)
{
    depth.swapWith(other.depth);
    color.swapWith(other.color);
    std::swap(sessionId, other.sessionId);
}

// Depth comes before colour on the wire. An absent image still sends its format, sizes, camera
// info and attachments. If colour fails while reading, depth already holds the new image.
bool CameraFrame::archive(Serializer& s)
{
    const bool reading = s.isReading();
    if (!depth.archive(s)) {
        uplinkLog(UplinkLogLevel_Error, reading ? "Cannot read RGBD frame depth" : "Cannot write RGBD frame depth");
        return false;
    }
    if (!color.archive(s)) {
        uplinkLog(UplinkLogLevel_Error, reading ? "Cannot read RGBD frame color" : "Cannot write RGBD frame color");
        return false;
    }
    return true;
}

} // namespace uplink
