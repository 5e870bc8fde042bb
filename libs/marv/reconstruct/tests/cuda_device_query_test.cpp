// CUDA device queries and the start-up GPU check. This machine has no GPU (or the program no
// CUDA): every query must fail softly with its reason, so that the program reconstructs on the CPU.

#include "log_capture.h"

#include <marv/reconstruct/gpu_fusion_check.h>
#include <marv/reconstruct/kinfu-cuda/device_query.h>

#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

namespace {

// A text shorter than the prefix is simply unequal: compare clamps the length to what is there,
// and position 0 is valid even in an empty string.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test has to come first. With a longer suffix the unsigned subtraction would wrap to
    // a huge position, and compare would throw std::out_of_range instead of answering false.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(CudaDeviceQuery, CoresFollowTheComputeCapability)
{
    struct Case
    {
        int major, minor;
        int cores;
        // False where the count is only a fallback, so the warning is expected along with it.
        bool known;
    };
    // The minor version matters: 6.0 has 64 cores but 6.1 has 128. The last three entries are
    // versions without an entry of their own; they get 64 and a warning, even 3.1, which lies
    // between the known 3.0 and 3.7.
    const Case cases[] = {
        {3, 0, 192, true}, {3, 7, 192, true}, {5, 0, 128, true}, {5, 3, 128, true}, {6, 0, 64, true},
        {6, 1, 128, true}, {6, 2, 128, true}, {7, 0, 64, true},  {7, 5, 64, true},  {8, 6, 64, false},
        {2, 1, 64, false}, {3, 1, 64, false},
    };
    for (const Case& c : cases) {
        // A new capture for each case, since the whole text is compared below and must hold the
        // output of this one call.
        kinfutest::LogCapture log;
        EXPECT_EQ(marv::cudaCoresPerMultiprocessor(c.major, c.minor), c.cores) << c.major << "." << c.minor;
        const std::string warning = "WARNING: Can't determine number of cores. Unknown SM version " +
                                    std::to_string(c.major) + "." + std::to_string(c.minor) + "!\n";
        EXPECT_EQ(log.text(), c.known ? "" : warning);
    }
}

TEST(CudaDeviceQuery, SummaryDescribesDeviceZero)
{
    marv::CudaDeviceProperties turing;
    turing.name = "GeForce RTX 2070";
    // Widened before the shift, because 8 << 30 does not fit a 32-bit int. The 8 GiB print as
    // 8192Mb.
    turing.totalGlobalMemory = size_t(8) << 30;
    turing.major = 7;
    turing.minor = 5;
    // Compute 7.5 has 64 cores per multiprocessor, so the summary must show 36 * 64 = 2304.
    turing.multiprocessorCount = 36;
    // Versions are coded as 1000 * major plus a remainder printed without padding: 12040 gives
    // 12.40 and 13000 gives 13.0.
    EXPECT_EQ(marv::formatCudaDeviceSummary(1, turing, 12040, 13000),
              "Number of CUDA devices: 1 | GeForce RTX 2070 | 8192Mb | Compute 7.5 | 2304 cores | "
              "Driver/Runtime ver.12.40/13.0");

    // Compute 1.3 adds the pre-Fermi label, which brings its own leading space, hence the two
    // spaces in the expected text. The cores are 2 * 64 = 128.
    marv::CudaDeviceProperties old = turing;
    old.name = "Old";
    old.totalGlobalMemory = size_t(1536) << 20;
    old.major = 1;
    old.minor = 3;
    old.multiprocessorCount = 2;
    EXPECT_EQ(marv::formatCudaDeviceSummary(2, old, 3000, 3000),
              "Number of CUDA devices: 2 | Old | 1536Mb | Compute 1.3 |  (pre-Fermi) 128 cores | "
              "Driver/Runtime ver.3.0/3.0");
    // With a count of 0 the properties and versions passed along must leave no trace in the text.
    EXPECT_EQ(marv::formatCudaDeviceSummary(0, turing, 0, 0), "Number of CUDA devices: 0");
}

TEST(CudaDeviceQuery, WithoutAUsableDeviceQueriesFailSoftlyWithTheirReason)
{
    // Capturing starts before the device listing, whose warnings are the first thing examined.
    kinfutest::LogCapture log;
    if (marv::listCudaDevices())
        GTEST_SKIP() << "a CUDA device answers on this machine";
    // A snapshot of the log so far; its length later separates the listing's warnings from what
    // the queries add.
    std::string text = log.text();
    ASSERT_TRUE(startsWith(text, "WARNING: Could not detect CUDA devices: ")) << text;
    EXPECT_NE(text.find("\nWARNING: If you own a NVidia CUDA 2.0 compatible device, make sure your CUDA drivers "
                        "are installed and up to date.\n"),
              std::string::npos)
        << text;

    // Both an invalid index and device 0 must give the neutral answers, false and 0, without
    // throwing.
    EXPECT_FALSE(marv::cudaDeviceIsFermiOrLater(-1));
    EXPECT_EQ(marv::cudaDeviceMemoryMb(-1), 0);
    EXPECT_EQ(marv::cudaDeviceMemoryMb(0), 0);
    const std::string afterQueries = log.text().substr(text.size());
    EXPECT_TRUE(startsWith(afterQueries, "ERROR: CUDA error: ")) << afterQueries;
    EXPECT_EQ(afterQueries.find("CUDA major"), std::string::npos);

    const std::string summary = marv::cudaDeviceSummary();
    EXPECT_TRUE(startsWith(summary, "CUDA error: ")) << summary;
    EXPECT_TRUE(endsWith(summary, " => update graphics driver?")) << summary;
    // Strictly longer than prefix and suffix together, so there must be a reason between them.
    EXPECT_GT(summary.size(), std::string("CUDA error:  => update graphics driver?").size());

    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(kfusion::printDeviceInfo(5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Unlike the queries above, selecting a device or reading its properties cannot be answered
    // neutrally, so both raise.
    EXPECT_THROW(kfusion::selectDevice(0), ntk::exception);
    marv::CudaDeviceProperties properties;
    int device = -1;
    EXPECT_THROW(marv::cudaDeviceProperties(properties, device), ntk::exception);
}

TEST(GpuFusionCheck, WithoutAUsableDeviceTheCheckLogsWhyAndTheAnswerIsCached)
{
    if (marv::listCudaDevices())
        GTEST_SKIP() << "a CUDA device answers on this machine";
    marv::KinectFusion::Params params;
    params.depthCols = 640;
    params.depthRows = 480;
    {
        kinfutest::LogCapture log;
        EXPECT_FALSE(marv::evaluateGpuFusionSupport(params));
        const std::string text = log.text();
        EXPECT_NE(text.find("WARNING: Could not detect CUDA devices: "), std::string::npos) << text;
        // Only the end is compared, as the warnings of the device detection come before this
        // verdict.
        EXPECT_TRUE(endsWith(text, "WARNING: CUDA device specs are NOT enough for GPU fusion, disabled. (CUDA "
                                   "supported: 0) (CUDA with fermi support: 0) (More than 900 Mbytes of memory: "
                                   "0)\n"))
            << text;
        EXPECT_EQ(text.find("instanciate"), std::string::npos) << "no trial pipeline without a device";
    }
    // This call may still log, because it fills the cache. The next capture is therefore opened
    // only after it.
    const bool first = marv::checkGpuFusionSupport(params);
    EXPECT_FALSE(first);
    kinfutest::LogCapture log;
    params.volumeSizeInCells = 64;
    EXPECT_EQ(marv::checkGpuFusionSupport(params), first);
    // The equal answer alone would prove little, since a new check would also say false here. The
    // empty log does, as an evaluation without a device logs its reasons.
    EXPECT_EQ(log.text(), "") << "the cached answer is given without checking again";
}

} // namespace
