#pragma once

// Helpers of the scan storage tests: the synthetic rig of the test-support library, files, and
// the log.

#include <testsupport/SyntheticRig.h>

#include <QByteArray>
#include <QString>

#include <string>

namespace scantest {

using testsupport::SyntheticRig;

// Colour planes go through JPEG at quality 0.95: a reloaded colour image matches its original by
// at least this peak signal-to-noise ratio (dB; the synthetic scenes are full of hard edges).
constexpr double kMinJpegPsnr = 24.0;

// Writes `content` as the whole file at `path` (folders created); false on failure.
bool writeFile(const QString& path, const QByteArray& content);
QByteArray readFile(const QString& path);

// Lines written to the log while the object lives (the log goes to a file meanwhile).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QString text() const;

private:
    QString m_path;
    std::string m_previous;
};

} // namespace scantest
