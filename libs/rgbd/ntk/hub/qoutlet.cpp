/*
 * Passes the user interface's publishing calls on to the hub's free functions; nothing is stored
 * here, and deliveries come back separately through the signals emitted in the header.
 */
#include "qoutlet.h"

#include "hub_functions.h"

namespace ntk {
namespace hub {

QOutlet::QOutlet(QObject* parent) : QObject(parent) {}

QOutlet::~QOutlet() = default;

void QOutlet::sendCommand(const QString& command)
{
    // The hub:: qualifier is needed: inside the class the plain name finds this method first,
    // which would call itself without end.
    hub::sendCommand(command);
}

void QOutlet::setStatus(const QString& status)
{
    hub::setStatus(status);
}

void QOutlet::resetStatus()
{
    hub::resetStatus();
}

void QOutlet::setError(const QString& error, bool forceDisplayOnDesktop)
{
    hub::setError(error, forceDisplayOnDesktop);
}

void QOutlet::setMessage(const QString& message, bool forceDisplayOnDesktop)
{
    hub::setMessage(message, forceDisplayOnDesktop);
}

void QOutlet::setProgress(double progress)
{
    hub::setProgress(progress);
}

void QOutlet::resetProgress()
{
    hub::resetProgress();
}

void QOutlet::report(const QString& status, double progress)
{
    hub::setStatusAndProgress(status, progress);
}

void QOutlet::finish()
{
    hub::finish();
}

void QOutlet::setLog(const QStringList& lines)
{
    hub::setLog(lines);
}

void QOutlet::appendLog(const QString& line)
{
    hub::appendLog(line);
}

void QOutlet::resetLog()
{
    hub::resetLog();
}

} // namespace hub
} // namespace ntk
