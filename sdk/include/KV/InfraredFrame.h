#pragma once

// The infrared image of the capture API: 16-bit samples (the sensor's 10-bit values), its
// intrinsics and timestamps. A handle: copies share the payload. Without a payload it answers −1
// sizes, null data, NaN times and invalid intrinsics.

#include <KV/Export.h>
#include <KV/Intrinsics.h>

#include <cstdint>
#include <string>

namespace KV {

class KV_EXPORT InfraredFrame
{
public:
    struct That;

    InfraredFrame();
    explicit InfraredFrame(That* that);
    InfraredFrame(const InfraredFrame& other);
    InfraredFrame& operator=(const InfraredFrame& other);
    ~InfraredFrame();

    bool isValid() const;
    int width() const;
    int height() const;
    const uint16_t* data() const;
    Intrinsics intrinsics() const;
    // Middle of the exposure, seconds.
    double timestamp() const;
    double arrivalTimestamp() const;
    // A 16-bit PNG with the 10-bit samples shifted to the full range.
    bool saveImageToPngFile(const std::string& path) const;

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
