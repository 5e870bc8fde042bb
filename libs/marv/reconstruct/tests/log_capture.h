#pragma once

// Test helper: sends the toolkit log to a scratch file for the lifetime of the object and gives
// back what was written.

#include <testsupport/TempDir.h>

#include <ntk/utils/debug.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kinfutest {

class LogCapture
{
public:
    LogCapture() : m_dir("kinfu-log"), m_path(m_dir.fileUtf8("log.txt")) { ntk::setLogFile(m_path); }
    ~LogCapture() { ntk::setLogFile(""); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        std::ifstream file(m_path);
        std::ostringstream out;
        out << file.rdbuf();
        return out.str();
    }

private:
    testsupport::TempDir m_dir;
    std::string m_path;
};

} // namespace kinfutest
