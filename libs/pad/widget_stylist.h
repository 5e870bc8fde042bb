#pragma once

// One look for a widget tree: an event filter that installs itself on a widget and its
// descendants, and a stylist that gives the tree, and every widget later added to it, the
// built-in "fusion" style (mode 0) or a style sheet (mode 1).

#include <QObject>
#include <QPointer>
#include <QString>

class QStyle;

namespace pad {

class EventFilter : public QObject
{
    Q_OBJECT

public:
    // Filters `target`, and when `recursive` every descendant that exists now.
    EventFilter(QObject* target, bool recursive, QObject* parent = nullptr);
    ~EventFilter() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:

private:
    QPointer<QObject> m_target; // the target may go first (a dialog deleted before its stylist)
    bool m_recursive;
};

class WidgetStylist : public EventFilter
{
    Q_OBJECT

public:
    enum Mode { FusionStyle = 0, StyleSheet = 1 };

    WidgetStylist(QObject* target, int mode, const QString& styleSheet, QObject* parent = nullptr);
    ~WidgetStylist() override;

    // Styles `w` and its descendant widgets.
    void apply(QObject* w);
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The fusion style shared by every widget this stylist styles (null until needed).
    QStyle* style() const { return m_styles[0]; }

private:
    void applyTo(QObject* w);

    int m_mode;
    QString m_styleSheet;
    QStyle* m_styles[2] = {nullptr, nullptr};
    QObject* m_widget;
};

} // namespace pad
