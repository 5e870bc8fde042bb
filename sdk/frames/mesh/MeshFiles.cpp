/*
 * Holds what the mesh file coders share: owners of a FILE* that close it on destruction, and a
 * check of face and line indices. Failures are reported as false plus a message through fail(),
 * while the constructors leave a null file for the caller to test with get().
 */
#include "frames/mesh/MeshFiles.h"

#include "frames/mesh/MeshMath.h"

#include <cerrno>
#include <cstring>

namespace bv::meshfiles {

bool fail(std::string* error, const std::string& message)
{
    if (error)
        *error = message;
    return false;
}

OutputFile::OutputFile(const std::string& path, std::string* error)
    : m_path(path), m_file(std::fopen(path.c_str(), "wb"))
{
    if (!m_file)
        fail(error, path + ": cannot be written (" + std::strerror(errno) + ")");
}

OutputFile::~OutputFile()
{
    if (m_file)
        std::fclose(m_file);
}

bool OutputFile::close(std::string* error)
{
    std::FILE* file = m_file;
    // Forgotten before fclose, so that the destructor does not close it a second time; a repeated
    // close() then reports failure.
    m_file = nullptr;
    // fclose writes out what stdio still buffers, so a full disk may show up only here.
    if (!file || std::fclose(file) != 0)
        return fail(error, m_path + ": write failed");
    return true;
}

InputFile::InputFile(const std::string& path, std::string* error)
    : m_file(std::fopen(path.c_str(), "rb"))
{
    if (!m_file)
        fail(error, path + ": cannot be opened (" + std::strerror(errno) + ")");
}

InputFile::~InputFile()
{
    if (m_file)
        std::fclose(m_file);
}

bool indicesInRange(const BigMesh& mesh, const std::string& path, std::string* error)
{
    const int32_t count = mesh.vertexCount();
    for (size_t i = 0; i < mesh.faces.size(); ++i)
        if (!meshmath::faceInRange(mesh.faces[i], count))
            return fail(error, path + ": face " + std::to_string(i) + " names a vertex outside 0.." +
                                   std::to_string(count - 1));
    for (size_t i = 0; i < mesh.lines.size(); ++i) {
        const BigMesh::Line& l = mesh.lines[i];
        if (l[0] < 0 || l[0] >= count || l[1] < 0 || l[1] >= count)
            return fail(error, path + ": line " + std::to_string(i) +
                                   " names a vertex outside 0.." + std::to_string(count - 1));
    }
    return true;
}

} // namespace bv::meshfiles
