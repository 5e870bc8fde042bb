#include "physical_cores.h"

#include <ntk/utils/debug.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

namespace vortk {

namespace {

constexpr const char* kSystemCpuRoot = "/sys/devices/system/cpu";
// Longest text a topology number file may hold.
constexpr size_t kMaxNumberText = 32;

bool isCpuFolderName(const std::string& name)
{
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0)
        return false;
    for (size_t i = 3; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// The integer that the file holds (a line, optional sign), or false.
bool readInteger(const std::filesystem::path& path, long& value)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string text;
    if (!std::getline(in, text) || text.empty() || text.size() > kMaxNumberText)
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0)
        return false;
    while (*end && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    return *end == '\0';
}

int computePhysicalCoreCount()
{
    const int fromSystem = countPhysicalCores(kSystemCpuRoot);
    if (fromSystem > 0)
        return fromSystem;
    const int logical = int(std::thread::hardware_concurrency());
    ntk_log_warning("Physical core count unknown; using the %d logical processors.", logical > 0 ? logical : 1);
    return logical > 0 ? logical : 1;
}

} // namespace

int countPhysicalCores(const std::string& cpuRoot)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(cpuRoot, error);
    if (error)
        return 0;
    std::set<std::pair<long, long>> cores;
    for (const fs::directory_entry& entry : it) {
        if (!isCpuFolderName(entry.path().filename().string()))
            continue;
        long package = 0;
        long core = 0;
        const fs::path topology = entry.path() / "topology";
        if (readInteger(topology / "physical_package_id", package) && readInteger(topology / "core_id", core))
            cores.insert({package, core});
    }
    return int(cores.size());
}

int physicalCoreCount()
{
    static const int count = computePhysicalCoreCount();
    return count;
}

} // namespace vortk
