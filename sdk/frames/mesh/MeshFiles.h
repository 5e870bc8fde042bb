#pragma once

// Shared pieces of the mesh file coders: files closed on every path, error text, index checks.

#include "frames/mesh/BigMesh.h"

#include <cstdio>
#include <string>

namespace bv::meshfiles {

// Sets *error (when given) and returns false.
bool fail(std::string* error, const std::string& message);

// A file opened for writing ("wb"); close() reports a failed final flush.
class OutputFile
{
public:
    OutputFile(const std::string& path, std::string* error);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* get() const { return m_file; }
    bool close(std::string* error);

private:
    std::string m_path;
    std::FILE* m_file;
};

// A file opened for reading ("rb").
class InputFile
{
public:
    InputFile(const std::string& path, std::string* error);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::FILE* get() const { return m_file; }

private:
    std::FILE* m_file;
};

// Checks that every face and line names existing vertices; false with a message otherwise.
bool indicesInRange(const BigMesh& mesh, const std::string& path, std::string* error);

} // namespace bv::meshfiles
