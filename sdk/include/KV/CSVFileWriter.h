#pragma once

// Writes camera poses, 4x4 matrices and 3-vectors with time stamps to a text file, one line each.
// Calls return at once: lines are written in call order on the writer's own serial queue
// ("CSVWriting"); finalizeWriting waits until every earlier line is in the file and closes it.

#include <KV/Export.h>
#include <KV/Matrix4.h>

namespace KV {

class KV_EXPORT CSVFileWriter
{
public:
    struct That;
    // 0: poses as comma-separated 4x4 matrices; 1: blank-separated Euler angles and translation.
    enum OutputFormat : int { Matrix = 0, EulerAngles = 1 };

    CSVFileWriter();
    explicit CSVFileWriter(OutputFormat format);
    explicit CSVFileWriter(That* that);
    CSVFileWriter(const CSVFileWriter&) = delete;
    CSVFileWriter& operator=(const CSVFileWriter&) = delete;
    ~CSVFileWriter();

    // Takes effect at once, also for lines already queued.
    void setOutputFormat(OutputFormat format);
    // Opens (and empties) the file; false, with the log line "Could not open the CSV file %s",
    // when it cannot be opened.
    bool startWritingToFile(const char* path);
    const char* path() const;

    void writeCameraPose(const Matrix4& pose, double time);
    void writeMatrix4(const Matrix4& matrix, double time);
    void writeVector3f(const Vector3<float>& vector, double time);
    // Waits until every queued line is written, then closes the file.
    void finalizeWriting();

private:
    That* m_that;
};

} // namespace KV
