#pragma once

// The payload of a depth frame, shared by every handle of the frame: the depth metadata, the
// depth kind and the two float images it produces (millimetres, and the sensor's raw values).
// The images are converted on first use; the revision counts changes of their pixels so that
// per-handle caches can tell when they are stale.

#include "base/serialization/StreamSerializable.h"
#include "frames/depth/DepthImageMetadata.h"
#include "frames/depth/DepthKind.h"
#include "frames/images/DepthImage.h"

#include <cstdint>
#include <memory>

class DepthFrameData : public bv::StreamSerializable
{
public:
    DepthImageMetadata metadata;
    std::unique_ptr<DepthKind> depthKind;
    DepthImage sourceImage;
    DepthImage millimetreImage;
    uint8_t sourceLoaded = 0;
    uint8_t millimetresLoaded = 0;

    DepthFrameData() = default;
    // A deep copy: the copy owns its own images and depth kind.
    void copyFrom(const DepthFrameData& other);

    // Converts through the depth kind when the image is still empty; false when it stays empty.
    bool ensureMillimetres();
    bool ensureSource();
    // Runs the costly correction when the metadata allows it; true when it ran.
    bool applyExpensiveCorrection();

    // Changes whenever the pixels of the images change through this payload.
    uint64_t revision() const { return m_revision; }
    // Callers that write the images directly report it here.
    void markChanged() { ++m_revision; }

    // The recorded form: tagged records of the metadata (576 bytes), each image (width, height,
    // then rows of floats) and the two loaded flags.
    uint64_t writeTo(bv::SerializationBuffer& buffer) const override;
    uint64_t readFrom(const ByteBuffer& packet, uint64_t offset) override;

private:
    uint64_t m_revision = 0;
};
