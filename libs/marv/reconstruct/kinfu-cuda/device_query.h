#pragma once

// Queries of the CUDA devices: selection, listing, capability and memory checks, and the
// one-line summary the user interface shows. They decide whether GPU fusion is offered at all.
// Log lines go through the toolkit log.

#include <cstddef>
#include <string>

namespace kfusion {

// Makes CUDA device `device` current; raises ntk::exception with the CUDA error text on failure.
void selectDevice(int device);

// Prints device `device`, or every device when the index is not a valid one, to standard output:
// "Device %d:  \"%s\"  %.0fMb, sm_%d%d%s, %d cores, Driver/Runtime ver.%d.%d/%d.%d". Prints
// nothing without a usable driver or without devices; other CUDA errors raise ntk::exception.
void printDeviceInfo(int device);

} // namespace kfusion

namespace marv {

// What the program needs to know of a CUDA device.
struct CudaDeviceProperties
{
    std::string name;
    size_t totalGlobalMemory = 0; // bytes
    int major = 0;                // compute capability
    int minor = 0;
    int multiprocessorCount = 0;
};

// Cores per multiprocessor of a compute capability; for a capability the table does not know,
// logs the warning "Can't determine number of cores. Unknown SM version %d.%d!" and gives 64.
int cudaCoresPerMultiprocessor(int major, int minor);
// " (pre-Fermi)" for a compute capability major below 2, else "".
const char* preFermiTag(int major);

// Logs the number of devices and a description of device 0 (INFO); true when there is a device.
// On a CUDA error logs "Could not detect CUDA devices: %s" and advice to update the drivers
// (WARNING) and returns false.
bool listCudaDevices();
// Whether device `device` (the current one when negative) has a compute capability above 1.x;
// false, with the error logged, when it cannot be queried.
bool cudaDeviceIsFermiOrLater(int device = -1);
// Global memory of device `device` (the current one when negative) in MiB; 0, with the error
// logged, when it cannot be queried.
int cudaDeviceMemoryMb(int device = -1);
// Properties of device `device`, the current one when `device` is negative (its index is then
// written back). Raises ntk::exception with the CUDA error text.
void cudaDeviceProperties(CudaDeviceProperties& properties, int& device);
// "Number of CUDA devices: N | name | memory Mb | Compute M.m | cores cores | Driver/Runtime
// ver.D.d/R.r", or "CUDA error: <text> => update graphics driver?".
std::string cudaDeviceSummary();

// The summary of a device count and, when it is positive, device 0's description (no CUDA call).
std::string formatCudaDeviceSummary(int deviceCount, const CudaDeviceProperties& device0, int driverVersion,
                                    int runtimeVersion);

} // namespace marv
