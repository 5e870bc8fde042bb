#include <KV/Version.h>

namespace KV {

const char* versionString() { return "0.1.0"; }

} // namespace KV
