#pragma once

// The container behind a KV::Mesh, for the library's code that fills or reads it.

#include "frames/mesh/BigMesh.h"

#include <KV/Mesh.h>

struct KV::Mesh::That {
    bv::BigMesh mesh;
};

inline bv::BigMesh& bigMeshOf(KV::Mesh& mesh) { return mesh.that()->mesh; }
inline const bv::BigMesh& bigMeshOf(const KV::Mesh& mesh) { return mesh.that()->mesh; }
