#pragma once

// Reads the body of a PLY file element by element, in file order, into caller-defined records.
//
// The caller selects an element, requests the properties it wants into fields of a plain record
// (by byte offset and field type) and reads the instances one by one; the reader converts whatever
// numeric type the file declares into the field's type (integers saturate, NaN becomes 0) and
// skips the properties nobody asked for. Elements that are not selected are skipped, so unknown
// elements never put the reader out of step. Every failure (truncation, a malformed value, a
// negative list count) throws PlyError and leaves the record partly written.
//
//   struct Vertex { float x, y, z; };
//   auto reader = PlyReader::open(file, &error);
//   const std::vector<PlyElement>& elements = reader->header().elements;
//   for (std::size_t v = 0; v < elements.size(); ++v) if (elements[v].name == "vertex") {
//       reader->selectElement(v);
//       reader->requestScalar("x", PlyType::Float32, offsetof(Vertex, x)); ...
//       for (uint64_t i = 0; i < elements[v].count; ++i) reader->readInstance(&vertices[i]);
//   }

#include "ply_header.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace plyio {

class ByteSource;

class PlyReader
{
public:
    ~PlyReader();
    PlyReader(const PlyReader&) = delete;
    PlyReader& operator=(const PlyReader&) = delete;

    // Parses the header at the stream's current position. Returns null, with the reason in
    // `error` when given, when the stream does not start with a well-formed PLY header. The
    // stream is not owned and must stay open while the reader is used.
    static std::unique_ptr<PlyReader> open(std::FILE* stream, std::string* error = nullptr);

    const PlyHeader& header() const { return m_header; }
    std::size_t elementCount() const { return m_header.elements.size(); }
    const PlyElement& element(std::size_t index) const { return m_header.elements.at(index); }

    // Makes element `index` current, with no property requested. The rest of the current element
    // and every element in between are skipped. Elements are read in file order: selecting one
    // that lies before the current one throws PlyError.
    void selectElement(std::size_t index);
    // The current element's index, or -1 before the first selection.
    int currentElement() const { return m_current; }

    // Whether the current element has a property called `name`.
    bool hasProperty(const std::string& name) const;

    // Requests scalar property `name` of the current element into the field of type `target` at
    // byte `offset` of the record. False when there is no such scalar property.
    bool requestScalar(const std::string& name, PlyType target, std::size_t offset);

    // Requests list property `name`: its item count goes to the field of type `countTarget` at
    // `countOffset` (the count in the file, saturated to that type), and its first `capacity`
    // items to consecutive fields of type `target` starting at `offset`; further items are read
    // and dropped. False when there is no such list property.
    bool requestList(const std::string& name, PlyType target, std::size_t offset, std::size_t capacity,
                     PlyType countTarget, std::size_t countOffset);

    // Reads the next instance of the current element into `record`. Throws PlyError when the
    // element has no instance left or the file cannot be read.
    void readInstance(void* record);

private:
    struct Request;
    explicit PlyReader(std::FILE* stream);

    void readAsciiInstance(unsigned char* record);
    void readBinaryInstance(unsigned char* record);
    void skipElementRest();
    void skipInstance(const PlyElement& element);
    double readValue(PlyType type);
    std::uint64_t readCount(PlyType type);
    [[noreturn]] void failBody(const std::string& what) const;

    std::unique_ptr<ByteSource> m_source;
    PlyHeader m_header;
    int m_current = -1;
    std::uint64_t m_instancesLeft = 0;
    std::vector<Request> m_requests; // one per property of the current element
    // Binary elements without lists: bytes per instance and each property's offset in them.
    std::size_t m_fixedInstanceSize = 0;
    std::vector<std::size_t> m_propertyOffsets;
};

} // namespace plyio
