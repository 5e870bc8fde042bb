#pragma once

// Standard file streams opened at paths given in UTF-8.

#include <fstream>

namespace ntk {

// Open `stream` at `utf8Path` with `mode` (plus in/out). On failure the stream's fail bit is set.
void openInputStreamUtf8(std::ifstream& stream, const char* utf8Path, std::ios_base::openmode mode);
void openOutputStreamUtf8(std::ofstream& stream, const char* utf8Path, std::ios_base::openmode mode);

} // namespace ntk
