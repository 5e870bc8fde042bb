#pragma once

// Marshalling tables of the chip's service messages.
//
// For every ioctl code of the ten services the table gives the raw host struct size, the packed
// wire size and the list of fields that convert one into the other. The wire form holds the fields
// in list order without gaps: integers of 1, 2, 4 or 8 bytes little-endian, byte arrays as they
// are. Entry k of service s describes code (s << 24) | (k + 1); the table is copied into the
// current driver context at start-up.

#include <cstdint>

inline constexpr int kMarshalServices = 10;
inline constexpr int kMarshalIoctls = 30;
inline constexpr int kMarshalMaxFields = 220;

enum MARSHALG_directionE : int
{
    MARSHALG_UNPACK = 0,
    MARSHALG_PACK = 1,
};

// Builds the current context's table from the built-in one (logging each entry at debug level).
void MARSHALP_tblInit();
// True for a code inside the table's bounds (service below 10, ioctl number 1 to 30); entries
// past a service's list are known, with size 0.
bool MARSHALG_isKnownCode(std::uint32_t code);
// Raw and packed sizes of a code; 0 (with an error line) for an invalid code.
std::uint32_t MARSHALG_getSize(std::uint32_t code);
std::uint32_t MARSHALG_getMarshalSize(std::uint32_t code);
// The larger of the service manager's and the service's largest raw struct.
std::uint32_t MARSHALG_getMaxSize(std::uint32_t sid);
// The largest raw and packed structs of one service.
std::uint32_t MARSHALG_getServiceMaxRaw(std::uint32_t sid);
std::uint32_t MARSHALG_getServiceMaxMarshalled(std::uint32_t sid);
// Number of ioctls listed for a service.
int MARSHALG_getIoctlCount(std::uint32_t sid);
// Packs (direction 1) `rawStruct` into `wire` or unpacks the other way. `outLength` receives the
// packed length when packing and the raw size when unpacking; with either buffer null only the
// length is produced. Returns 0, or 1 for an invalid code.
int MARSHALG_convert(int direction, std::uint32_t code, void* rawStruct, void* wire,
                     std::uint32_t* outLength);
