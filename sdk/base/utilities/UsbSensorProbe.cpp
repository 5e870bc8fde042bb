/*
 * Answers two independent questions by reading text files: whether a given USB interface is listed
 * in sysfs, and whether a udev rule names a given vendor. Both walk folders with error codes
 * instead of exceptions, so a missing folder simply counts as no match. The two paths share the
 * trimming and the strict hex parser, which return nothing for malformed text, so a bad entry is
 * passed over and the search goes on.
 */
#include "base/utilities/UsbSensorProbe.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace bv {

namespace {

// sysfs attribute files of interest hold a few hex digits and a line end.
constexpr std::size_t kMaxAttributeLength = 16;
// Rule files larger than this are not rule files.
constexpr std::uintmax_t kMaxRuleFileSize = 1 << 20;
constexpr unsigned kMaxHexId = 0xFFFF;

// Text of nothing but white space gives an empty string, since begin then reaches end. The casts
// to unsigned char are needed because isspace is undefined for negative char values.
std::string trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// A hex number of one to four digits, or nothing.
std::optional<unsigned> parseHexId(const std::string& text)
{
    // The length limit also keeps the sum below from overflowing. A "0x" prefix is refused, as x
    // is not a hex digit.
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const unsigned digit = std::isdigit(static_cast<unsigned char>(c))
                                   ? static_cast<unsigned>(c - '0')
                                   : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Each digit shifts the earlier ones up by four bits: "2959" runs through 2, 41 and 661 to
        // 10585, which is 0x2959.
        value = value * 16 + digit;
    }
    return value <= kMaxHexId ? std::optional<unsigned>(value) : std::nullopt;
}

std::optional<unsigned> readHexAttribute(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    char buffer[kMaxAttributeLength + 1] = {};
    // Reading a file shorter than the buffer sets the stream's fail bit, so the length is taken
    // from gcount() and the stream state is not checked again. "01" with a line end is trimmed to
    // "01" and parsed as 1.
    in.read(buffer, kMaxAttributeLength);
    return parseHexId(trim(std::string(buffer, static_cast<std::size_t>(in.gcount()))));
}

bool hasRulesSuffix(const std::filesystem::path& path) { return path.extension() == ".rules"; }

} // namespace

bool usbInterfacePresent(const std::string& usbDevicesFolder, unsigned vendor, unsigned product,
                         unsigned interfaceNumber)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // A folder that cannot be opened sets error at once, so the loop body never runs and the
    // answer is false. A failing increment ends the walk in the same way.
    for (fs::directory_iterator it(usbDevicesFolder, error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        const std::size_t colon = name.find(':');
        // Only names with a colon after at least one character are interface folders; device
        // folders have none and are reached through their interfaces.
        if (colon == std::string::npos || colon == 0)
            continue;
        const std::optional<unsigned> number = readHexAttribute(entry.path() / "bInterfaceNumber");
        if (!number || *number != interfaceNumber)
            continue;
        // The part before the colon names the device folder: "1-2:1.1" leads to "1-2", where the
        // vendor and product files are.
        const fs::path device = fs::path(usbDevicesFolder) / name.substr(0, colon);
        const std::optional<unsigned> deviceVendor = readHexAttribute(device / "idVendor");
        const std::optional<unsigned> deviceProduct = readHexAttribute(device / "idProduct");
        if (deviceVendor && deviceProduct && *deviceVendor == vendor && *deviceProduct == product)
            return true;
    }
    return false;
}

const std::vector<std::string>& standardUdevRuleFolders()
{
    // Built once on first use, so the returned reference stays valid for later callers.
    static const std::vector<std::string> folders = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                     "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                     "/lib/udev/rules.d"};
    return folders;
}

bool udevRuleLineMatchesVendor(const std::string& line, unsigned vendor)
{
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#')
        return false;
    static const std::string kKey = "idVendor}";
    // One line may hold several keys, so each failed check below moves on to the next occurrence
    // instead of giving up on the line.
    for (std::size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
        // The key must be ATTR{ or ATTRS{.
        const std::size_t open = at;
        if (open < 1 || text[open - 1] != '{')
            continue;
        const std::string prefix = text.substr(0, open - 1);
        if (!(prefix.size() >= 4 && prefix.compare(prefix.size() - 4, 4, "ATTR") == 0) &&
            !(prefix.size() >= 5 && prefix.compare(prefix.size() - 5, 5, "ATTRS") == 0))
            continue;
        std::size_t i = at + kKey.size();
        while (i < text.size() && text[i] == ' ')
            ++i;
        // Only a comparison counts; "!=" and the assignment "=" are passed over. At the end of the
        // text i equals its size, which compare() accepts and reports as different.
        if (text.compare(i, 2, "==") != 0)
            continue;
        i += 2;
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size() || text[i] != '"')
            continue;
        const std::size_t close = text.find('"', i + 1);
        if (close == std::string::npos)
            continue;
        // The quoted value must be a plain hex number, so a pattern such as "29*" does not match.
        const std::optional<unsigned> value = parseHexId(text.substr(i + 1, close - i - 1));
        if (value && *value == vendor)
            return true;
    }
    return false;
}

bool udevRuleForVendorInstalled(const std::vector<std::string>& ruleFolders, unsigned vendor)
{
    namespace fs = std::filesystem;
    for (const std::string& folder : ruleFolders) {
        // A fresh error code for each folder lets the search continue when one of them does not
        // exist.
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            std::error_code statusError;
            if (!hasRulesSuffix(entry.path()) || !entry.is_regular_file(statusError))
                continue;
            const std::uintmax_t size = entry.file_size(statusError);
            // The size has no meaning when the query failed, so the error is tested first.
            if (statusError || size > kMaxRuleFileSize)
                continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                if (udevRuleLineMatchesVendor(line, vendor))
                    return true;
            }
        }
    }
    return false;
}

} // namespace bv
