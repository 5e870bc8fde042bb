/*
 * Reads a PLY header line by line into a list of elements, each with its properties in file order.
 * parse() demands "ply" first, then splits each line into words and branches on the first one; a
 * property joins the element declared last. After "end_header" the source stands at the first byte
 * of the body, and the declared counts are compared with the bytes left before any of the body is
 * read. The body reader relies on the property order kept here and shares the type sizes.
 */
#include "ply_header.h"

#include "byte_source.h"
#include "ply_error.h"

#include <charconv>

namespace plyio {

namespace {

// Two spellings, such as "uchar" and "uint8", lead to the same PlyType, so the rest of the reader
// never deals with the words themselves.
struct TypeName
{
    const char* name;
    PlyType type;
};

constexpr TypeName kTypeNames[] = {
    {"char", PlyType::Int8},      {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
    {"uint8", PlyType::UInt8},    {"short", PlyType::Int16},     {"int16", PlyType::Int16},
    {"ushort", PlyType::UInt16},  {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
    {"int32", PlyType::Int32},    {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
    {"float", PlyType::Float32},  {"float32", PlyType::Float32}, {"double", PlyType::Float64},
    {"float64", PlyType::Float64},
};

// Splits a header line at blanks and tabs.
std::vector<std::string_view> splitWords(std::string_view line)
{
    // The views point into the caller's line and become invalid when that line is read anew. A
    // blank line gives an empty list.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// Text after the keyword and its following blank ("comment made by x" gives "made by x").
std::string restAfterKeyword(const std::string& line, std::size_t keywordLength)
{
    // One blank is dropped and further ones are kept. The length check matters for a bare keyword,
    // where substr() would throw std::out_of_range.
    return line.size() > keywordLength + 1 ? line.substr(keywordLength + 1) : std::string();
}

[[noreturn]] void fail(std::size_t lineNumber, const std::string& what)
{
    throw PlyError("header line " + std::to_string(lineNumber) + ": " + what);
}

} // namespace

std::size_t plyTypeSize(PlyType type)
{
    switch (type) {
    case PlyType::Int8:
    case PlyType::UInt8:
        return 1;
    case PlyType::Int16:
    case PlyType::UInt16:
        return 2;
    case PlyType::Int32:
    case PlyType::UInt32:
    case PlyType::Float32:
        return 4;
    case PlyType::Float64:
        return 8;
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

bool plyTypeFromName(std::string_view name, PlyType& type)
{
    for (const TypeName& entry : kTypeNames) {
        if (name == entry.name) {
            type = entry.type;
            return true;
        }
    }
    // `type` keeps its old value when the word is unknown.
    return false;
}

bool plyTypeIsInteger(PlyType type)
{
    return type != PlyType::Float32 && type != PlyType::Float64;
}

int PlyElement::findProperty(std::string_view propertyName) const
{
    // With duplicate names the first property is found.
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (properties[i].name == propertyName)
            return static_cast<int>(i);
    }
    return -1;
}

// Gives a lower bound. Three scalars in ASCII need 3 * 2 - 1 = 5 bytes, as in "1 2 3", and three
// binary floats need 12. A binary list adds just its item count, because it may be empty.
std::uint64_t PlyElement::minimumInstanceSize(PlyFormat format) const
{
    std::uint64_t size = 0;
    for (const PlyProperty& property : properties) {
        if (format == PlyFormat::Ascii)
            size += 2; // at least one character and one separator (the last may be the end)
        else
            size += plyTypeSize(property.isList ? property.countType : property.type);
    }
    if (format == PlyFormat::Ascii && size > 0)
        size -= 1;
    return size;
}

PlyHeader PlyHeader::parse(ByteSource& source)
{
    PlyHeader header;
    std::string line;
    // Raised before each read, so messages carry the line's number in the file, counting from 1
    // with the "ply" line.
    std::size_t lineNumber = 1;
    // readLine() has removed a trailing "\r", so headers with "\r\n" line ends pass this
    // comparison too.
    if (!source.readLine(line, kMaxLineLength) || line != "ply")
        throw PlyError("not a PLY file (no \"ply\" line)");

    bool haveFormat = false;
    bool ended = false;
    while (!ended) {
        ++lineNumber;
        // Blank and comment lines count towards the limit as well, which bounds the loop for any
        // input.
        if (lineNumber > kMaxLines)
            throw PlyError("header longer than " + std::to_string(kMaxLines) + " lines");
        if (!source.readLine(line, kMaxLineLength))
            fail(lineNumber, "file ends before \"end_header\"");
        const std::vector<std::string_view> words = splitWords(line);
        if (words.empty())
            continue;
        const std::string_view keyword = words[0];
        if (keyword == "comment") {
            header.comments.push_back(restAfterKeyword(line, keyword.size()));
        } else if (keyword == "obj_info") {
            header.objInfo.push_back(restAfterKeyword(line, keyword.size()));
        } else if (keyword == "format") {
            if (haveFormat)
                fail(lineNumber, "second \"format\" line");
            // Only the first character of the version is compared, so "1.0" and "1.1" are both
            // accepted.
            if (words.size() != 3 || words[2].substr(0, 1) != "1")
                fail(lineNumber, "bad \"format\" line");
            if (words[1] == "ascii")
                header.format = PlyFormat::Ascii;
            else if (words[1] == "binary_little_endian")
                header.format = PlyFormat::BinaryLittleEndian;
            else if (words[1] == "binary_big_endian")
                header.format = PlyFormat::BinaryBigEndian;
            else
                fail(lineNumber, "unknown format \"" + std::string(words[1]) + "\"");
            haveFormat = true;
        } else if (keyword == "element") {
            if (!haveFormat)
                fail(lineNumber, "\"element\" before \"format\"");
            if (words.size() != 3)
                fail(lineNumber, "bad \"element\" line");
            PlyElement element;
            element.name = std::string(words[1]);
            const std::string_view countText = words[2];
            const auto result =
                std::from_chars(countText.data(), countText.data() + countText.size(), element.count);
            // The number must use up the whole word: "12x" stops at the "x", "-1" does not parse
            // as unsigned, and a value beyond 64 bits sets an error code.
            if (result.ec != std::errc() || result.ptr != countText.data() + countText.size())
                fail(lineNumber, "bad instance count \"" + std::string(countText) + "\"");
            header.elements.push_back(std::move(element));
        } else if (keyword == "property") {
            if (header.elements.empty())
                fail(lineNumber, "\"property\" before any \"element\"");
            PlyProperty property;
            if (words.size() == 5 && words[1] == "list") {
                property.isList = true;
                // A floating-point count type is refused. Signed types are allowed, and the body
                // reader rejects a negative count when it meets one.
                if (!plyTypeFromName(words[2], property.countType) || !plyTypeIsInteger(property.countType))
                    fail(lineNumber, "bad list count type \"" + std::string(words[2]) + "\"");
                if (!plyTypeFromName(words[3], property.type))
                    fail(lineNumber, "bad list item type \"" + std::string(words[3]) + "\"");
                property.name = std::string(words[4]);
            } else if (words.size() == 3 && words[1] != "list") {
                if (!plyTypeFromName(words[1], property.type))
                    fail(lineNumber, "bad property type \"" + std::string(words[1]) + "\"");
                property.name = std::string(words[2]);
            } else {
                // "property list x" ends here too: it has three words but is kept out of the
                // scalar branch above.
                fail(lineNumber, "bad \"property\" line");
            }
            // The position in this vector is the property's position in each instance, on which
            // decoding depends.
            header.elements.back().properties.push_back(std::move(property));
        } else if (keyword == "end_header") {
            if (!haveFormat)
                fail(lineNumber, "no \"format\" line");
            ended = true;
        } else {
            // Cut to 32 characters so that binary data mistaken for a header does not flood the
            // message.
            fail(lineNumber, "unknown keyword \"" + std::string(keyword.substr(0, 32)) + "\"");
        }
    }

    // An element whose instances hold nothing cannot be checked against the file's length.
    for (const PlyElement& element : header.elements) {
        // Such an element would add 0 to the sum below whatever its count. The body reader also
        // divides by the instance size when skipping, and this check keeps that size above zero.
        if (element.count > 0 && element.properties.empty())
            throw PlyError("element \"" + element.name + "\" has instances but no properties");
    }

    // The body of a regular file must be long enough for every declared instance.
    const std::int64_t left = source.bytesLeft();
    // A negative value means that the length is unknown, as for a pipe; the check is then left
    // out.
    if (left >= 0) {
        // Floating point, because a count near 2^64 times the instance size would wrap around in
        // 64-bit integers and could pass as a small number.
        long double needed = 0;
        for (const PlyElement& element : header.elements)
            needed += static_cast<long double>(element.count) * element.minimumInstanceSize(header.format);
        // Lists may need more than the minimum, so a file that passes can still end early; the
        // body reader checks its reads for that.
        if (needed > static_cast<long double>(left))
            throw PlyError("the file is shorter than its header declares");
    }
    return header;
}

} // namespace plyio
