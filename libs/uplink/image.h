#pragma once

// Images and camera frames. An image's pixels live in a buffer that copies share: the buffer is
// freed when its last image goes, whoever allocated it (the wire reader, a codec, a caller).

#include "uplink/camera_info.h"
#include "uplink/messages.h"

#include <memory>

namespace uplink {

// Width and height travel as uint32 and must both stay below this.
constexpr int64_t kMaxImageSide = 4096;

class Image : public MessageOf<Image, MessageKind_Image>
{
public:
    bool archive(Serializer& s) override;

    // Back to an empty image: buffer released, format, sizes and camera info at their defaults.
    void reset();
    // Exchanges everything, `sessionId` included.
    void swapWith(Image& other);
    bool hasPixels() const { return width * height != 0; }

    // Takes the bytes as the image's own buffer.
    void setBuffer(std::vector<uint8_t>&& bytes);
    // Points at bytes that `keeper` keeps alive (as long as any copy of the image exists).
    void setSharedBuffer(uint8_t* bytes, size_t size, std::shared_ptr<void> keeper);

    ImageFormat format = ImageFormat_Empty;
    int64_t width = 0;
    int64_t height = 0;
    CameraInfo cameraInfo;
    Blobs attachments;

    uint8_t* data = nullptr;
    size_t dataSize = 0;
    std::shared_ptr<void> storage;
};

// A depth image and a colour image; an image with no pixels stands for its absence.
class CameraFrame : public MessageOf<CameraFrame, MessageKind_CameraFrame>
{
public:
    bool archive(Serializer& s) override;
    void swapWith(CameraFrame& other);
    Image depth;
    Image color;
};

} // namespace uplink
