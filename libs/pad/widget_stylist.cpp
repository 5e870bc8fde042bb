/*
 * Gives a widget tree one look and watches it for added widgets. The base filter installs itself
 * on the target and, if recursive, on its present descendants; the stylist styles that same tree
 * once, then newcomers from the ChildAdded events it receives. Widgets in fusion mode share one
 * style object, which the stylist owns.
 */
#include "widget_stylist.h"

#include <QChildEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace pad {

EventFilter::EventFilter(QObject* target, bool recursive, QObject* parent)
    : QObject(parent), m_target(target), m_recursive(recursive)
{
    if (!m_target)
        return;
    m_target->installEventFilter(this);
    if (m_recursive) {
        for (QObject* child : m_target->findChildren<QObject*>())
            child->installEventFilter(this);
    }
}

EventFilter::~EventFilter()
{
    if (!m_target)
        return;
    for (QObject* child : m_target->findChildren<QObject*>())
        child->removeEventFilter(this);
}

bool EventFilter::eventFilter(QObject* watched, QEvent* event)
{
    return QObject::eventFilter(watched, event);
}

// A mode other than StyleSheet falls back to fusion, so 7 acts as 0.
WidgetStylist::WidgetStylist(QObject* target, int mode, const QString& styleSheet, QObject* parent)
    : EventFilter(target, true, parent), m_mode(mode == StyleSheet ? StyleSheet : FusionStyle),
      m_styleSheet(styleSheet), m_widget(target)
{
    apply(target);
}

WidgetStylist::~WidgetStylist()
{
    delete m_styles[0];
    delete m_styles[1];
}

void WidgetStylist::applyTo(QObject* object)
{
    auto* w = qobject_cast<QWidget*>(object);
    if (!w)
        return;
    if (m_mode == StyleSheet) {
        w->setStyleSheet(m_styleSheet);
    } else {
        // Made on first use. A style set on a widget does not pass to its children, hence the walk
        // in apply().
        if (!m_styles[0])
            m_styles[0] = QStyleFactory::create("fusion");
        w->setStyle(m_styles[0]);
    }
}

void WidgetStylist::apply(QObject* w)
{
    if (!w)
        return;
    applyTo(w);
    for (QWidget* child : w->findChildren<QWidget*>())
        applyTo(child);
}

bool WidgetStylist::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ChildAdded && watched->isWidgetType()) {
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child && child->isWidgetType())
            apply(child);
    }
    // False lets the widget still receive the event.
    return false;
}

} // namespace pad
