#include <KV/Profiling.h>

#include "base/Log.h"
#include "base/profiling/ProfilingFolder.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace KV {

struct ProfilingFileLogger::Record
{
    std::FILE* file = nullptr;
    bool flush = true; // flush after every write
};

const char* createdProfilingFolder() { return bv::profilingFolder().c_str(); }

ProfilingFileLogger::ProfilingFileLogger(const char* name, const char* header) : m_record(std::make_unique<Record>())
{
    const std::string folder = bv::profilingFolder();
    const std::string fileName = name ? name : "";
    if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos) {
        BV_LOG_WARNING("Profiling file name \"%s\" is not a plain file name; nothing will be written.",
                       fileName.c_str());
        return;
    }
    const std::string path = folder + "/" + fileName;
    m_record->file = std::fopen(path.c_str(), "w+");
    if (!m_record->file) {
        BV_LOG_WARNING("Cannot open the profiling file %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    if (header)
        std::fprintf(m_record->file, "%s", header);
    std::fflush(m_record->file);
}

ProfilingFileLogger::~ProfilingFileLogger()
{
    if (m_record->file)
        std::fclose(m_record->file);
}

void ProfilingFileLogger::printf(const char* format, ...)
{
    if (!m_record->file || !format)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(m_record->file, format, args);
    va_end(args);
    if (m_record->flush)
        std::fflush(m_record->file);
}

bool ProfilingFileLogger::isOpen() const { return m_record->file != nullptr; }

TimeCountDoNotUseDirectly::TimeCountDoNotUseDirectly(const char*, int, double) : m_placeholder(std::make_unique<char>(0))
{
}

TimeCountDoNotUseDirectly::~TimeCountDoNotUseDirectly() = default;

double TimeCountDoNotUseDirectly::stop(const char*) { return 0.0; }

double TimeCountDoNotUseDirectly::elapsedMsecs(const char*) { return 0.0; }

double TimeCountDoNotUseDirectly::elapsedMsecsNoPrint() { return 0.0; }

} // namespace KV
