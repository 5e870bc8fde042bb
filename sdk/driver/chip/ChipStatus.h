#pragma once

// Names of chip status codes, their modules and processors, and of ioctl codes, as they appear in
// the host library's log.
//
// A chip status is 32 bits: error number in bits 0-15 (0 success), module in bits 16-23,
// processor in bits 24-27. Error numbers 0-10 have common names in every module; higher numbers
// are named per module.

#include <cstddef>
#include <cstdint>

// Success when the error number (low 16 bits) is 0.
inline bool ERRG_SUCCEEDED(std::uint32_t status)
{
    return (status & 0xFFFF) == 0;
}
inline bool ERRG_FAILED(std::uint32_t status)
{
    return (status & 0xFFFF) != 0;
}

// Common error numbers.
enum ERRG_commonE : std::uint32_t
{
    ERR_SUCCESS = 0,
    ERR_UNEXPECTED = 1,
    ERR_INVALID_ARGS = 2,
    ERR_OUT_OF_MEM = 3,
    ERR_OUT_OF_RSRCS = 4,
    ERR_NULL_PTR = 5,
    ERR_TIMEOUT = 6,
    ERR_IO_ERROR = 7,
    ERR_NOT_SUPPORTED = 8,
    ERR_ILLEGAL_STATE = 9,
    ERR_INVALID_SERVICE = 10,
};

inline constexpr std::uint32_t kProcessorHost = 1;

// A host status of `module` with error number `error`.
constexpr std::uint32_t ERRG_hostStatus(std::uint32_t module, std::uint32_t error)
{
    return (kProcessorHost << 24) | ((module & 0xFF) << 16) | (error & 0xFFFF);
}

const char* ERRG_getProcessorName(std::uint32_t status);
const char* ERRG_getModuleName(std::uint32_t status);
// The error name; "INVALID" for a pair that has none.
const char* ERRG_getErrorName(std::uint32_t status);
// Writes " [0x<status>, <processor>, <module>, <error>]" into `text`, never more than `size` bytes
// with the terminating zero; returns the characters written.
int ERRG_formatStatus(std::uint32_t status, char* text, std::size_t size);
// The name of an ioctl code, "INVALID_CMD" for any other.
const char* INU_CMDG_getName(std::uint32_t code);

// Lets the driver log append status names to its lines.
void ERRG_installLogFormatter();
