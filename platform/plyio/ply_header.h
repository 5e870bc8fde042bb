#pragma once

// The header of a PLY file: its format, comments and the elements with their properties, in file
// order, and the parser that reads it from a byte source.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plyio {

class ByteSource;

// Numeric types of PLY properties (and of the record fields the reader fills).
enum class PlyType : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

// Size in bytes of one value of `type`.
std::size_t plyTypeSize(PlyType type);
// The type named by a header word ("char", "int8", "uchar", "uint8", ... "double", "float64");
// false when the word names no type.
bool plyTypeFromName(std::string_view name, PlyType& type);
bool plyTypeIsInteger(PlyType type);

enum class PlyFormat { Ascii, BinaryLittleEndian, BinaryBigEndian };

struct PlyProperty
{
    std::string name;
    PlyType type = PlyType::Float32; // the value type (the item type of a list)
    bool isList = false;
    PlyType countType = PlyType::UInt8; // the type of a list's item count
};

struct PlyElement
{
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;

    // Index of the property called `name`, or -1.
    int findProperty(std::string_view name) const;
    // Fewest bytes one instance can take in `format`.
    std::uint64_t minimumInstanceSize(PlyFormat format) const;
};

struct PlyHeader
{
    PlyFormat format = PlyFormat::Ascii;
    std::vector<std::string> comments; // text after "comment ", in order
    std::vector<std::string> objInfo;  // text after "obj_info ", in order
    std::vector<PlyElement> elements;

    // Reads a header from `source`, up to and including the "end_header" line. Throws PlyError
    // when the bytes are not a well-formed PLY header.
    static PlyHeader parse(ByteSource& source);

    // Limits that keep a corrupt header from exhausting memory.
    static constexpr std::size_t kMaxLineLength = 1 << 16;
    static constexpr std::size_t kMaxLines = 100000;
};

} // namespace plyio
