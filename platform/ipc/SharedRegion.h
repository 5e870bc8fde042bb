#pragma once

// A named POSIX shared-memory object mapped whole into this process. The creator makes it 0600
// with O_EXCL; an object of that name that already exists is reused only when it belongs to this
// user and has mode 0600 (a crashed creator leaves its objects behind). Descriptors are never
// inherited by child programs. The creator removes the name again with unlink().
//
// The object stays open while it is mapped: another process of this user may shrink it, and
// touching mapped pages beyond its end faults, so readers ask currentSize() before they read.

#include "ipc/Failure.h"

#include <cstdint>
#include <string>

namespace kvipc {

// Whether a descriptor's object belongs to this user alone (owner, mode 0600). Sets `failure`
// (EACCES) when it does not.
bool ownedByThisUser(int fd, const char* call, Failure& failure);

class SharedRegion
{
public:
    SharedRegion() = default;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    ~SharedRegion() { close(); }

    // Creates (or reuses, see above) the object `name` ("/kv<uid>_X") of at least `size` bytes,
    // zero-filled when new, and maps it read-write. existed() tells whether it was reused.
    bool create(const std::string& name, uint64_t size, Failure& failure);
    // Opens an existing object and maps all of it, writable or read-only.
    bool open(const std::string& name, bool writable, Failure& failure);
    // Unmaps and closes; the name stays.
    void close();
    // Removes the name (objects already mapped stay usable); false when it was already gone.
    bool unlink();

    uint8_t* data() const { return m_data; }
    // The bytes mapped when the object was opened.
    uint64_t size() const { return m_size; }
    // The mapped bytes that the object still backs now: size(), cut to the object's present
    // length (0 when not open or when the length cannot be read).
    uint64_t currentSize() const;
    bool existed() const { return m_existed; }

private:
    // Maps the whole object, first growing it to `minimumSize` when smaller.
    bool map(int fd, uint64_t minimumSize, bool writable, Failure& failure);
    // Maps, then keeps the descriptor on success and closes it otherwise.
    bool mapAndKeep(int fd, uint64_t minimumSize, bool writable, Failure& failure);

    std::string m_name;
    int m_fd = -1;
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    bool m_existed = false;
};

} // namespace kvipc
