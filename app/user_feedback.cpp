/*
 * Turns the hub's named values into the state and signals the window binds to. The constructor
 * subscribes an outlet to the names in kNames; reals arrive in onReal and strings in onString,
 * which stores them, queues them as notices or hands them to the desktop dialog. Notices form a
 * queue whose front is the one shown. Each carries the key of the step it was given in, by which
 * enterStep drops those left behind.
 */
#include "user_feedback.h"

#include <ntk/hub/qoutlet.h>
#include <pad/confirmation_dialog.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

const char* const kDesktopError = "error-display-on-desktop";
const char* const kDesktopMessage = "message-display-on-desktop";

} // namespace

// A name needs both an entry here and a branch in onReal or onString; without the entry the outlet
// is not subscribed to it.
const char* const UserFeedback::kNames[] = {"status", "progress", "error", kDesktopError, "message",
                                            kDesktopMessage, "help", "kinfu_advice", "keyframe_advice"};

UserFeedback::UserFeedback(QObject* parent) : QObject(parent), m_outlet(new ntk::hub::QOutlet)
{
    for (const char* name : kNames)
        m_outlet->subscribe(QString::fromLatin1(name));
    connect(m_outlet.get(), &ntk::hub::QOutlet::realChanged, this, &UserFeedback::onReal);
    connect(m_outlet.get(), &ntk::hub::QOutlet::stringChanged, this, &UserFeedback::onString);
    // Comes after both connections, so a value delivered from here on finds its handler.
    m_outlet->activate();
}

UserFeedback::~UserFeedback()
{
    m_outlet->deactivate();
}

QString UserFeedback::advice() const
{
    return !m_kinfuAdvice.isEmpty() ? m_kinfuAdvice : m_keyframeAdvice;
}

QString UserFeedback::notice() const
{
    return m_notices.empty() ? QString() : m_notices.front().text;
}

QStringList UserFeedback::unreadErrors() const
{
    QStringList errors;
    for (const Notice& notice : m_notices)
        if (notice.error)
            errors << notice.text;
    return errors;
}

bool UserFeedback::noticeIsError() const
{
    return !m_notices.empty() && m_notices.front().error;
}

void UserFeedback::dismissNotice()
{
    if (m_notices.empty())
        return;
    m_notices.pop_front();
    emit noticesChanged();
}

void UserFeedback::enterStep(int step, const QString& name)
{
    // The name is part of the key because pages can share an index: "1 Recording" and "1 Loading"
    // count as different steps.
    const QString key = QString::number(step) + QLatin1Char(' ') + name;
    if (key == m_step)
        return;
    m_step = key;
    const size_t before = m_notices.size();
    if (m_starting) {
        // What start-up said (a box file that cannot be read, say) is for the first step.
        for (Notice& notice : m_notices)
            notice.step = key;
        // Step 0 keeps start-up open, so its notices are tagged again on entering step 1; only the
        // change after that drops any. The queue itself is unchanged here, hence no signal.
        m_starting = step <= 0;
        return;
    }
    m_notices.erase(std::remove_if(m_notices.begin(), m_notices.end(),
                                   [&key](const Notice& notice) { return notice.step != key; }),
                    m_notices.end());
    if (m_notices.size() != before)
        emit noticesChanged();
}

void UserFeedback::onReal(const QString& name, double value)
{
    if (name != QLatin1String("progress"))
        return;
    // The publishers report 0 to 1; a bad value shows as no progress rather than a broken bar.
    const double percent = std::isfinite(value) ? std::clamp(value * 100.0, 0.0, 100.0) : 0.0;
    // A NaN would differ even from itself and be signalled each time; the isfinite test above has
    // already made it 0.
    if (percent == m_progress)
        return;
    m_progress = percent;
    emit progressChanged();
}

void UserFeedback::onString(const QString& name, const QString& value)
{
    auto assign = [&value](QString& field) {
        if (field == value)
            return false;
        field = value;
        return true;
    };
    if (name == QLatin1String("status")) {
        if (assign(m_status))
            emit statusChanged();
    } else if (name == QLatin1String("help")) {
        if (assign(m_help))
            emit helpChanged();
    } else if (name == QLatin1String("kinfu_advice")) {
        if (assign(m_kinfuAdvice))
            emit adviceChanged();
    } else if (name == QLatin1String("keyframe_advice")) {
        if (assign(m_keyframeAdvice))
            emit adviceChanged();
    } else if (name == QLatin1String("error")) {
        addNotice(value, true);
    } else if (name == QLatin1String("message")) {
        addNotice(value, false);
    } else if (value.isEmpty()) {
        // The desktop names reach this point, so clearing one of them opens no empty box.
        return;
    } else if (name == QLatin1String(kDesktopError)) {
        vortk::ConfirmationDialog::inform(QStringLiteral("Maravel: error"), value, true);
    } else if (name == QLatin1String(kDesktopMessage)) {
        vortk::ConfirmationDialog::inform(QStringLiteral("Maravel"), value, false);
    }
}

void UserFeedback::addNotice(const QString& text, bool error)
{
    // An empty text clears nothing: a notice stays until the user has read it.
    if (text.isEmpty())
        return;
    // The same notice again (a refused command repeated) is shown once.
    if (!m_notices.empty() && m_notices.back().text == text && m_notices.back().error == error)
        return;
    // Only the newest notice was compared: A, A is kept once, but A, B, A gives three entries.
    m_notices.push_back({text, error, m_step});
    while (int(m_notices.size()) > kMaxNotices)
        m_notices.pop_front();
    emit noticesChanged();
}

} // namespace marv
