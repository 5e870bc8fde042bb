#pragma once

// maravel::SingleInstanceLock: tells whether another instance of the program runs. The lock is an
// flock on a file named after the key in the user's runtime folder; the kernel drops it with the
// process, so a crashed instance never blocks the next start.

#include <QString>

namespace maravel {

class SingleInstanceLock
{
public:
    // Tries to take the lock of `key` without waiting.
    explicit SingleInstanceLock(const QString& key);
    // Releases the lock (the file stays).
    ~SingleInstanceLock();

    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // False only when another process (or another lock object) holds the key. When the lock file
    // cannot be opened at all, the guard cannot tell and lets the program run.
    bool acquired() const { return m_acquired; }
    QString path() const { return m_path; }

    // "<runtime folder>/<key>.lock".
    static QString lockPath(const QString& key);

private:
    QString m_path;
    int m_fd = -1;
    bool m_acquired = false;
};

} // namespace maravel
