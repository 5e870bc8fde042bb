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

#if defined(__linux__)
#include <sched.h>
#endif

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

// The CPUs this process may run on; false when the system does not say.
bool allowedCpus(std::set<int>& cpus)
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.insert(cpu);
    return !cpus.empty();
#else
    (void)cpus;
    return false;
#endif
}

int computePhysicalCoreCount()
{
    std::set<int> allowed;
    const bool masked = allowedCpus(allowed);
    const int fromSystem = masked ? countPhysicalCores(kSystemCpuRoot, allowed) : countPhysicalCores(kSystemCpuRoot);
    if (fromSystem > 0)
        return fromSystem;
    const int logical = masked ? int(allowed.size()) : int(std::thread::hardware_concurrency());
    ntk_log_warning("Physical core count unknown; using the %d logical processors.", logical > 0 ? logical : 1);
    return logical > 0 ? logical : 1;
}

int countCores(const std::string& cpuRoot, const std::set<int>* allowedCpus)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(cpuRoot, error);
    if (error)
        return 0;
    std::set<std::pair<long, long>> cores;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!isCpuFolderName(name))
            continue;
        if (allowedCpus) {
            errno = 0;
            const long number = std::strtol(name.c_str() + 3, nullptr, 10);
            if (errno != 0 || number > 1000000 || !allowedCpus->count(int(number)))
                continue;
        }
        long package = 0;
        long core = 0;
        const fs::path topology = entry.path() / "topology";
        if (readInteger(topology / "physical_package_id", package) && readInteger(topology / "core_id", core))
            cores.insert({package, core});
    }
    return int(cores.size());
}

} // namespace

int countPhysicalCores(const std::string& cpuRoot)
{
    return countCores(cpuRoot, nullptr);
}

int countPhysicalCores(const std::string& cpuRoot, const std::set<int>& allowedCpus)
{
    return countCores(cpuRoot, &allowedCpus);
}

int physicalCoreCount()
{
    static const int count = computePhysicalCoreCount();
    return count;
}

} // namespace vortk
