#pragma once

// Helpers shared by the mesh file writers: the texture image beside a mesh file and the
// formatting rules the file formats share. Their files are ntk::FileOutput's.

#include <ntk/utils/file_output.h>

#include <opencv2/core/mat.hpp>

#include <QString>

namespace ntk {
namespace meshio {

// Opens `file` at `path` and writes an 8-bit BGR image into it as PNG, then finishes it (the
// caller commits it). False, with `error` set, when it could not be encoded or written.
bool writePngFile(FileOutput& file, const QString& path, const cv::Mat& bgr, QString& error);

// Sets `*error` when given.
void report(const QString& text, QString* error);

// Normals are written with NaN components as 0 (isolated vertices have NaN normals).
inline float finiteOrZero(float value)
{
    return value != value ? 0.f : value;
}

} // namespace meshio
} // namespace ntk
