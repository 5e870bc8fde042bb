#include "ply_error.h"

namespace plyio {

PlyError::~PlyError() = default;

} // namespace plyio
