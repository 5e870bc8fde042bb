#pragma once

// One call of a World pipeline stage as it travels between threads: the stage's input (its
// owner), the stage body (a job half: mode and function object), the stage name and, for the
// result of a background job, the task slot's active and result-ready flags. Copies share the
// owner and the flags and clone the function object; a move takes everything over and leaves the
// source empty.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// One half of a World job: a mode and a function object. For a consumer half the function takes
// the configuration, the World and the job's result.
struct JobHalf {
    using Function =
        std::function<void(const SparseConfig&, World&, const std::shared_ptr<void>&)>;

    int32_t mode = 0;
    Function function;

    JobHalf() = default;
    JobHalf(int32_t mode_, Function function_) : mode(mode_), function(std::move(function_)) {}
    JobHalf(const JobHalf&) = default;
    JobHalf& operator=(const JobHalf&) = default;
    // Takes the function's target over and leaves the source without one.
    JobHalf(JobHalf&& other) noexcept : mode(other.mode), function(std::move(other.function))
    {
        other.function = nullptr;
    }
    JobHalf& operator=(JobHalf&& other) noexcept
    {
        mode = other.mode;
        function = std::move(other.function);
        other.function = nullptr;
        return *this;
    }
};

} // namespace slam

struct StageInvocation {
    std::shared_ptr<void> owner; // the stage's input
    slam::JobHalf body;
    std::string name;
    std::shared_ptr<bool> activeFlag;
    std::shared_ptr<bool> resultReadyFlag;

    StageInvocation() = default;
    StageInvocation(const StageInvocation&) = default;
    StageInvocation& operator=(const StageInvocation&) = default;
    StageInvocation(StageInvocation&& other) noexcept;
    StageInvocation& operator=(StageInvocation&& other) noexcept;
};

inline StageInvocation::StageInvocation(StageInvocation&& other) noexcept
    : owner(std::move(other.owner)), body(std::move(other.body)), name(std::move(other.name)),
      activeFlag(std::move(other.activeFlag)), resultReadyFlag(std::move(other.resultReadyFlag))
{
    other.name.clear(); // a moved-from string is unspecified; the source's name is empty text
}

inline StageInvocation& StageInvocation::operator=(StageInvocation&& other) noexcept
{
    if (this != &other) {
        owner = std::move(other.owner);
        body = std::move(other.body);
        name = std::move(other.name);
        other.name.clear();
        activeFlag = std::move(other.activeFlag);
        resultReadyFlag = std::move(other.resultReadyFlag);
    }
    return *this;
}

} // namespace bv
