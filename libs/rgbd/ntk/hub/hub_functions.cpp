/*
 * Publishes values and commands to the process-wide hub under fixed or caller-given names. Nothing
 * is kept here: each publishing call goes to the one hub instance, which passes the value on later
 * from its own thread, so a return does not mean that an outlet has seen it. A reset is an
 * ordinary publication of an empty or zero value.
 */
#include "hub_functions.h"

#include "hub.h"
#include "hub_meta_types.h"

#include <QImage>

namespace ntk {
namespace hub {

namespace {

const QString kStatus = QStringLiteral("status");
const QString kProgress = QStringLiteral("progress");
const QString kError = QStringLiteral("error");
const QString kErrorOnDesktop = QStringLiteral("error-display-on-desktop");
const QString kMessage = QStringLiteral("message");
const QString kMessageOnDesktop = QStringLiteral("message-display-on-desktop");
const QString kHelp = QStringLiteral("help");
const QString kLog = QStringLiteral("log");

} // namespace

void setStatus(const QString& text)
{
    Hub::instance()->setString(kStatus, text);
}

void resetStatus()
{
    Hub::instance()->resetString(kStatus);
}

void setProgress(double value)
{
    Hub::instance()->setReal(kProgress, value);
}

void resetProgress()
{
    Hub::instance()->resetReal(kProgress);
}

void setStatusAndProgress(const QString& text, double value)
{
    // Two separate publications: an outlet may see the new status while the old progress still
    // stands.
    setStatus(text);
    setProgress(value);
}

void finish()
{
    resetStatus();
    resetProgress();
}

void setError(const QString& text, bool displayOnDesktop)
{
    // One name per call, so clearing an error takes an empty text with the same flag.
    Hub::instance()->setString(displayOnDesktop ? kErrorOnDesktop : kError, text);
}

void setMessage(const QString& text, bool displayOnDesktop)
{
    Hub::instance()->setString(displayOnDesktop ? kMessageOnDesktop : kMessage, text);
}

void setHelp(const QString& text)
{
    Hub::instance()->setString(kHelp, text);
}

void setString(const QString& name, const QString& text)
{
    Hub::instance()->setString(name, text);
}

void setImage(const QString& name, const cv::Mat& matrix)
{
    Hub::instance()->setImage(name, matrix);
}

void setMesh(const QString& name, const Mesh& mesh)
{
    Hub::instance()->setMesh(name, mesh);
}

void setLog(const QStringList& lines)
{
    Hub::instance()->setStrings(kLog, lines);
}

void appendLog(const QString& line)
{
    // A line appended while no active outlet observes the log is lost, not caught up later.
    Hub::instance()->appendString(kLog, line);
}

void resetLog()
{
    Hub::instance()->resetStrings(kLog);
}

void sendCommand(const QString& text)
{
    Hub::instance()->sendCommand(text);
}

void registerMetaTypes()
{
    // Queued connections look types up by the name written in the signal, hence these short
    // spellings.
    qRegisterMetaType<double>("Real");
    qRegisterMetaType<QString>("String");
    qRegisterMetaType<QStringList>("Strings");
    qRegisterMetaType<QImage>("Image");
    qRegisterMetaType<Mesh>("Mesh");
    qRegisterMetaType<MeshConstPtr>("MeshConstPtr");
    qRegisterMetaType<cv::Mat1w>("cv::Mat1w");
}

} // namespace hub
} // namespace ntk
