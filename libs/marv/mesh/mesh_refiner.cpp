#include "mesh_refiner.h"

#include <ntk/mesh/mesh.h>

namespace marv {

MeshRefiner::MeshRefiner(ntk::ParameterSet* parameters) : ntk::ParameterSetManager(parameters) {}

MeshRefiner::~MeshRefiner() = default;

} // namespace marv
