/*
 * Loads a whole file in one read: the size is found by seeking to the end, checked against the
 * limit, and only then used to size the block.
 */
#include "base/serialization/FileBytes.h"

#include "base/ByteBuffer.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace bv {

bool readFileBytes(const std::string& path, ByteBuffer& bytes, uint64_t maxBytes)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    // A failed tellg gives -1, which cast to unsigned would pass the default limit, hence the sign
    // test first.
    if (!file || end < 0 || uint64_t(end) > maxBytes)
        return false;
    if (!bytes.resize(uint64_t(end), ByteBuffer::kDiscardContents))
        return false;
    return end == 0 || bool(file.read(reinterpret_cast<char*>(bytes.data()), end));
}

} // namespace bv
