#pragma once

// marv::UserFeedback: what the window tells the user, from the hub values the toolkit publishes
// for it (QML context property "feedback"). The running task's "status" and "progress" (shown by a
// status bar until the hub's finish empties them); the "error" and "message" texts, kept as unread
// notices until the user dismisses them or leaves the workflow step they were given in; the
// "-display-on-desktop" ones, shown at once in a
// message box through the confirmation relay; the "help" text; and the tracking advice
// ("kinfu_advice", "keyframe_advice") for the person holding the sensor. GUI thread.

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>

namespace ntk {
namespace hub {
class QOutlet;
}
} // namespace ntk

namespace marv {

class UserFeedback : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString help READ help NOTIFY helpChanged)
    Q_PROPERTY(QString advice READ advice NOTIFY adviceChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticesChanged)
    Q_PROPERTY(bool noticeIsError READ noticeIsError NOTIFY noticesChanged)
    Q_PROPERTY(int unreadNotices READ unreadNotices NOTIFY noticesChanged)

public:
    // The hub names the window observes.
    static const char* const kNames[];
    // Unread notices kept at most; older ones are dropped first.
    static constexpr int kMaxNotices = 50;

    explicit UserFeedback(QObject* parent = nullptr);
    ~UserFeedback() override;

    // The running task's name ("" when none).
    QString status() const { return m_status; }
    // Its progress in percent, 0 to 100.
    double progress() const { return m_progress; }
    QString help() const { return m_help; }
    // The fusion's advice, else the keyframe advice ("" while tracking works).
    QString advice() const;
    // The oldest unread error or message ("" when all are read).
    QString notice() const;
    bool noticeIsError() const;
    int unreadNotices() const { return int(m_notices.size()); }
    // The unread errors' texts, oldest first.
    QStringList unreadErrors() const;

public slots:
    // Marks the oldest unread notice read.
    void dismissNotice();
    // The workflow entered `step` (its index and name): the notices of the step it left go.
    // Notices given before the first step after "Starting" (index 0) belong to that step.
    void enterStep(int step, const QString& name);

signals:
    void statusChanged();
    void progressChanged();
    void helpChanged();
    void adviceChanged();
    void noticesChanged();

private:
    struct Notice
    {
        QString text;
        bool error;
        QString step; // the step it was given in
    };

    void onReal(const QString& name, double value);
    void onString(const QString& name, const QString& value);
    void addNotice(const QString& text, bool error);

    std::unique_ptr<ntk::hub::QOutlet> m_outlet;
    QString m_status;
    double m_progress = 0;
    QString m_help;
    QString m_kinfuAdvice;
    QString m_keyframeAdvice;
    std::deque<Notice> m_notices;
    QString m_step;          // index and name of the current step; "" before the first
    bool m_starting = true;  // no step after "Starting" entered yet
};

} // namespace marv
