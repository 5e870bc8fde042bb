#pragma once

#include "base/serialization/SerializationBuffer.h"

#include <cstdio>
#include <string>

namespace bv {

// A serialisation sink that streams the bytes straight into a file, replacing any earlier content.
// It lives for one save: construct it with the path, hand it to the root object's serialize(), then
// close() it (or let it go) to close the file. A file that did not open, a failed write or a
// failed close leaves the sink failed(), and close() returns false.
class FileBuffer : public SerializationBuffer
{
public:
    explicit FileBuffer(const std::string& path);
    ~FileBuffer() override;

    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    bool isOpen() const { return m_file != nullptr; }
    // Flushes and closes the file; true when the file opened and every byte reached it.
    bool close();

    // Unbounded.
    uint64_t capacity() const override { return UINT64_MAX; }
    // Nothing to reserve; false once the sink has failed.
    bool reserve(uint64_t total) override;
    // The bytes are not in memory.
    uint8_t* data() override { return nullptr; }
    bool write(const void* bytes, uint64_t length, uint64_t distanceFromEnd) override;

private:
    std::FILE* m_file = nullptr;
};

} // namespace bv
