#pragma once

// A service process of the XR tests: started with its arguments, it says "ready" on its output
// once it serves; it takes commands a line each on its input and ends by itself or when its
// input closes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace xrtest {

class ServiceProcess
{
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess()
    {
        kill9();
    }

    // True once its first line is "ready".
    bool start(const std::vector<std::string>& arguments)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (spawned != 0) {
            m_pid = -1;
            closePipes();
            return false;
        }
        return readLine() == "ready";
    }
    bool writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return m_in >= 0 && write(m_in, text.data(), text.size()) == ssize_t(text.size());
    }
    // The next line of its output, empty once it has ended.
    std::string readLine()
    {
        std::string line;
        char c;
        while (m_out >= 0 && read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // Closes its input and waits for it: its exit status, or -1.
    int end()
    {
        closePipes();
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid)
            status = -1;
        m_pid = -1;
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill9()
    {
        if (m_pid > 0)
            kill(m_pid, SIGKILL);
        end();
    }

private:
    void closePipes()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        m_in = m_out = -1;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

} // namespace xrtest
