#include "mapping/places/PlaceRecognizer.h"

#include "base/ByteBuffer.h"
#include "base/StagedFiles.h"
#include "base/serialization/FileBytes.h"
#include "base/serialization/MemoryBlockBuffer.h"

#include <sys/stat.h>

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

    // A file is written beside its target and renamed over it once whole, so a failed or killed
    // save keeps the earlier file; what a killed save left goes now. A path that names something
    // other than a regular file (a device) is written as it is.
    struct stat existing = {};
    const bool special = ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
    const std::string target = special ? path : partialPathOf(path);
    if (!special)
        clearStalePartials(path);
    std::FILE* file = std::fopen(target.c_str(), "wb");
    if (!file)
        return false;
    bool written = bytes.size() == 0 || std::fwrite(bytes.data(), 1, size_t(bytes.size()), file) == bytes.size();
    // A full disk often shows only when the buffered tail is flushed.
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (special)
        return written;
    written = written && std::rename(target.c_str(), path.c_str()) == 0;
    if (!written)
        std::remove(target.c_str());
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
