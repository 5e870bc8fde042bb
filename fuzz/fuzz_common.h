#pragma once

// Shared by the fuzz targets: a scratch folder per process and helpers to lay inputs out as files.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A folder of this process, emptied by each call.
QString freshFolder();
// Writes `size` bytes as the file `name` below `folder` (sub-folders made); the path.
QString writeInput(const QString& folder, const QString& name, const uint8_t* data, size_t size);
// Writes the files of a packed input below `folder`: each a name byte (an index into `names`,
// taken modulo `count`), a 16-bit little-endian length and the content (cut at the input's end).
void writePackedFiles(const QString& folder, const uint8_t* data, size_t size,
                      const char* const* names, size_t count);

} // namespace fuzz

// The libFuzzer entry of every target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
