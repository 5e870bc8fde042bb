#pragma once

// The failure raised by the PLY reader: a malformed header, a truncated body or a value that
// cannot be read. The text says what was wrong and, for body failures, where.

#include <stdexcept>
#include <string>

namespace plyio {

class PlyError : public std::runtime_error
{
public:
    explicit PlyError(const std::string& what) : std::runtime_error(what) {}
    ~PlyError() override;
};

} // namespace plyio
