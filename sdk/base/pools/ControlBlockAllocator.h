#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace bv {

namespace detail {

// A process-wide free list of blocks of one size, guarded by a mutex: blocks freed on any thread
// are reused by the next allocation of the same size. Blocks stay on the list until the process
// ends (they remain reachable through the list).
template <size_t BlockBytes, size_t BlockAlign>
class RecycledBlocks {
public:
    static void* take()
    {
        FreeList& list = freeList();
        {
            std::lock_guard<std::mutex> lock(list.mutex);
            if (list.head) {
                Node* node = list.head;
                list.head = node->next;
                return node;
            }
        }
        return ::operator new(kStorageBytes);
    }

    static void give(void* block) noexcept
    {
        FreeList& list = freeList();
        std::lock_guard<std::mutex> lock(list.mutex);
        Node* node = static_cast<Node*>(block);
        node->next = list.head;
        list.head = node;
    }

private:
    struct Node {
        Node* next;
    };
    struct FreeList {
        std::mutex mutex;
        Node* head = nullptr;
    };

    static constexpr size_t kStorageBytes = BlockBytes < sizeof(Node) ? sizeof(Node) : BlockBytes;
    static_assert(BlockAlign <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "recycled blocks come from the plain operator new");

    static FreeList& freeList()
    {
        static FreeList list;
        return list;
    }
};

} // namespace detail

// The allocator for the control blocks of pooled shared pointers: a pooled object handed out as
// std::shared_ptr with a returning deleter needs a control block per hand-out, and this allocator
// recycles those blocks so that a warm pool lends and takes back objects without touching the
// heap. Thread-safe: a control block may be freed on any thread.
template <typename T>
class ControlBlockAllocator {
public:
    using value_type = T;

    ControlBlockAllocator() noexcept = default;
    template <typename U>
    ControlBlockAllocator(const ControlBlockAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t count)
    {
        if (count != 1)
            return static_cast<T*>(::operator new(count * sizeof(T)));
        return static_cast<T*>(detail::RecycledBlocks<sizeof(T), alignof(T)>::take());
    }

    void deallocate(T* pointer, size_t count) noexcept
    {
        if (count != 1) {
            ::operator delete(pointer);
            return;
        }
        detail::RecycledBlocks<sizeof(T), alignof(T)>::give(pointer);
    }
};

template <typename T, typename U>
bool operator==(const ControlBlockAllocator<T>&, const ControlBlockAllocator<U>&)
{
    return true;
}

template <typename T, typename U>
bool operator!=(const ControlBlockAllocator<T>&, const ControlBlockAllocator<U>&)
{
    return false;
}

} // namespace bv
