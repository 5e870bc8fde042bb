/*
 * Guards each write with the failed flag and moves the position only after success.
 */
#include "base/serialization/SerializationBuffer.h"

namespace bv {

SerializationBuffer::~SerializationBuffer() = default;

bool SerializationBuffer::writeBack(const void* bytes, uint64_t length, uint64_t distanceFromEnd)
{
    if (m_failed)
        return false;
    if (!write(bytes, length, distanceFromEnd)) {
        markFailed();
        return false;
    }
    // At distance 3, 8 bytes move the end by 5; at distance 20, not at all.
    if (distanceFromEnd < length)
        setPosition(position() + length - distanceFromEnd);
    return true;
}

} // namespace bv
