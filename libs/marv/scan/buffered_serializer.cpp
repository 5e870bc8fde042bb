#include "buffered_serializer.h"

namespace marv {
namespace detail {

std::atomic<int64_t>& processWideWrittenFrames()
{
    static std::atomic<int64_t> count{0};
    return count;
}

} // namespace detail
} // namespace marv
