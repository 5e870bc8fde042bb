#pragma once

// A test arena that places bytes so that the last one is immediately followed by an inaccessible
// page: a read past the end of the bytes faults at once, in every build, not only under a
// sanitizer.

#include "base/ByteBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class GuardedBytes
{
public:
    explicit GuardedBytes(size_t maxSize)
    {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_dataPages = (maxSize + m_page - 1) / m_page;
        if (m_dataPages == 0)
            m_dataPages = 1;
        void* base = mmap(nullptr, (m_dataPages + 1) * m_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("cannot map the guarded arena");
        m_base = static_cast<uint8_t*>(base);
        if (mprotect(m_base + m_dataPages * m_page, m_page, PROT_NONE) != 0)
            throw std::runtime_error("cannot protect the guard page");
    }
    ~GuardedBytes() { munmap(m_base, (m_dataPages + 1) * m_page); }

    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // Copies bytes so that they end right at the guard page and returns a view of them.
    ByteBuffer place(const uint8_t* bytes, size_t size)
    {
        if (size > m_dataPages * m_page)
            throw std::length_error("bytes larger than the guarded arena");
        uint8_t* start = m_base + m_dataPages * m_page - size;
        if (size > 0)
            std::memcpy(start, bytes, size);
        return ByteBuffer::view(start, size);
    }
    ByteBuffer place(const std::vector<uint8_t>& bytes) { return place(bytes.data(), bytes.size()); }

private:
    size_t m_page = 0;
    size_t m_dataPages = 0;
    uint8_t* m_base = nullptr;
};
