#include "driver/chip/Marshal.h"

#include "driver/Context.h"
#include "driver/DriverLog.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

enum FieldKind : std::uint32_t
{
    kInteger = 0,
    kBytes = 1,
};

struct FieldDesc
{
    std::uint32_t size;
    std::uint64_t offset;
    std::uint32_t kind;
};

struct IoctlEntry
{
    FieldDesc fields[kMarshalMaxFields];
    int fieldCount;
    std::uint32_t rawSize;
    std::uint32_t marshalSize;
    int endMarker; // negative: the service's list ends before this entry
};

struct ServiceBlock
{
    IoctlEntry entries[kMarshalIoctls];
    std::int32_t maxRaw;
    std::int32_t maxMarshalled;
};

struct MarshalTable
{
    ServiceBlock services[kMarshalServices];
};

struct F
{
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t kind = kInteger;
};

void define(MarshalTable& t, std::uint32_t code, std::uint32_t rawSize, std::initializer_list<F> fields)
{
    IoctlEntry& e = t.services[code >> 24].entries[(code & 0xFFFFFF) - 1];
    e.rawSize = rawSize;
    e.fieldCount = 0;
    for (const F& f : fields)
        e.fields[e.fieldCount++] = FieldDesc{f.size, f.offset, f.kind};
}

// One 4-byte word: the shape of every request whose struct the host never builds or reads.
void defineWord(MarshalTable& t, std::uint32_t code)
{
    define(t, code, 4, {{0, 4}});
}

// The built-in table. Codes whose layout the host builds or reads follow the chip's interface;
// the others are single words, except one entry per service that carries its largest struct, so
// that the per-service maxima (which size the services' pools) match the chip's.
const MarshalTable& builtInTable()
{
    static const MarshalTable* table = [] {
        auto* t = new MarshalTable();
        const int counts[kMarshalServices] = {16, 23, 5, 3, 3, 3, 4, 6, 10, 9};
        for (int s = 0; s < kMarshalServices; ++s) {
            for (int k = 0; k < counts[s]; ++k)
                defineWord(*t, (std::uint32_t(s) << 24) | std::uint32_t(k + 1));
            if (counts[s] < kMarshalIoctls)
                t->services[s].entries[counts[s]].endMarker = -1;
        }
        // Service manager.
        define(*t, 0x00000001, 8, {{0, 8}});
        define(*t, 0x00000002, 4, {{0, 4}});
        define(*t, 0x00000003, 4, {{0, 4}});
        define(*t, 0x0000000C, 8, {{0, 8}});
        define(*t, 0x0000000D, 56, {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 2}, {26, 2}, {28, 1}, {29, 1}});
        define(*t, 0x0000000F, 4, {{0, 4}});
        define(*t, 0x00000010, 4, {{0, 4}});
        // System: the register-table transfer carries the largest struct.
        define(*t, 0x01000004, 800, {{0, 4}, {4, 4}, {8, 590, kBytes}});
        // System: read-buffer and read-flash chunks {index, count}.
        define(*t, 0x0100000B, 8, {{0, 4}, {4, 4}});
        define(*t, 0x0100000E, 8, {{0, 4}, {4, 4}});
        // Logger.
        define(*t, 0x02000001, 16, {{0, 4}, {4, 1}, {5, 1}, {6, 1}, {8, 4}, {12, 1}, {13, 1}});
        define(*t, 0x02000002, 16, {{0, 4}, {4, 1}, {5, 1}, {6, 1}, {8, 4}, {12, 1}, {13, 1}});
        define(*t, 0x02000005, 12, {{0, 4}, {4, 4}, {8, 4}});
        // Stream services: start, stop, fragment header.
        for (std::uint32_t s : {3u, 4u, 5u}) {
            define(*t, (s << 24) | 1, 8, {{0, 4}, {4, 4}});
            define(*t, (s << 24) | 2, 4, {{0, 4}});
        }
        define(*t, 0x04000003, 88,
               {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {12, 4}, {16, 4}, {20, 4}, {24, 8}, {32, 2}, {34, 2},
                {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4},
                {72, 4}, {76, 4}, {80, 4}, {84, 1}, {85, 1}});
        define(*t, 0x03000003, 104,
               {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {12, 4}, {16, 4}, {20, 4}, {24, 8}, {92, 2}, {94, 2},
                {96, 2}, {98, 2}, {80, 2}, {82, 2}, {84, 2}, {86, 2}, {32, 2}, {34, 2}, {36, 4},
                {40, 4}, {44, 4}, {48, 4}, {60, 4}, {64, 4}, {68, 4}, {72, 4}, {52, 4}, {56, 4}});
        define(*t, 0x05000003, 56,
               {{0, 4}, {4, 2}, {6, 2}, {8, 2}, {12, 4}, {16, 4}, {20, 4}, {24, 8}, {32, 2}, {34, 2},
                {36, 4}, {40, 4}, {44, 4}, {48, 4}});
        // Injection (no host half yet).
        define(*t, 0x06000001, 8, {{0, 4}, {4, 4}});
        define(*t, 0x06000003, 112, {{0, 112, kBytes}});
        // Algorithm.
        define(*t, 0x07000001, 8, {{0, 4}, {4, 4}});
        define(*t, 0x07000003, 24, {{0, 4}, {4, 4}, {8, 4}, {16, 8}}); // with a pointer to the values
        define(*t, 0x07000004, 12, {{0, 4}, {4, 4}, {8, 4}});
        define(*t, 0x07000006, 2072, {{12, 4}, {16, 4}, {8, 4}, {20, 1024, kBytes}, {1044, 1024, kBytes}});
        // Service 8.
        define(*t, 0x08000001, 16, {{0, 4}, {4, 4}, {8, 8}});
        // Position sensors.
        define(*t, 0x09000001, 8, {{0, 4, kBytes}, {4, 4, kBytes}});
        define(*t, 0x09000002, 4, {{0, 4}});
        define(*t, 0x09000003, 4, {{0, 4}});
        define(*t, 0x09000005, 32, {{0, 2}, {2, 2}, {8, 8}, {16, 4}, {20, 4}, {24, 4}, {28, 4}});
        define(*t, 0x09000007, 12, {{0, 4}, {4, 4}, {8, 4}});
        return t;
    }();
    return *table;
}

MarshalTable* currentTable()
{
    return bv::driver::moduleRecord<MarshalTable>(bv::driver::kSlotMarshal);
}

// The entry of a valid code, else null (logging why).
const IoctlEntry* entryOf(std::uint32_t code, bool log = true)
{
    const std::uint32_t sid = code >> 24;
    const std::uint32_t number = code & 0xFFFFFF;
    if (number == 0) {
        if (log)
            LOGG_PRINT(LOG_ERROR_E, 0, "INUG_ioctlCmdE cmd [%u] is invalid\n", code);
        return nullptr;
    }
    if (sid >= kMarshalServices) {
        if (log)
            LOGG_PRINT(LOG_ERROR_E, 0, "serviceId(%u) is out of range (%d)\n", sid, kMarshalServices);
        return nullptr;
    }
    if (number > kMarshalIoctls) {
        if (log)
            LOGG_PRINT(LOG_ERROR_E, 0, "ioctlId (%u) is out of bound (%d)\n", number - 1, kMarshalIoctls);
        return nullptr;
    }
    return &currentTable()->services[sid].entries[number - 1];
}

void storeLittleEndian(std::uint8_t* out, std::uint64_t value, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i)
        out[i] = std::uint8_t(value >> (8 * i));
}

std::uint64_t loadLittleEndian(const std::uint8_t* in, std::uint32_t size)
{
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < size; ++i)
        value |= std::uint64_t(in[i]) << (8 * i);
    return value;
}

} // namespace

void MARSHALP_tblInit()
{
    MarshalTable* t = currentTable();
    *t = builtInTable();
    for (int s = 0; s < kMarshalServices; ++s) {
        ServiceBlock& block = t->services[s];
        block.maxRaw = 0;
        block.maxMarshalled = 0;
        int count = 0;
        for (int k = 0; k < kMarshalIoctls && block.entries[k].endMarker >= 0; ++k, ++count) {
            IoctlEntry& e = block.entries[k];
            e.marshalSize = 0;
            for (int f = 0; f < e.fieldCount; ++f)
                e.marshalSize += e.fields[f].size;
            block.maxRaw = std::max<std::int32_t>(block.maxRaw, std::int32_t(e.rawSize));
            block.maxMarshalled = std::max<std::int32_t>(block.maxMarshalled, std::int32_t(e.marshalSize));
            LOGG_PRINT(LOG_DEBUG_E, 0, "  [%d] params=%d, size=%d(marshalled=%d)\n", k, e.fieldCount,
                       e.rawSize, e.marshalSize);
        }
        LOGG_PRINT(LOG_DEBUG_E, 0, "sid %d total: %d ioctls max=%d(marshalled=%d)\n", s, count,
                   block.maxRaw, block.maxMarshalled);
    }
}

bool MARSHALG_isKnownCode(std::uint32_t code)
{
    return entryOf(code, false) != nullptr;
}

std::uint32_t MARSHALG_getSize(std::uint32_t code)
{
    const IoctlEntry* e = entryOf(code);
    return e ? e->rawSize : 0;
}

std::uint32_t MARSHALG_getMarshalSize(std::uint32_t code)
{
    const IoctlEntry* e = entryOf(code);
    return e ? e->marshalSize : 0;
}

std::uint32_t MARSHALG_getServiceMaxRaw(std::uint32_t sid)
{
    return sid < kMarshalServices ? std::uint32_t(currentTable()->services[sid].maxRaw) : 0;
}

std::uint32_t MARSHALG_getServiceMaxMarshalled(std::uint32_t sid)
{
    return sid < kMarshalServices ? std::uint32_t(currentTable()->services[sid].maxMarshalled) : 0;
}

std::uint32_t MARSHALG_getMaxSize(std::uint32_t sid)
{
    return std::max(MARSHALG_getServiceMaxRaw(0), MARSHALG_getServiceMaxRaw(sid));
}

int MARSHALG_getIoctlCount(std::uint32_t sid)
{
    if (sid >= kMarshalServices)
        return 0;
    const ServiceBlock& block = currentTable()->services[sid];
    int count = 0;
    while (count < kMarshalIoctls && block.entries[count].endMarker >= 0)
        ++count;
    return count;
}

int MARSHALG_convert(int direction, std::uint32_t code, void* rawStruct, void* wire,
                     std::uint32_t* outLength)
{
    const IoctlEntry* e = entryOf(code);
    if (!e) {
        if (outLength)
            *outLength = 0;
        return 1;
    }
    if (outLength)
        *outLength = direction == MARSHALG_PACK ? e->marshalSize : e->rawSize;
    if (!rawStruct || !wire)
        return 0;
    auto* raw = static_cast<std::uint8_t*>(rawStruct);
    auto* packed = static_cast<std::uint8_t*>(wire);
    std::uint32_t at = 0;
    for (int f = 0; f < e->fieldCount; ++f) {
        const FieldDesc& field = e->fields[f];
        std::uint8_t* host = raw + field.offset;
        if (field.kind == kBytes) {
            if (direction == MARSHALG_PACK)
                std::memcpy(packed + at, host, field.size);
            else
                std::memcpy(host, packed + at, field.size);
        } else if (field.size == 1 || field.size == 2 || field.size == 4 || field.size == 8) {
            if (direction == MARSHALG_PACK) {
                std::uint64_t value = 0;
                std::memcpy(&value, host, field.size); // host order is little-endian
                storeLittleEndian(packed + at, value, field.size);
            } else {
                const std::uint64_t value = loadLittleEndian(packed + at, field.size);
                std::memcpy(host, &value, field.size);
            }
        }
        at += field.size;
    }
    return 0;
}
