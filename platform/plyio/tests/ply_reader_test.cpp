#include <plyio/ply_error.h>
#include <plyio/ply_reader.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using plyio::PlyError;
using plyio::PlyFormat;
using plyio::PlyReader;
using plyio::PlyType;

namespace {

// A FILE* over bytes held in memory (not a regular file: no length check at the header).
class MemoryFile
{
public:
    explicit MemoryFile(const std::string& bytes) : m_bytes(bytes)
    {
        m_file = fmemopen(m_bytes.empty() ? nullptr : m_bytes.data(), m_bytes.size(), "rb");
    }
    ~MemoryFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    std::FILE* get() const { return m_file; }

private:
    std::string m_bytes;
    std::FILE* m_file = nullptr;
};

// A FILE* over a temporary regular file holding the bytes.
class TempFile
{
public:
    explicit TempFile(const std::string& bytes)
    {
        m_file = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), m_file);
        std::rewind(m_file);
    }
    ~TempFile() { std::fclose(m_file); }
    std::FILE* get() const { return m_file; }

private:
    std::FILE* m_file = nullptr;
};

// Appends binary values in a chosen byte order.
class BinaryWriter
{
public:
    explicit BinaryWriter(bool bigEndian) : m_bigEndian(bigEndian) {}
    template <typename T>
    BinaryWriter& put(T value)
    {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        if (m_bigEndian) {
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
        }
        m_bytes.append(reinterpret_cast<const char*>(bytes), sizeof(T));
        return *this;
    }
    const std::string& bytes() const { return m_bytes; }

private:
    bool m_bigEndian;
    std::string m_bytes;
};

struct VertexRecord
{
    float x, y, z;
    std::uint8_t red;
};

struct FaceRecord
{
    std::uint32_t count;
    std::int32_t indices[3];
};

// A file with two vertices, an unknown element between vertices and faces (with a list, so that
// skipping it needs parsing) and two faces, the second a quad. The unknown element is what puts a
// reader that does not skip it out of step.
std::string sampleHeader(const char* format)
{
    return std::string("ply\nformat ") + format +
           " 1.0\n"
           "comment made by hand\n"
           "element vertex 2\n"
           "property double x\nproperty float y\nproperty short z\nproperty uchar red\n"
           "element material 2\n"
           "property list uchar int ids\nproperty float shine\n"
           "element face 2\n"
           "property list uint int vertex_indices\n"
           "end_header\n";
}

std::string sampleAscii()
{
    return sampleHeader("ascii") +
           "1.5 -2 3 200\n"
           "4 5.25 -6 7\n"
           "3 9 9 9 0.5\n"
           "0 0.25\n"
           "3 0 1 0\n"
           "4 1 0 1 0\n";
}

std::string sampleBinary(bool bigEndian)
{
    BinaryWriter w(bigEndian);
    w.put<double>(1.5).put<float>(-2.f).put<std::int16_t>(3).put<std::uint8_t>(200);
    w.put<double>(4).put<float>(5.25f).put<std::int16_t>(-6).put<std::uint8_t>(7);
    w.put<std::uint8_t>(3).put<std::int32_t>(9).put<std::int32_t>(9).put<std::int32_t>(9).put<float>(0.5f);
    w.put<std::uint8_t>(0).put<float>(0.25f);
    w.put<std::uint32_t>(3).put<std::int32_t>(0).put<std::int32_t>(1).put<std::int32_t>(0);
    w.put<std::uint32_t>(4).put<std::int32_t>(1).put<std::int32_t>(0).put<std::int32_t>(1).put<std::int32_t>(0);
    return sampleHeader(bigEndian ? "binary_big_endian" : "binary_little_endian") + w.bytes();
}

struct Sample
{
    std::vector<VertexRecord> vertices;
    std::vector<FaceRecord> faces;
};

// Reads vertices and faces as a mesh loader does, never selecting the unknown element.
Sample readSample(std::FILE* file, bool expectProperties = true)
{
    std::string error;
    std::unique_ptr<PlyReader> reader = PlyReader::open(file, &error);
    if (!reader)
        throw PlyError(error);
    // A corrupted header may rename properties: only a sound file must have them all.
    const auto check = [expectProperties](bool found) {
        if (expectProperties) {
            EXPECT_TRUE(found);
        }
    };
    Sample sample;
    for (std::size_t e = 0; e < reader->elementCount(); ++e) {
        const plyio::PlyElement& element = reader->element(e);
        if (element.name == "vertex") {
            reader->selectElement(e);
            check(reader->requestScalar("x", PlyType::Float32, offsetof(VertexRecord, x)));
            check(reader->requestScalar("y", PlyType::Float32, offsetof(VertexRecord, y)));
            check(reader->requestScalar("z", PlyType::Float32, offsetof(VertexRecord, z)));
            check(reader->requestScalar("red", PlyType::UInt8, offsetof(VertexRecord, red)));
            sample.vertices.resize(element.count);
            for (VertexRecord& vertex : sample.vertices)
                reader->readInstance(&vertex);
        } else if (element.name == "face") {
            reader->selectElement(e);
            check(reader->requestList("vertex_indices", PlyType::Int32, offsetof(FaceRecord, indices), 3,
                                            PlyType::UInt32, offsetof(FaceRecord, count)));
            sample.faces.resize(element.count);
            for (FaceRecord& face : sample.faces)
                reader->readInstance(&face);
        }
    }
    return sample;
}

} // namespace

// The same content in the three formats reads to the same records, with the unknown element in
// the middle skipped and every declared type converted to the requested field type.
TEST(PlyReaderTest, ReadsAllFormatsAndSkipsUnknownElements)
{
    const struct
    {
        const char* name;
        std::string bytes;
        PlyFormat format;
    } cases[] = {
        {"ascii", sampleAscii(), PlyFormat::Ascii},
        {"binary little-endian", sampleBinary(false), PlyFormat::BinaryLittleEndian},
        {"binary big-endian", sampleBinary(true), PlyFormat::BinaryBigEndian},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool regularFile : {false, true}) {
            MemoryFile memory(c.bytes);
            TempFile temp(c.bytes);
            const Sample sample = readSample(regularFile ? temp.get() : memory.get());
            ASSERT_EQ(sample.vertices.size(), 2u);
            EXPECT_FLOAT_EQ(sample.vertices[0].x, 1.5f);
            EXPECT_FLOAT_EQ(sample.vertices[0].y, -2.f);
            EXPECT_FLOAT_EQ(sample.vertices[0].z, 3.f);
            EXPECT_EQ(sample.vertices[0].red, 200);
            EXPECT_FLOAT_EQ(sample.vertices[1].y, 5.25f);
            EXPECT_FLOAT_EQ(sample.vertices[1].z, -6.f);
            EXPECT_EQ(sample.vertices[1].red, 7);
            ASSERT_EQ(sample.faces.size(), 2u);
            EXPECT_EQ(sample.faces[0].count, 3u);
            EXPECT_EQ(sample.faces[0].indices[0], 0);
            EXPECT_EQ(sample.faces[0].indices[1], 1);
            EXPECT_EQ(sample.faces[0].indices[2], 0);
            // A quad reports its full count; only the first three items fit the record.
            EXPECT_EQ(sample.faces[1].count, 4u);
            EXPECT_EQ(sample.faces[1].indices[2], 1);
        }
        MemoryFile file(c.bytes);
        std::unique_ptr<PlyReader> reader = PlyReader::open(file.get());
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->header().format, c.format);
        ASSERT_EQ(reader->header().comments.size(), 1u);
        EXPECT_EQ(reader->header().comments[0], "made by hand");
    }
}

// Values outside the field's range saturate, NaN becomes 0 in integer fields, and an element that
// has been passed cannot be selected again.
TEST(PlyReaderTest, ConvertsBySaturationAndReadsInOrder)
{
    const std::string bytes = "ply\nformat ascii 1.0\n"
                              "element v 4\nproperty float a\nproperty int b\n"
                              "element w 1\nproperty uchar c\n"
                              "end_header\n"
                              "300 -5\n-1.5 4000000000\nnan 7\n1e39 0\n9\n";
    MemoryFile file(bytes);
    std::unique_ptr<PlyReader> reader = PlyReader::open(file.get());
    ASSERT_TRUE(reader);
    reader->selectElement(0);
    struct Record
    {
        std::uint8_t a;
        std::int16_t b;
        float asFloat;
    };
    ASSERT_TRUE(reader->requestScalar("a", PlyType::UInt8, offsetof(Record, a)));
    ASSERT_TRUE(reader->requestScalar("b", PlyType::Int16, offsetof(Record, b)));
    ASSERT_FALSE(reader->requestScalar("missing", PlyType::UInt8, 0));
    ASSERT_FALSE(reader->requestList("a", PlyType::UInt8, 0, 1, PlyType::UInt8, 0)); // a is not a list
    const struct
    {
        int a;
        int b;
    } expected[] = {{255, -5}, {0, 32767}, {0, 7}, {255, 0}};
    for (const auto& e : expected) {
        Record record{};
        reader->readInstance(&record);
        EXPECT_EQ(record.a, e.a);
        EXPECT_EQ(record.b, e.b);
    }
    EXPECT_THROW(reader->readInstance(nullptr), PlyError);
    reader->selectElement(1);
    EXPECT_THROW(reader->selectElement(0), PlyError);
    std::uint8_t c = 0;
    reader->requestScalar("c", PlyType::UInt8, 0);
    reader->readInstance(&c);
    EXPECT_EQ(c, 9);
}

// Headers that are not PLY, or not well-formed, are refused with a reason.
TEST(PlyReaderTest, RejectsMalformedHeaders)
{
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not ply", "solid vcg\nfacet normal 0 0 1\n"},
        {"no format", "ply\nelement vertex 1\nproperty float x\nend_header\n1\n"},
        {"unknown format", "ply\nformat binary_middle_endian 1.0\nend_header\n"},
        {"no end", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"},
        {"negative count", "ply\nformat ascii 1.0\nelement vertex -1\nproperty float x\nend_header\n"},
        {"garbage count", "ply\nformat ascii 1.0\nelement vertex 12x\nproperty float x\nend_header\n"},
        {"unknown type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty quad x\nend_header\n1\n"},
        {"float list count", "ply\nformat ascii 1.0\nelement f 1\nproperty list float int i\nend_header\n"},
        {"property first", "ply\nformat ascii 1.0\nproperty float x\nend_header\n"},
        {"unknown keyword", "ply\nformat ascii 1.0\nvertices 3\nend_header\n"},
        {"empty instances", "ply\nformat ascii 1.0\nelement vertex 1000000000\nend_header\n"},
        {"long line", "ply\nformat ascii 1.0\ncomment " + std::string(100000, 'x') + "\nend_header\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file(c.bytes);
        std::string error;
        EXPECT_FALSE(PlyReader::open(file.get(), &error));
        EXPECT_FALSE(error.empty());
    }
}

// A regular file shorter than its header declares is refused before any instance is read, so a
// huge count cannot make a caller allocate for instances that are not there.
TEST(PlyReaderTest, RefusesCountsTheFileCannotHold)
{
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\n"
                               "property float x\nend_header\n";
    TempFile file(header + std::string(64, '\0'));
    std::string error;
    EXPECT_FALSE(PlyReader::open(file.get(), &error));
    EXPECT_NE(error.find("shorter"), std::string::npos);
}

// Every truncation and random corruption of a valid file either fails at the header or throws
// PlyError while reading; nothing reads out of bounds (the address-sanitizer build checks that).
TEST(PlyReaderTest, TruncatedAndCorruptedFilesFailCleanly)
{
    std::mt19937 random(1234);
    const auto readFails = [](const std::string& bytes, bool regularFile) {
        MemoryFile memory(bytes);
        TempFile temp(bytes);
        try {
            const Sample sample = readSample(regularFile ? temp.get() : memory.get(), false);
            EXPECT_LE(sample.faces.size(), 2u);
            return false;
        } catch (const PlyError&) {
            return true;
        }
    };
    for (const std::string& original : {sampleAscii(), sampleBinary(false), sampleBinary(true)}) {
        // Every cut fails, except dropping only the final line feed of the ASCII file.
        const std::size_t allowed = original == sampleAscii() ? 1 : 0;
        for (bool regularFile : {false, true}) {
            std::size_t succeeded = 0;
            for (std::size_t length = 0; length < original.size(); ++length)
                succeeded += readFails(original.substr(0, length), regularFile) ? 0 : 1;
            EXPECT_EQ(succeeded, allowed);
        }
        const std::size_t headerEnd = original.find("end_header\n") + 11;
        for (int i = 0; i < 300; ++i) {
            std::string corrupt = original;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f) {
                // Mostly the body, sometimes the header.
                const std::size_t at = (random() % 4 == 0) ? random() % original.size()
                                                            : headerEnd + random() % (original.size() - headerEnd);
                corrupt[at] = static_cast<char>(random() % 256);
            }
            readFails(corrupt, i % 2 == 0);
        }
    }
}
