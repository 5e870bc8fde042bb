#pragma once

// Running the outside programs and the test support's tools from the client tests.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace clienttest {

// Starts a program without waiting for it: its process id, or -1 when it could not start. With
// errorsPath, its standard error stream goes to that file (created or truncated).
inline pid_t startProgram(std::vector<std::string> words, const std::string& errorsPath = std::string())
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errorsPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// How a started program ended: its exit code, or -1 when it did not start or ended by a signal.
inline int waitForProgram(pid_t child)
{
    if (child <= 0)
        return -1;
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// How a program ended: its exit code, or -1 when it could not run or ended by a signal. With
// errorsPath, its standard error stream goes to that file (created or truncated).
inline int runProgram(std::vector<std::string> words, const std::string& errorsPath = std::string())
{
    return waitForProgram(startProgram(std::move(words), errorsPath));
}

// A path in the tests' scratch folder.
inline std::string scratchPath(const std::string& name)
{
    // One set of files a process: CTest runs the cases side by side, each writing its own.
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    return std::string(root ? root : "/tmp") + "/kelvora_client_" + std::to_string(::getpid()) + "_" + name;
}

// A whole file as text (empty when it cannot be read).
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How often word occurs in text.
inline size_t countOf(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

// Exit code of the TUM frames writer when the stretch is not in the shared data.
constexpr int kNoStretch = 3;

} // namespace clienttest
