#pragma once

// What a failed system call leaves: the call's name and its errno.

#include <string>

namespace kvipc {

struct Failure {
    std::string call; // e.g. "shm_open"
    int code = 0;     // errno; 0 when the call did not set one

    // The system's text for the code ("No such file or directory").
    std::string text() const;
    void set(const char* name, int error)
    {
        call = name;
        code = error;
    }
};

} // namespace kvipc
