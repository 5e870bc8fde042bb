#include "counting_operator_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The global operator new of this test program counts its calls and takes memory from malloc;
// the matching deletes give it back with free.

namespace {

std::atomic<size_t> gNewCalls{0};
// The same count for the calling thread alone (programs with worker threads of their own).
thread_local size_t tThreadNewCalls = 0;

void* countedAllocation(size_t bytes)
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    ++tThreadNewCalls;
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

} // namespace

namespace pooltest {

size_t operatorNewCalls()
{
    return gNewCalls.load(std::memory_order_relaxed);
}

size_t operatorNewCallsOnThisThread()
{
    return tThreadNewCalls;
}

} // namespace pooltest

void* operator new(size_t bytes)
{
    return countedAllocation(bytes);
}

void* operator new[](size_t bytes)
{
    return countedAllocation(bytes);
}

void* operator new(size_t bytes, const std::nothrow_t&) noexcept
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    ++tThreadNewCalls;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* operator new[](size_t bytes, const std::nothrow_t&) noexcept
{
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    ++tThreadNewCalls;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
