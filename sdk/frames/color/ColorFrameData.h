#pragma once

// The payload of a colour frame, shared by every handle of the frame: the metadata, the YCbCr
// 4:2:0 planes, an RGB copy made on request, the camera's rectification data, and caches of
// derived payloads (half size, undistorted, deep copy), each behind its own mutex and refreshed
// when the payload's timestamp changes (payloads are recycled and receive new frames).
//
// The planes, the RGB copy and the rectification pointer are not locked: the thread that creates
// or owns the frame writes them before the frame is shared. Operations that change the planes
// (downsample4x4InPlace, the resamplings, clear) drop the RGB copy and the derived payloads.

#include "base/serialization/Serializable.h"
#include "frames/camera/FisheyeIntrinsics.h"
#include "frames/camera/RemapTables.h"
#include "frames/color/ImageEncodingOptions.h"
#include "frames/color/RectificationData.h"
#include "frames/images/CameraImage.h"
#include "frames/images/ImageMetadata.h"
#include "frames/images/YCbCrImage.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>

class ColorFrameData : public bv::Serializable
{
public:
    // Quality of the JPEG record of the serialised form.
    static constexpr float kJpegQuality = 0.95f;

    ImageMetadata metadata;
    std::shared_ptr<CameraImage> rgbImage;
    std::shared_ptr<YCbCrImage> planes;
    std::shared_ptr<ColorFrameData> halfSizeCache;    // mutex 0
    std::shared_ptr<ColorFrameData> spareCache;       // mutex 2
    std::shared_ptr<ColorFrameData> undistortedCache; // mutex 1
    std::shared_ptr<RectificationInfo> rectification;
    uint8_t copyDisabled = 0;
    std::shared_ptr<ColorFrameData> copyCache;        // mutex 3

    ColorFrameData();
    ~ColorFrameData() override;
    ColorFrameData(const ColorFrameData&) = delete;
    ColorFrameData& operator=(const ColorFrameData&) = delete;

    static std::shared_ptr<ColorFrameData> create() { return std::make_shared<ColorFrameData>(); }

    // Sets the metadata of the payload, of its planes and of the luma plane.
    void setMetadata(const ImageMetadata& metadata);
    // Sizes the planes for a width × height image (packed rows).
    void allocatePlanes(int32_t width, int32_t height);
    // Sizes, strides, bytes and metadata of both planes of other.
    void copyPlanesFrom(const ColorFrameData& other);
    // Luma size, bytes and metadata into image.
    void copyPixelsTo(CameraImage& image) const;
    // The luma image, kept alive together with the planes.
    std::shared_ptr<CameraImage> sharedImage();
    // Any of k1, k2, k3, p1, p2 non-zero or NaN.
    bool hasDistortion() const;
    // Whether the luma plane holds height rows of width bytes at its stride.
    bool lumaIsWhole() const;
    bool chromaIsWhole() const;

    // The RGB copy (3 bytes per pixel), made on the first call; null when the planes are not whole.
    const CameraImage* rgb();

    std::shared_ptr<ColorFrameData> undistortedPayload(bool useRectifiedImages);
    void undistortInto(ColorFrameData& target) const;
    std::shared_ptr<ColorFrameData> halfSizePayload();
    // A deep copy cached per timestamp; null when copies are disabled.
    std::shared_ptr<ColorFrameData> copyPayload();
    void dropCaches();

    // Half-size planes into target; the metadata's intrinsics and fisheye model halved exactly.
    void downsample2xInto(ColorFrameData& target, bool lumaOnly) const;
    // Shrinks this payload to a quarter of its width and height.
    void downsample4x4InPlace(bool lumaOnly);
    // Rebuilds the planes for target intrinsics (same size), optionally under a rotation R
    // (target from source, column-major 3 × 3); the chroma becomes neutral. Sets the pose and,
    // with R, the recorded intrinsics, else the target intrinsics.
    void resampleInto(const KV::Intrinsics& source, const KV::Intrinsics& target,
                      const float pose[7], const std::optional<std::array<double, 9>>& rotation,
                      const KV::Intrinsics& recorded);
    // Rebuilds the planes from a fisheye source into pinhole target intrinsics (same size).
    void resampleFisheyeInto(const FisheyeIntrinsics& source, const KV::Intrinsics& target,
                             const std::optional<std::array<double, 9>>& rotation,
                             const std::optional<KV::Intrinsics>& recorded, const float* pose,
                             bool remapChroma);
    // Pinhole intrinsics from the fisheye model: its size, focal lengths × factor, no distortion.
    void setPinholeFromFisheye(float factor);
    // Empties both planes and drops the caches (a recycled payload).
    void clear();

    // The serialised colour run with its JPEG record (mode 0) or without it (other modes).
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializeWithMode(bv::SerializationBuffer& buffer, uint8_t mode) const;
    // Reads the run without decoding the image.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    // Reads the run and decodes its JPEG record into the planes; throws bv::exception when the
    // run has no JPEG record. A JPEG whose size differs from the metadata's is not decoded.
    uint64_t deserializeDecoding(const ByteBuffer& source, uint64_t offset);
    // As above; a video record (tag 13) is decoded with the stream's state, which keeps the
    // decoder and the position between frames. Without a state only a keyframe decodes. A frame
    // that cannot be decoded (no keyframe yet, a gap in the stream, damaged bytes) leaves the
    // planes empty and the state waiting for the next keyframe.
    uint64_t deserializeDecoding(const ByteBuffer& source, uint64_t offset,
                                 ColorDecoderState* state);
    // The run with the image coded as options ask: a still image by options.mode, a video frame
    // through options.encoder (0 when there is none or it refuses the planes).
    uint64_t serializeWithOptions(bv::SerializationBuffer& buffer,
                                  const ImageEncodingOptions& options) const;
    uint64_t serializedSize() const override;

private:
    uint64_t read(const ByteBuffer& source, uint64_t offset, bool decode,
                  ColorDecoderState* state);
    bool decodeJpeg(const uint8_t* data, uint64_t size);
    bool decodeVideo(const uint8_t* data, uint64_t size, ColorDecoderState* state);
    void planesChanged();

    std::unique_ptr<std::array<std::mutex, 4>> m_locks;
};

// Largest side of a recorded image the readers decode (video frames; mesh textures take the
// same bound).
constexpr int32_t kMaxRecordedImageSide = 8192;

// Whether the encoded image's header declares exactly width × height (both positive); read
// before anything is decoded.
bool colorImageMatches(const uint8_t* data, uint64_t size, int32_t width, int32_t height);

// Appends the colour frame as tagged records with its image coded as options ask (JPEG for still
// records, one video access unit for video records). Returns the bytes written, 0 on failure.
uint64_t serializeColorFramePayload(const ColorFrameData& frame, bv::SerializationBuffer& buffer,
                                    const ImageEncodingOptions& options, int flags = 0);
