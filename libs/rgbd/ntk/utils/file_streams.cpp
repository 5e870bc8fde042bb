#include "file_streams.h"

namespace ntk {

// Linux file names are bytes and the program's paths are UTF-8: open the path as it is.

void openInputStreamUtf8(std::ifstream& stream, const char* utf8Path, std::ios_base::openmode mode)
{
    if (!utf8Path) {
        stream.setstate(std::ios_base::failbit);
        return;
    }
    stream.open(utf8Path, mode | std::ios_base::in);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
}

void openOutputStreamUtf8(std::ofstream& stream, const char* utf8Path, std::ios_base::openmode mode)
{
    if (!utf8Path) {
        stream.setstate(std::ios_base::failbit);
        return;
    }
    stream.open(utf8Path, mode | std::ios_base::out);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
}

} // namespace ntk
