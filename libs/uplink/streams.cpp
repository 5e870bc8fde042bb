#include "uplink/streams.h"

#include <cstring>

namespace uplink {

bool RawBufferInputStream::read(uint8_t* bytes, size_t size)
{
    if (size > size_ - offset_)
        return false;
    if (size > 0)
        std::memcpy(bytes, bytes_ + offset_, size);
    offset_ += size;
    return true;
}

bool BufferOutputStream::write(const uint8_t* bytes, size_t size)
{
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    written_ += size;
    return true;
}

} // namespace uplink
