#pragma once

// Whether a frame's image file is whole: a scan read back must not take a file cut by a full disk
// or a killed writer for a frame (a decoder reads the top of a cut JPEG as a whole image). The
// checks read a file's ends or header; compressed depth is decoded by its reader.

#include <QString>

namespace marv {

// Why the frame image file at `path` (named as in a frame folder: "raw/color.jpg",
// "raw/depth.raw", ...) cannot be a whole file of its kind, as words to follow its name ("is
// cut"); empty when it is whole, and for kinds without a check.
QString frameFileDamage(const QString& path);

} // namespace marv
