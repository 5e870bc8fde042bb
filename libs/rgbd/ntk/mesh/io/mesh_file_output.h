#pragma once

// Helpers shared by the mesh file writers: output streams at Unicode paths with the C number
// formatting, and the formatting rules the file formats share.

#include <opencv2/core/types.hpp>

#include <fstream>
#include <string>

class QString;

namespace ntk {
namespace meshio {

// Opens `out` at `path` (truncating), in binary mode so that lines end in LF, with the classic
// locale and the default number format (6 significant digits, "%g"). False when it cannot open.
bool openForWriting(std::ofstream& out, const QString& path);

// The path in the file system's encoding (UTF-8 here), for log messages and C streams.
std::string localPath(const QString& path);

// Normals are written with NaN components as 0 (isolated vertices have NaN normals).
inline float finiteOrZero(float value)
{
    return value != value ? 0.f : value;
}

} // namespace meshio
} // namespace ntk
