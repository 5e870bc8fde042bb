// The machine's answer on GPU fusion, as the factory asks it: computed once per process, with its
// reason logged.

#include <marv/reconstruct/gpu_fusion_check.h>
#include <marv/reconstruct/gpu_fusion_support.h>

#include <testsupport/TempDir.h>

#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <QFile>

#include <string>

namespace {

// Collects the log lines written while it lives.
class LogCapture
{
public:
    LogCapture() : m_path(m_dir.fileUtf8("log.txt")) { ntk::setLogFile(m_path); }
    ~LogCapture() { ntk::setLogFile(""); }

    std::string text() const
    {
        QFile file(QString::fromStdString(m_path));
        file.open(QIODevice::ReadOnly);
        return file.readAll().toStdString();
    }

private:
    testsupport::TempDir m_dir{"gpu-check"};
    std::string m_path;
};

// 0 when this process's first check logs its reason and a later check with other parameters
// gives the same answer without logging.
int checkOnceAndRepeat()
{
    bool first, second;
    std::string firstLog, secondLog;
    {
        LogCapture capture;
        first = marv::isGpuFusionSupported();
        firstLog = capture.text();
    }
    {
        LogCapture capture;
        marv::KinectFusion::Params other;
        other.volumeSizeInCells = 16;
        second = marv::checkGpuFusionSupport(other);
        secondLog = capture.text();
    }
    const char* reason = first ? "Could instanciate a GPU fusion successfully." : "disabled.";
    const bool reasonLogged = firstLog.find(reason) != std::string::npos;
    return reasonLogged && second == first && secondLog.empty() ? 0 : 1;
}

// Run in a fresh process so that this is the first check of the process.
TEST(GpuFusionDecisionDeathTest, IsTakenOnceOnThisMachineAndLogsItsReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(checkOnceAndRepeat()), ::testing::ExitedWithCode(0), "");
}

} // namespace
