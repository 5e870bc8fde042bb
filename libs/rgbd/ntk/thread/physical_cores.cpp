#include "physical_cores.h"

#include <ntk/utils/debug.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace vortk {

namespace {

constexpr const char* kSystemCpuRoot = "/sys/devices/system/cpu";
// Longest text a topology number file may hold.
constexpr size_t kMaxNumberText = 32;
// Highest CPU number taken from a folder name.
constexpr long kMaxCpuNumber = 1000000;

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

// The (physical_package_id, core_id) pair of every cpu<N> folder below `cpuRoot` whose topology
// files both hold an integer, by N.
std::map<int, std::pair<long, long>> readCpuTopology(const std::string& cpuRoot)
{
    namespace fs = std::filesystem;
    std::map<int, std::pair<long, long>> topology;
    std::error_code error;
    fs::directory_iterator it(cpuRoot, error);
    if (error)
        return topology;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!isCpuFolderName(name))
            continue;
        errno = 0;
        const long number = std::strtol(name.c_str() + 3, nullptr, 10);
        if (errno != 0 || number > kMaxCpuNumber)
            continue;
        long package = 0;
        long core = 0;
        const fs::path files = entry.path() / "topology";
        if (readInteger(files / "physical_package_id", package) && readInteger(files / "core_id", core))
            topology[int(number)] = {package, core};
    }
    return topology;
}

// The distinct cores of `topology` among the CPUs in `allowedCpus` (all of them when null).
int distinctCores(const std::map<int, std::pair<long, long>>& topology, const std::set<int>* allowedCpus)
{
    std::set<std::pair<long, long>> cores;
    for (const auto& [cpu, core] : topology)
        if (!allowedCpus || allowedCpus->count(cpu))
            cores.insert(core);
    return int(cores.size());
}

// The CPUs the process's main thread may run on (its mask is the process's: taskset, a
// container's CPU set); false when the system does not say.
bool allowedCpus(std::set<int>& cpus)
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0)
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

// The (physical package, core) pair of every CPU that the system lists, read once: the topology
// does not change while the process runs, its affinity may.
const std::map<int, std::pair<long, long>>& cpuTopology()
{
    static const std::map<int, std::pair<long, long>> topology = readCpuTopology(kSystemCpuRoot);
    return topology;
}

int computePhysicalCoreCount()
{
    std::set<int> allowed;
    const bool masked = allowedCpus(allowed);
    const int cores = distinctCores(cpuTopology(), masked ? &allowed : nullptr);
    if (cores > 0)
        return cores;
    const int logical = masked ? int(allowed.size()) : int(std::thread::hardware_concurrency());
    static std::once_flag warned;
    std::call_once(warned, [logical] {
        ntk_log_warning("Physical core count unknown; using the %d logical processors.", logical > 0 ? logical : 1);
    });
    return logical > 0 ? logical : 1;
}

} // namespace

int countPhysicalCores(const std::string& cpuRoot)
{
    return distinctCores(readCpuTopology(cpuRoot), nullptr);
}

int countPhysicalCores(const std::string& cpuRoot, const std::set<int>& allowedCpus)
{
    return distinctCores(readCpuTopology(cpuRoot), &allowedCpus);
}

int physicalCoreCount()
{
    return computePhysicalCoreCount();
}

int allowedCpuCount()
{
    std::set<int> allowed;
    if (allowedCpus(allowed))
        return int(allowed.size());
    const int logical = int(std::thread::hardware_concurrency());
    return logical > 0 ? logical : 1;
}

} // namespace vortk
