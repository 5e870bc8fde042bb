#include "mapping/places/PlaceRecognizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/FileBytes.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <cstdio>

namespace bv {

bool PlaceRecognizer::saveToFile(const std::string& path) const
{
    // The bytes are gathered first, so a recogniser that fails to serialise leaves an earlier
    // file untouched.
    MemoryBlockBuffer buffer;
    serialize(buffer);
    if (buffer.failed())
        return false;
    const ByteBuffer& bytes = buffer.block();
    // A file the loader would refuse is not written.
    if (bytes.size() > kMaxFileBytes)
        return false;

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = bytes.size() == 0 || std::fwrite(bytes.data(), 1, size_t(bytes.size()), file) == bytes.size();
    // A full disk often shows only when the buffered tail is flushed.
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    return written;
}

bool PlaceRecognizer::loadFromFile(const std::string& path)
{
    ByteBuffer bytes;
    if (!readFileBytes(path, bytes, kMaxFileBytes))
        return false;
    return deserialize(bytes, 0) != 0;
}

bool PlaceRecognizer::applyLatestResult(Tracker&) { return false; }

void PlaceRecognizer::processFrameSet(Tracker&, const KV::SynchronizedFrameSet&, BVVector3<float>, bool) {}

bool PlaceRecognizer::lastInsertionTiming(double&, double&) const { return false; }

bool PlaceRecognizer::lastQueryTiming(double&, double&) const { return false; }

RelocalizerResult PlaceRecognizer::relocalize(const DepthImage&, std::shared_ptr<CameraImage> grey,
                                              std::shared_ptr<MultiCameraColorFrame> colour, BVVector3<float>,
                                              std::shared_ptr<CameraImage> debugImage)
{
    // The query keeps nothing: the shared inputs go now, not when the caller drops its copies.
    grey.reset();
    colour.reset();
    debugImage.reset();
    return RelocalizerResult::empty();
}

} // namespace bv
