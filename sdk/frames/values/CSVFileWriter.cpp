/*
 * Writes timed poses, matrices and vectors to a CSV file without making the caller wait for the
 * disk. Each write call copies its arguments into a task on a serial queue, so rows reach the
 * stream in the order they were queued. Setting the format and opening the file act on the stream
 * directly, so both belong before the first write. Finalizing goes through the same queue and
 * therefore closes the stream behind the rows already waiting.
 */
#include <KV/CSVFileWriter.h>

#include "base/Log.h"
#include "base/dispatch/DispatchQueue.h"
#include "base/utilities/CsvPoseStream.h"

#include <memory>
#include <string>

namespace KV {

struct CSVFileWriter::That {
    // Shared, because every queued task holds its own reference to the stream.
    std::shared_ptr<CsvPoseStream> stream = std::make_shared<CsvPoseStream>();
    std::string path;
    cxx_dispatch_queue_t queue =
        cxx_dispatch_queue_create("CSVWriting", cxx_dispatch_queue_attr_serial(), nullptr);
};

CSVFileWriter::CSVFileWriter() : CSVFileWriter(Matrix) {}

CSVFileWriter::CSVFileWriter(OutputFormat format) : m_that(new That)
{
    setOutputFormat(format);
}

// Takes ownership of a given state object; the destructor deletes it.
CSVFileWriter::CSVFileWriter(That* that) : m_that(that ? that : new That) {}

CSVFileWriter::~CSVFileWriter()
{
    // Dropping the queue runs what is queued and ends its thread before the stream goes.
    m_that->queue.reset();
    delete m_that;
}

void CSVFileWriter::setOutputFormat(OutputFormat format)
{
    m_that->stream->setOutputFormat(format);
}

bool CSVFileWriter::startWritingToFile(const char* path)
{
    // A null path is stored as an empty string. The path is kept even when opening fails.
    m_that->path = path ? path : "";
    if (m_that->stream->open(m_that->path))
        return true;
    BV_LOG_ERROR("Could not open the CSV file %s", m_that->path.c_str());
    return false;
}

// The pointer is into the stored string, so it lasts only until the next startWritingToFile or the
// end of the writer.
const char* CSVFileWriter::path() const { return m_that->path.c_str(); }

void CSVFileWriter::writeCameraPose(const Matrix4& pose, double time)
{
    // Both sides are column by column, but the source has four entries per column and the pose
    // three, so the bottom row is dropped here.
    Pose3f p;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            p.r(r, c) = pose.m[4 * c + r];
    p.m[9] = pose.m[12];
    p.m[10] = pose.m[13];
    p.m[11] = pose.m[14];
    auto stream = m_that->stream;
    cxx_dispatch_async(m_that->queue, 0, [stream, p, time] { stream->writeCameraPose(time, p); });
}

void CSVFileWriter::writeMatrix4(const Matrix4& matrix, double time)
{
    auto stream = m_that->stream;
    cxx_dispatch_async(m_that->queue, 0,
                       [stream, matrix, time] { stream->writeMatrix4(time, matrix.m); });
}

void CSVFileWriter::writeVector3f(const Vector3<float>& v, double time)
{
    auto stream = m_that->stream;
    cxx_dispatch_async(m_that->queue, 0,
                       [stream, v, time] { stream->writeVector3f(time, v.x, v.y, v.z); });
}

void CSVFileWriter::finalizeWriting()
{
    auto stream = m_that->stream;
    // The synchronous call returns only once the close has run.
    cxx_dispatch_sync(m_that->queue, 0, [stream] { stream->close(); });
}

} // namespace KV
