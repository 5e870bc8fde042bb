#pragma once

// Sends the toolkit log to a scratch file for the lifetime of the object and gives back what was
// written.

#include <testsupport/TempDir.h>

#include <ntk/utils/debug.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

class LogCapture
{
public:
    LogCapture() : m_dir("log-capture"), m_path(m_dir.fileUtf8("log.txt")) { ntk::setLogFile(m_path); }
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
    TempDir m_dir;
    std::string m_path;
};

} // namespace testsupport
