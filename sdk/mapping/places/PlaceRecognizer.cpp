#include "mapping/places/PlaceRecognizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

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
    // Only a regular file has a size to read: a folder or a device would report a meaningless
    // one (a directory's end offset can be gigabytes).
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (end < 0 || !file)
        return false;
    ByteBuffer bytes;
    if (!bytes.resize(uint64_t(end), ByteBuffer::kDiscardContents))
        return false;
    if (end > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), end))
        return false;
    file.close();
    return deserialize(bytes, 0) != 0;
}

void PlaceRecognizer::applyLatestResult(Tracker&) {}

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
