#pragma once

// One bulk interface of a sensor as a pair of pipes. Results: 0 done, 1 cancelled or device gone,
// 2 other failure.

#include <cstdint>

namespace KelvoraCore {

class BulkStream
{
public:
    virtual ~BulkStream() = default;
    virtual int read(void* buffer, std::uint32_t length, std::uint32_t* transferred) = 0;
    virtual int write(const void* buffer, std::uint32_t length, std::uint32_t* transferred) = 0;
    // Makes every pending and later transfer end with 1; returns the previous cancelled flag.
    virtual bool cancel() = 0;
};

} // namespace KelvoraCore
