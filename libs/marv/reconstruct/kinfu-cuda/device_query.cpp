/*
 * Asks the CUDA runtime about devices, memory and versions and reports the answers as printed
 * lines, log messages, strings or values. Small wrappers turn each runtime result into a Status,
 * and a second set with the same signatures serves builds without CUDA, so the code after them is
 * the same in both. The callers then differ in how they treat a failed Status: some raise it as
 * ntk::exception, others log it and return false or 0, and the summary puts it into its text.
 */
#include <marv/reconstruct/kinfu-cuda/device_query.h>

#include <marv/reconstruct/kinfu-cuda/device_default.h>

#include <ntk/utils/debug.h>

#ifdef MARAVEL_HAVE_CUDA
#include <cuda_runtime_api.h>
#endif

#include <cstdio>
#include <sstream>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Cores per multiprocessor of the capabilities the table does not know.
constexpr int kDefaultCoresPerMultiprocessor = 64;

// Outcome of one runtime query.
struct Status
{
    bool ok = true;
    bool noDriver = false; // no usable driver (or no CUDA in this build)
    bool noDevice = false;
    std::string text;      // the runtime's error text
};

#ifdef MARAVEL_HAVE_CUDA
Status statusOf(cudaError_t error)
{
    // A fresh Status means success, so only the failure path has to fill it in.
    Status status;
    if (error == cudaSuccess)
        return status;
    cudaGetLastError(); // clears the error so that it does not stick to later calls
    status.ok = false;
    // The two flags let printDeviceInfo tell a machine without a driver or device from a real
    // failure; the other callers look only at ok and text.
    status.noDriver = error == cudaErrorInsufficientDriver;
    status.noDevice = error == cudaErrorNoDevice;
    status.text = cudaGetErrorString(error);
    return status;
}

Status deviceCount(int& count)
{
    // Gives the caller a defined count even when the query fails.
    count = 0;
    return statusOf(cudaGetDeviceCount(&count));
}

Status currentDeviceIndex(int& device)
{
    return statusOf(cudaGetDevice(&device));
}

Status deviceProperties(int device, marv::CudaDeviceProperties& properties)
{
    cudaDeviceProp raw;
    const Status status = statusOf(cudaGetDeviceProperties(&raw, device));
    // On failure raw has no usable content, so properties keeps what the caller had in it.
    if (status.ok) {
        properties.name = raw.name;
        properties.totalGlobalMemory = raw.totalGlobalMem;
        properties.major = raw.major;
        properties.minor = raw.minor;
        properties.multiprocessorCount = raw.multiProcessorCount;
    }
    return status;
}

Status memoryInfo(size_t& freeBytes, size_t& totalBytes)
{
    return statusOf(cudaMemGetInfo(&freeBytes, &totalBytes));
}

Status versions(int& driver, int& runtime)
{
    const Status status = statusOf(cudaDriverGetVersion(&driver));
    // Stops here so that the error of the driver query is the one reported.
    if (!status.ok)
        return status;
    return statusOf(cudaRuntimeGetVersion(&runtime));
}

Status setDevice(int device)
{
    return statusOf(cudaSetDevice(device));
}
#else
Status notBuilt()
{
    Status status;
    status.ok = false;
    // Reported like a missing driver, which makes printDeviceInfo print nothing in such a build
    // instead of raising.
    status.noDriver = true;
    status.text = kfusion::cuda::kCudaNotBuiltText;
    return status;
}
Status deviceCount(int& count)
{
    count = 0;
    return notBuilt();
}
Status currentDeviceIndex(int&) { return notBuilt(); }
Status deviceProperties(int, marv::CudaDeviceProperties&) { return notBuilt(); }
Status memoryInfo(size_t&, size_t&) { return notBuilt(); }
Status versions(int&, int&) { return notBuilt(); }
Status setDevice(int) { return notBuilt(); }
#endif

[[noreturn]] void raise(const Status& status)
{
    throw ntk::exception(status.text);
}

void check(const Status& status)
{
    if (!status.ok)
        raise(status);
}

int totalCores(const marv::CudaDeviceProperties& p)
{
    // For version 6.1 with 20 multiprocessors this gives 128 * 20 = 2560. For a version missing
    // from the table the result is only an estimate.
    return marv::cudaCoresPerMultiprocessor(p.major, p.minor) * p.multiprocessorCount;
}

} // namespace

namespace kfusion {

void selectDevice(int device)
{
    // The runtime keeps the selected device per host thread, so this affects the calling thread
    // only.
    check(setDevice(device));
}

// Prints one device, or all of them when the index is out of range.
void printDeviceInfo(int device)
{
    int count = 0;
    const Status status = deviceCount(count);
    // No driver and no device are not errors here: a count of -1 or 0 leaves the loop below
    // without a pass.
    if (!status.ok) {
        if (status.noDriver)
            count = -1;
        else if (status.noDevice)
            count = 0;
        else
            raise(status);
    }
    // With two devices, index 1 gives the range 1 to 2 and prints one line, while -1 or 5 gives 0
    // to 2 and prints both.
    const bool valid = device >= 0 && device < count;
    const int begin = valid ? device : 0;
    const int end = valid ? device + 1 : count;
    for (int dev = begin; dev < end; ++dev) {
        marv::CudaDeviceProperties p;
        // A failure raises in the middle of the listing; lines of earlier devices are already
        // written by then.
        check(deviceProperties(dev, p));
        int driver = 0, runtime = 0;
        check(versions(driver, runtime));
        std::printf("Device %d:  \"%s\"  %.0fMb", dev, p.name.c_str(), double(p.totalGlobalMemory) / kMiB);
        std::printf(", sm_%d%d%s, %d cores", p.major, p.minor, marv::preFermiTag(p.major), totalCores(p));
        std::printf(", Driver/Runtime ver.%d.%d/%d.%d\n", driver / 1000, driver % 100, runtime / 1000, runtime % 100);
    }
    std::fflush(stdout);
}

} // namespace kfusion

namespace marv {

int cudaCoresPerMultiprocessor(int major, int minor)
{
    struct Entry
    {
        int version; // major · 16 + minor
        int cores;
    };
    static const Entry kTable[] = {
        {0x30, 192}, {0x32, 192}, {0x35, 192}, {0x37, 192}, {0x50, 128}, {0x52, 128}, {0x53, 128},
        {0x60, 64},  {0x61, 128}, {0x62, 128}, {0x70, 64},  {0x72, 64},  {0x75, 64},
    };
    // Puts major and minor into one hexadecimal digit each, so the table reads like the version:
    // 5.2 gives 5 * 16 + 2 = 82, which is 0x52 and finds 128.
    const int version = major * 16 + minor;
    for (const Entry& entry : kTable)
        if (entry.version == version)
            return entry.cores;
    // Version 8.6, for example, gives 0x86, which has no entry, so the caller gets 64 and each
    // such call logs the warning again.
    ntk_log_warning("Can't determine number of cores. Unknown SM version %d.%d!", major, minor);
    return kDefaultCoresPerMultiprocessor;
}

const char* preFermiTag(int major)
{
    // The text starts with a space so that it can follow the version directly; an empty string
    // keeps the format strings the same for newer devices.
    return major < 2 ? " (pre-Fermi)" : "";
}

// True only when there is at least one device and all the details of device 0 could be read; other
// devices are only counted.
bool listCudaDevices()
{
    const auto fail = [](const Status& status) {
        ntk_log_warning("Could not detect CUDA devices: %s", status.text.c_str());
        ntk_log_warning("If you own a NVidia CUDA 2.0 compatible device, make sure your CUDA drivers are "
                        "installed and up to date.");
        return false;
    };
    int count = 0;
    Status status = deviceCount(count);
    if (!status.ok)
        return fail(status);
    ntk_log_info("Number of CUDA devices: %d", count);
    // Finding no device after a successful query returns false without the advice about drivers.
    if (count <= 0)
        return false;

    CudaDeviceProperties p;
    size_t freeBytes = 0, totalBytes = 0;
    int driver = 0, runtime = 0;
    // Each query runs only if the one before it succeeded, so status holds the first failure when
    // fail logs it.
    if (!(status = deviceProperties(0, p)).ok || !(status = memoryInfo(freeBytes, totalBytes)).ok ||
        !(status = versions(driver, runtime)).ok)
        return fail(status);
    ntk_log_info("Device %d:  \"%s\"  %.0fMb / %.0fMb", 0, p.name.c_str(), double(freeBytes) / kMiB,
                 double(totalBytes) / kMiB);
    ntk_log_info("Device %d: sm_%d%d%s, %d cores", 0, p.major, p.minor, preFermiTag(p.major), totalCores(p));
    ntk_log_info("Device %d: Driver/Runtime ver.%d.%d/%d.%d", 0, driver / 1000, driver % 100, runtime / 1000,
                 runtime % 100);
    return true;
}

void cudaDeviceProperties(CudaDeviceProperties& properties, int& device)
{
    // A negative index stands for the current device. It is replaced through the reference, so the
    // caller learns which device was described.
    if (device < 0)
        check(currentDeviceIndex(device));
    check(deviceProperties(device, properties));
}

// Any failure counts as no, including a build without CUDA. The index is a copy here, so the
// caller does not see a negative one resolved.
bool cudaDeviceIsFermiOrLater(int device)
{
    try {
        CudaDeviceProperties p;
        cudaDeviceProperties(p, device);
        ntk_log_info("CUDA major: %d", p.major);
        return p.major > 1;
    } catch (const std::exception& e) {
        ntk_log_error("CUDA error: %s", e.what());
        return false;
    }
}

int cudaDeviceMemoryMb(int device)
{
    try {
        CudaDeviceProperties p;
        cudaDeviceProperties(p, device);
        // Shifting by 20 divides by 1024 * 1024 and rounds down: 4294967296 bytes give 4096. The
        // shift comes before the cast so that byte counts beyond the range of int still fit.
        const int mb = int(p.totalGlobalMemory >> 20);
        ntk_log_info("CUDA %s, global memory: %dM", p.name.c_str(), mb);
        return mb;
    } catch (const std::exception& e) {
        ntk_log_error("CUDA error: %s", e.what());
        // 0 means that the query failed; the reason is only in the log.
        return 0;
    }
}

// Works from its arguments without asking the runtime, so it can format values from any source.
// With a count of 0 or less the text ends after the count and the other arguments are ignored.
std::string formatCudaDeviceSummary(int deviceCount, const CudaDeviceProperties& p, int driver, int runtime)
{
    std::ostringstream text;
    text << "Number of CUDA devices: " << deviceCount;
    if (deviceCount > 0) {
        // The stream prints six significant digits by default, so 11264.1875 appears as 11264.2.
        text << " | " << p.name << " | " << float(double(p.totalGlobalMemory) / kMiB) << "Mb"
             << " | "
             << "Compute " << p.major << "." << p.minor << " | ";
        if (p.major < 2)
            text << " (pre-Fermi) ";
        text << totalCores(p) << " cores"
             << " | "
             << "Driver/Runtime ver." << driver / 1000 << "." << driver % 100 << "/" << runtime / 1000 << "."
             << runtime % 100;
    }
    return text.str();
}

std::string cudaDeviceSummary()
{
    int count = 0;
    CudaDeviceProperties p;
    int driver = 0, runtime = 0;
    Status status = deviceCount(count);
    // With no devices the status stays good and the details are skipped, which gives a summary of
    // the count alone.
    if (status.ok && count > 0 && (status = deviceProperties(0, p)).ok)
        status = versions(driver, runtime);
    // Failures come back as text, so a caller can show the result without handling a runtime error
    // separately.
    if (!status.ok)
        return "CUDA error: " + status.text + " => update graphics driver?";
    return formatCudaDeviceSummary(count, p, driver, runtime);
}

} // namespace marv
