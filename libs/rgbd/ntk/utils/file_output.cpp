/*
 * Writes a file through a buffered stream into a staged sibling and renames it over the target at
 * the end. The path through the class is open(), stream(), then commit(), which calls finish()
 * itself; a writer of several files may call finish() on each first. Buffer keeps the first write
 * error until finish() turns it into the error text. A staged file that was not committed is
 * unlinked by the destructor.
 */
#include "file_output.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ntk {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;
// Staged names tried before giving up on finding a free one.
constexpr int kStagedNameAttempts = 100;

// Gives each staged name in this process its own number, also across threads; the process id in
// the name separates processes.
std::atomic<unsigned> g_stagedFiles{0};

// The hidden sibling a writer of this process writes `finalPath` into.
std::string stagedSibling(const std::string& finalPath)
{
    // The staged file stays in the target's folder because rename() cannot cross file systems. For
    // process 1234, "out/a.yml" first becomes "out/.a.yml.saving-1234-m0".
    const std::size_t slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    return folder + "." + name + ".saving-" + std::to_string(long(::getpid())) + "-m"
           + std::to_string(g_stagedFiles.fetch_add(1));
}

// Where a file written for `path` goes: the file a link names (the link stays), else the path.
std::string finalPathOf(const QString& path)
{
    const QFileInfo info(path);
    // exists() follows the link, so a link whose target is gone fails the test, and its own path
    // is used and replaced.
    if (info.isSymLink() && info.exists())
        return localPath(info.canonicalFilePath());
    return localPath(info.absoluteFilePath());
}

QString errnoText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

} // namespace

// An output buffer over a file descriptor that keeps the errno of its first failed write; after it
// every write fails, so that the stream goes bad at once.
class FileOutput::Buffer : public std::streambuf
{
public:
    explicit Buffer(int fd) : m_fd(fd), m_bytes(kBufferBytes)
    {
        setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
    }

    int failure() const { return m_failure; }

    // Writes what is buffered; false when a write failed (now or before).
    bool drain()
    {
        const char* at = pbase();
        const bool written = writeAll(at, std::size_t(pptr() - at));
        // The buffer is emptied even after a failed write. The lost bytes are not forgotten, since
        // m_failure makes later writes fail too.
        setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
        return written;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!drain())
            return traits_type::eof();
        // Called with eof, overflow() is only a request to flush, and not_eof() reports success
        // without storing a character.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        // A block that fits is copied. A larger one first drains the buffer, which keeps the bytes
        // in order, and then goes straight to the descriptor. Returning 0 makes the stream set its
        // bad bit.
        if (count <= epptr() - pptr()) {
            std::memcpy(pptr(), data, std::size_t(count));
            pbump(int(count));
            return count;
        }
        if (!drain() || !writeAll(data, std::size_t(count)))
            return 0;
        return count;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool writeAll(const char* data, std::size_t count)
    {
        if (m_failure != 0)
            return false;
        while (count > 0) {
            const ssize_t written = ::write(m_fd, data, count);
            // A call interrupted by a signal is repeated, and a short write continues with the
            // rest.
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // A write that returns 0 sets no errno, so ENOSPC serves as the reason and the
                // loop ends instead of spinning.
                m_failure = written < 0 ? errno : ENOSPC;
                return false;
            }
            data += written;
            count -= std::size_t(written);
        }
        return true;
    }

    int m_fd;
    std::vector<char> m_bytes;
    int m_failure = 0;
};

FileOutput::FileOutput() = default;

FileOutput::~FileOutput()
{
    // The stream points into the buffer, so it goes first. Neither reset flushes: text still
    // buffered without a finish() or commit() is dropped.
    m_stream.reset();
    m_buffer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && !m_stagedPath.empty())
        ::unlink(m_stagedPath.c_str());
}

bool FileOutput::fail(const char* what, int errorNumber)
{
    m_reason = errnoText(errorNumber);
    m_error = QString("Could not %1 `%2': %3").arg(what, m_target, m_reason);
    return false;
}

bool FileOutput::open(const QString& path)
{
    m_target = path;
    m_finalPath = finalPathOf(path);
    struct stat existing;
    const bool exists = ::stat(m_finalPath.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // Writing in place leaves m_stagedPath empty, which tells commit() to skip the rename and
        // the destructor to unlink nothing.
        m_fd = ::open(m_finalPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (m_fd < 0)
            return fail("open", errno);
    } else {
        // A file the user made read-only is not replaced behind their back.
        if (exists && ::access(m_finalPath.c_str(), W_OK) != 0)
            return fail("open", errno);
        for (int attempt = 0; m_fd < 0; ++attempt) {
            m_stagedPath = stagedSibling(m_finalPath);
            // O_EXCL refuses a name that already exists, so a leftover or foreign file is not
            // overwritten. Only EEXIST leads to another try, with a new number; other errors end
            // the loop at once.
            m_fd = ::open(m_stagedPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd < 0 && (errno != EEXIST || attempt + 1 >= kStagedNameAttempts)) {
                // errno is saved before the next calls can change it. The path is cleared so that
                // the destructor does not unlink a file this object did not create.
                const int error = errno;
                m_stagedPath.clear();
                return fail("open", error);
            }
        }
        // The new file keeps the permissions the user gave the earlier one.
        if (exists)
            ::fchmod(m_fd, existing.st_mode & 07777);
    }
    m_buffer = std::make_unique<Buffer>(m_fd);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
    // Numbers keep "." as the decimal point whatever the global locale is.
    m_stream->imbue(std::locale::classic());
    return true;
}

std::ostream& FileOutput::stream()
{
    // Valid only after open() returned true; before that there is no stream.
    return *m_stream;
}

bool FileOutput::finish()
{
    // A second call repeats the first result, so commit() after an explicit finish() does not
    // flush or close again.
    if (m_finished)
        return m_error.isEmpty();
    if (m_fd < 0)
        return false;
    m_finished = true;
    m_stream->flush();
    const bool written = m_buffer->drain();
    const int writeFailure = m_buffer->failure();
    const int fd = m_fd;
    // Cleared before the close, so that the destructor cannot close the number again after it was
    // reused for another file.
    m_fd = -1;
    const bool closed = ::close(fd) == 0;
    const int closeFailure = errno;
    // The descriptor is closed in either case, and a write failure is reported ahead of a close
    // failure because it came first.
    if (!written)
        return fail("write", writeFailure);
    if (!closed)
        return fail("write", closeFailure);
    return true;
}

bool FileOutput::commit()
{
    if (!finish())
        return false;
    // The rename comes only after a clean finish(). If it fails, m_committed stays false and the
    // destructor removes the staged file.
    if (!m_stagedPath.empty() && std::rename(m_stagedPath.c_str(), m_finalPath.c_str()) != 0)
        return fail("write", errno);
    m_committed = true;
    return true;
}

bool writeWholeFile(const QString& path, const char* bytes, std::size_t count, QString* error)
{
    FileOutput file;
    bool written = file.open(path);
    if (written) {
        // The result is not checked here because Buffer keeps a failure and commit() reports it.
        file.stream().write(bytes, std::streamsize(count));
        written = file.commit();
    }
    if (!written && error)
        *error = file.error();
    return written;
}

std::string localPath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace ntk
