/*
 * Refining here is a no-op: geometry, colours and labels stay untouched.
 */
#include "mesh_watermark.h"

namespace marv {

MeshWatermark::MeshWatermark() = default;

MeshWatermark::~MeshWatermark() = default;

void MeshWatermark::refine(ntk::Mesh&) {}

} // namespace marv
