#include "kvtest/CraftedRecordings.h"

#include "kvtest/SyntheticRecording.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace kvtest {

namespace {

// Offsets of the big-endian height and width in a baseline or progressive start-of-frame
// segment: FF C0/C2, length (2 bytes), precision, height, width.
constexpr size_t kSofHeight = 5;
constexpr size_t kSofWidth = 7;

int bigEndian16(const std::vector<char>& bytes, size_t at)
{
    return (int(uint8_t(bytes[at])) << 8) | int(uint8_t(bytes[at + 1]));
}

void setBigEndian16(std::vector<char>& bytes, size_t at, int value)
{
    bytes[at] = char((value >> 8) & 0xFF);
    bytes[at + 1] = char(value & 0xFF);
}

// The start-of-frame segments of every JPEG in the bytes, in file order: a segment counts only
// after a start-of-image marker, so other packets' bytes are not taken for one.
std::vector<size_t> startOfFrameSegments(const std::vector<char>& bytes)
{
    std::vector<size_t> found;
    bool inImage = false;
    for (size_t i = 0; i + kSofWidth + 2 <= bytes.size(); ++i) {
        if (uint8_t(bytes[i]) != 0xFF)
            continue;
        const uint8_t marker = uint8_t(bytes[i + 1]);
        if (marker == 0xD8 && uint8_t(bytes[i + 2]) == 0xFF)
            inImage = true;
        else if (inImage && (marker == 0xC0 || marker == 0xC2)) {
            found.push_back(i);
            inImage = false;
        }
    }
    return found;
}

} // namespace

bool recordCraftedSession(const std::string& path, int cameras, GiantClaim claim, double seconds)
{
    SyntheticSessionOptions options;
    options.seconds = seconds;
    options.colorWidth = options.iosWidth = kCraftedColourWidth;
    options.colorHeight = options.iosHeight = kCraftedColourHeight;
    options.multiCameraWidth = kCraftedCameraWidth;
    options.multiCameraHeight = kCraftedCameraHeight;
    options.multiCameraCount = cameras;
    if (!recordSyntheticSession(path, options))
        return false;
    if (claim == GiantClaim::None)
        return true;
    std::vector<char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const bool colour = claim == GiantClaim::FirstColourImage;
    const int width = colour ? kCraftedColourWidth : kCraftedCameraWidth;
    const int height = colour ? kCraftedColourHeight : kCraftedCameraHeight;
    // The multi-camera frame's cameras are stored one after the other.
    const int wanted = colour ? 1 : cameras;
    int seen = 0;
    for (const size_t sof : startOfFrameSegments(bytes)) {
        if (bigEndian16(bytes, sof + kSofWidth) != width || bigEndian16(bytes, sof + kSofHeight) != height)
            continue;
        if (++seen < wanted)
            continue;
        setBigEndian16(bytes, sof + kSofHeight, kCraftedClaimSide);
        setBigEndian16(bytes, sof + kSofWidth, kCraftedClaimSide);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        return bool(out);
    }
    return false;
}

} // namespace kvtest
