/*
 * Decodes the body of a PLY file, one element after another, into records laid out by the caller.
 * open() parses the header, selectElement() moves forward to an element and clears the requests,
 * requestScalar() and requestList() say where properties go, and readInstance() fills one record
 * per call. m_current and m_instancesLeft track the place in the stream, so an instance must be
 * consumed completely, requested or not, before the next one starts. Values travel as double,
 * which holds each PlyType exactly, except where binary data can be copied unchanged. Body
 * failures throw PlyError naming the element and instance.
 */
#include "ply_reader.h"

#include "byte_source.h"
#include "ply_error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace plyio {

// Where one property goes in the caller's record. m_requests holds one entry per property of the
// selected element, at the same index. Offsets are in bytes and the capacity in items; the
// capacity and count fields matter for lists only. A default entry means that the value is read
// and dropped.
struct PlyReader::Request
{
    bool requested = false;
    PlyType target = PlyType::Float32;
    std::size_t offset = 0;
    std::size_t capacity = 0;
    PlyType countTarget = PlyType::UInt32;
    std::size_t countOffset = 0;
};

namespace {

constexpr bool kHostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Clamps before converting, because casting a double outside the range of T is undefined
// behaviour. For UInt8, 300 gives 255, -5 gives 0 and 3.9 is cut to 3. NaN, which has no nearest
// integer, gives 0.
template <typename T>
T saturate(double value)
{
    if (std::isnan(value))
        return T(0);
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
    constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= lowest)
        return std::numeric_limits<T>::lowest();
    if (value >= highest)
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// Finite values beyond the float range become infinities, so the cast never sees a value it cannot
// represent. NaN fails both comparisons and passes through the cast.
float toFloat(double value)
{
    constexpr double highest = std::numeric_limits<float>::max();
    if (value > highest)
        return std::numeric_limits<float>::infinity();
    if (value < -highest)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Copies bytes instead of assigning through a cast pointer, so a field may lie at an unaligned
// offset.
template <typename T>
void put(unsigned char* field, T value)
{
    std::memcpy(field, &value, sizeof(T));
}

// Writes plyTypeSize(type) bytes without a bounds check; the caller's record must have that much
// room at `field`.
void store(unsigned char* field, PlyType type, double value)
{
    switch (type) {
    case PlyType::Int8: put(field, saturate<std::int8_t>(value)); break;
    case PlyType::UInt8: put(field, saturate<std::uint8_t>(value)); break;
    case PlyType::Int16: put(field, saturate<std::int16_t>(value)); break;
    case PlyType::UInt16: put(field, saturate<std::uint16_t>(value)); break;
    case PlyType::Int32: put(field, saturate<std::int32_t>(value)); break;
    case PlyType::UInt32: put(field, saturate<std::uint32_t>(value)); break;
    case PlyType::Float32: put(field, toFloat(value)); break;
    case PlyType::Float64: put(field, value); break;
    }
}

// Values follow each other in the file without padding, so `bytes` may be unaligned and is copied,
// not dereferenced as T.
template <typename T>
T get(const unsigned char* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Expects the bytes in host order; callers reverse them first when the file's order differs.
double decodeBinary(const unsigned char* bytes, PlyType type)
{
    switch (type) {
    case PlyType::Int8: return get<std::int8_t>(bytes);
    case PlyType::UInt8: return get<std::uint8_t>(bytes);
    case PlyType::Int16: return get<std::int16_t>(bytes);
    case PlyType::UInt16: return get<std::uint16_t>(bytes);
    case PlyType::Int32: return get<std::int32_t>(bytes);
    case PlyType::UInt32: return get<std::uint32_t>(bytes);
    case PlyType::Float32: return get<float>(bytes);
    case PlyType::Float64: return get<double>(bytes);
    }
    return 0;
}

// Converts one binary value in file byte order into a field, copying it as it is when the types
// and byte orders agree.
void convertBinary(const unsigned char* source, PlyType sourceType, unsigned char* field, PlyType target,
                   bool swapBytes)
{
    const std::size_t size = plyTypeSize(sourceType);
    if (!swapBytes && sourceType == target) {
        std::memcpy(field, source, size);
        return;
    }
    // Eight bytes fit the largest type, Float64. A big-endian UInt16 stored as 01 02 is turned
    // into 02 01 on a little-endian host and decodes to 258.
    unsigned char bytes[8];
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = swapBytes ? source[size - 1 - i] : source[i];
    store(field, target, decodeBinary(bytes, sourceType));
}

bool parseNumber(std::string_view token, PlyType type, double& value)
{
    const char* begin = token.data();
    const char* end = token.data() + token.size();
    // std::from_chars does not accept a leading plus sign.
    if (begin != end && *begin == '+')
        ++begin;
    // Integers are tried first. When that does not use up the whole token, as with "3.0" or "1e3"
    // in an integer property, the floating-point parse below decides.
    if (plyTypeIsInteger(type)) {
        long long integer = 0;
        const auto result = std::from_chars(begin, end, integer);
        if (result.ec == std::errc() && result.ptr == end) {
            value = static_cast<double>(integer);
            return true;
        }
    }
    const auto result = std::from_chars(begin, end, value);
    // Trailing characters make the token invalid, so "1.5x" fails instead of giving 1.5. A number
    // out of double's range, such as "1e999", fails too.
    return result.ec == std::errc() && result.ptr == end;
}

} // namespace

PlyReader::PlyReader(std::FILE* stream) : m_source(std::make_unique<ByteSource>(stream)) {}

// Defined here because destroying the owned ByteSource needs its complete type.
PlyReader::~PlyReader() = default;

std::unique_ptr<PlyReader> PlyReader::open(std::FILE* stream, std::string* error)
{
    if (!stream) {
        if (error)
            *error = "no stream";
        return nullptr;
    }
    std::unique_ptr<PlyReader> reader(new PlyReader(stream));
    // Only PlyError becomes a null result with a message; other exceptions, such as
    // std::bad_alloc, pass through. The stream stays open in either case, since ByteSource does
    // not own it.
    try {
        reader->m_header = PlyHeader::parse(*reader->m_source);
    } catch (const PlyError& failure) {
        if (error)
            *error = failure.what();
        return nullptr;
    }
    return reader;
}

// The instance number counts from 0: with 10 declared and 7 left, three are done and instance 3 is
// the one that failed. This works because m_instancesLeft is lowered only after an instance has
// been consumed.
void PlyReader::failBody(const std::string& what) const
{
    std::string where = "body";
    if (m_current >= 0) {
        const PlyElement& element = m_header.elements[m_current];
        where = "element \"" + element.name + "\", instance " +
                std::to_string(element.count - m_instancesLeft);
    }
    throw PlyError(where + ": " + what);
}

double PlyReader::readValue(PlyType type)
{
    if (m_header.format == PlyFormat::Ascii) {
        std::string_view token;
        if (!m_source->nextToken(token))
            failBody("the file ends early");
        double value = 0;
        if (!parseNumber(token, type, value))
            failBody("\"" + std::string(token.substr(0, 32)) + "\" is not a number");
        return value;
    }
    const std::size_t size = plyTypeSize(type);
    const unsigned char* bytes = m_source->take(size);
    if (!bytes)
        failBody("the file ends early");
    // The bytes belong to the source's buffer, so they are reversed in a local copy.
    if ((m_header.format == PlyFormat::BinaryBigEndian) != kHostIsBigEndian) {
        unsigned char swapped[8];
        for (std::size_t i = 0; i < size; ++i)
            swapped[i] = bytes[size - 1 - i];
        return decodeBinary(swapped, type);
    }
    return decodeBinary(bytes, type);
}

std::uint64_t PlyReader::readCount(PlyType type)
{
    const double count = readValue(type);
    // The largest number that fits the count's size in bytes, 2^8 - 1 = 255 for UInt8. The test
    // matters for ASCII files, where the text can hold a larger number than the declared type.
    const double highest = std::ldexp(1.0, static_cast<int>(8 * plyTypeSize(type))) - 1;
    // Written as !(count >= 0) so that NaN is rejected along with negative numbers. After these
    // tests the cast below is exact.
    if (!(count >= 0) || count > highest || count != std::floor(count))
        failBody("bad list count");
    return static_cast<std::uint64_t>(count);
}

void PlyReader::skipInstance(const PlyElement& element)
{
    for (const PlyProperty& property : element.properties) {
        if (!property.isList) {
            readValue(property.type);
            continue;
        }
        // The count has to be decoded even when skipping, because nothing else tells where the
        // list ends.
        const std::uint64_t count = readCount(property.countType);
        if (m_header.format == PlyFormat::Ascii) {
            for (std::uint64_t i = 0; i < count; ++i)
                readValue(property.type);
        } else {
            const std::uint64_t itemSize = plyTypeSize(property.type);
            // The division comes first so that the product cannot wrap around and skip too few
            // bytes.
            if (count > std::numeric_limits<std::uint64_t>::max() / itemSize || !m_source->skip(count * itemSize))
                failBody("the file ends early");
        }
    }
}

// Moves the stream to the end of the current element. Binary instances without lists share one
// size and are skipped in a single step: 1000 left with three floats each make 12000 bytes. ASCII
// text and lists have to be walked instance by instance.
void PlyReader::skipElementRest()
{
    if (m_current < 0 || m_instancesLeft == 0)
        return;
    const PlyElement& element = m_header.elements[m_current];
    bool fixedSize = m_header.format != PlyFormat::Ascii;
    std::uint64_t instanceSize = 0;
    for (const PlyProperty& property : element.properties) {
        fixedSize = fixedSize && !property.isList;
        // With a list this sum is not the real size, but it is used only when fixedSize holds.
        instanceSize += plyTypeSize(property.type);
    }
    if (fixedSize) {
        // instanceSize is not zero here: the header parser refuses an element that has instances
        // but no properties.
        if (m_instancesLeft > std::numeric_limits<std::uint64_t>::max() / instanceSize ||
            !m_source->skip(m_instancesLeft * instanceSize))
            failBody("the file ends early");
        m_instancesLeft = 0;
        return;
    }
    while (m_instancesLeft > 0) {
        skipInstance(element);
        --m_instancesLeft;
    }
}

void PlyReader::selectElement(std::size_t index)
{
    if (index >= m_header.elements.size())
        throw PlyError("no element " + std::to_string(index));
    // The current element counts as passed too, so selecting it a second time throws.
    if (m_current >= 0 && index <= static_cast<std::size_t>(m_current))
        throw PlyError("elements are read in file order; \"" + m_header.elements[index].name +
                       "\" has been passed");
    skipElementRest();
    // Each element in between becomes the current one while it is skipped, because
    // skipElementRest() and failBody() work from m_current and m_instancesLeft.
    for (std::size_t i = static_cast<std::size_t>(m_current + 1); i < index; ++i) {
        m_current = static_cast<int>(i);
        m_instancesLeft = m_header.elements[i].count;
        skipElementRest();
    }
    m_current = static_cast<int>(index);
    m_instancesLeft = m_header.elements[index].count;
    const std::vector<PlyProperty>& properties = m_header.elements[index].properties;
    // Drops the requests made for the previous element, so requests have to follow the selection.
    m_requests.assign(properties.size(), Request());
    m_propertyOffsets.assign(properties.size(), 0);
    m_fixedInstanceSize = 0;
    if (m_header.format != PlyFormat::Ascii) {
        // Offsets are running sums: three floats and a uchar get 0, 4, 8 and 12, with an instance
        // size of 13. One list makes later positions vary, so the size goes back to 0, which sends
        // readBinaryInstance() down its value-by-value path.
        for (std::size_t p = 0; p < properties.size(); ++p) {
            if (properties[p].isList) {
                m_fixedInstanceSize = 0;
                break;
            }
            m_propertyOffsets[p] = m_fixedInstanceSize;
            m_fixedInstanceSize += plyTypeSize(properties[p].type);
        }
    }
}

bool PlyReader::hasProperty(const std::string& name) const
{
    return m_current >= 0 && m_header.elements[m_current].findProperty(name) >= 0;
}

// False when no element is selected, the name is unknown or the property is a list, so a caller
// can treat the property as absent. A second request for the same property replaces the first. The
// offset is not checked: the record must have room for a `target` value there.
bool PlyReader::requestScalar(const std::string& name, PlyType target, std::size_t offset)
{
    if (m_current < 0)
        return false;
    const int index = m_header.elements[m_current].findProperty(name);
    if (index < 0 || m_header.elements[m_current].properties[index].isList)
        return false;
    Request& request = m_requests[index];
    request.requested = true;
    request.target = target;
    request.offset = offset;
    return true;
}

// The record needs room for `capacity` items of `target` from `offset` on, besides the count
// field. A scalar property of that name gives false.
bool PlyReader::requestList(const std::string& name, PlyType target, std::size_t offset, std::size_t capacity,
                            PlyType countTarget, std::size_t countOffset)
{
    if (m_current < 0)
        return false;
    const int index = m_header.elements[m_current].findProperty(name);
    if (index < 0 || !m_header.elements[m_current].properties[index].isList)
        return false;
    Request& request = m_requests[index];
    request.requested = true;
    request.target = target;
    request.offset = offset;
    request.capacity = capacity;
    request.countTarget = countTarget;
    request.countOffset = countOffset;
    return true;
}

void PlyReader::readInstance(void* record)
{
    if (m_current < 0 || m_instancesLeft == 0)
        throw PlyError("no instance left to read");
    if (m_header.format == PlyFormat::Ascii)
        readAsciiInstance(static_cast<unsigned char*>(record));
    else
        readBinaryInstance(static_cast<unsigned char*>(record));
    // Lowered only after success, so that a failure reports the instance being read.
    --m_instancesLeft;
}

void PlyReader::readAsciiInstance(unsigned char* record)
{
    const PlyElement& element = m_header.elements[m_current];
    for (std::size_t p = 0; p < element.properties.size(); ++p) {
        const PlyProperty& property = element.properties[p];
        const Request& request = m_requests[p];
        if (!property.isList) {
            const double value = readValue(property.type);
            if (request.requested)
                store(record + request.offset, request.target, value);
            continue;
        }
        const std::uint64_t count = readCount(property.countType);
        // Stores the count found in the file, which may exceed the capacity; the record's user
        // must limit it before walking the items.
        if (request.requested)
            store(record + request.countOffset, request.countTarget, static_cast<double>(count));
        const std::size_t itemSize = plyTypeSize(request.target);
        for (std::uint64_t i = 0; i < count; ++i) {
            const double value = readValue(property.type);
            // Items past the capacity are still read, or their tokens would be taken for the next
            // property. With 5 items and a capacity of 3, items 0 to 2 are stored and two are
            // dropped. Slots past a shorter list keep their old contents.
            if (request.requested && i < request.capacity)
                store(record + request.offset + i * itemSize, request.target, value);
        }
    }
}

void PlyReader::readBinaryInstance(unsigned char* record)
{
    // True when the file and the host differ in byte order.
    const bool swapBytes = (m_header.format == PlyFormat::BinaryBigEndian) != kHostIsBigEndian;
    const PlyElement& element = m_header.elements[m_current];

    // Elements without lists: one read per instance.
    if (m_fixedInstanceSize > 0 && m_fixedInstanceSize <= ByteSource::kMaxTake) {
        // take() serves at most kMaxTake bytes, which is why larger instances use the loop further
        // down. The pointer stays valid through the conversions, as they do not read from the
        // source.
        const unsigned char* bytes = m_source->take(m_fixedInstanceSize);
        if (!bytes)
            failBody("the file ends early");
        for (std::size_t p = 0; p < element.properties.size(); ++p) {
            const Request& request = m_requests[p];
            if (request.requested)
                convertBinary(bytes + m_propertyOffsets[p], element.properties[p].type, record + request.offset,
                              request.target, swapBytes);
        }
        return;
    }

    for (std::size_t p = 0; p < element.properties.size(); ++p) {
        const PlyProperty& property = element.properties[p];
        const Request& request = m_requests[p];
        const std::size_t valueSize = plyTypeSize(property.type);
        if (!property.isList) {
            const unsigned char* bytes = m_source->take(valueSize);
            if (!bytes)
                failBody("the file ends early");
            if (request.requested)
                convertBinary(bytes, property.type, record + request.offset, request.target, swapBytes);
            continue;
        }
        const std::uint64_t count = readCount(property.countType);
        // Stays 0 for a list nobody asked for, so the skip at the end covers all of it.
        std::uint64_t kept = 0;
        if (request.requested) {
            store(record + request.countOffset, request.countTarget, static_cast<double>(count));
            kept = std::min<std::uint64_t>(count, request.capacity);
            // Items are spaced by the size of the target type, while the source advances by the
            // size of the file's type.
            const std::size_t itemSize = plyTypeSize(request.target);
            for (std::uint64_t i = 0; i < kept; ++i) {
                const unsigned char* bytes = m_source->take(valueSize);
                if (!bytes)
                    failBody("the file ends early");
                convertBinary(bytes, property.type, record + request.offset + i * itemSize, request.target,
                              swapBytes);
            }
        }
        // Passes over the items that did not fit: 5 uint items with a capacity of 3 leave (5 - 3)
        // * 4 = 8 bytes. The product cannot overflow, since a count has at most 32 bits and a
        // value at most 8 bytes.
        if (!m_source->skip((count - kept) * valueSize))
            failBody("the file ends early");
    }
}

} // namespace plyio
