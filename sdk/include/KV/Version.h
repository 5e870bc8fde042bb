#pragma once

#include <KV/Export.h>

namespace KV {

// The library's version as "major.minor.patch".
KV_EXPORT const char* versionString();

} // namespace KV
