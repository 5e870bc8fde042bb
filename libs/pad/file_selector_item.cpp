#include "file_selector_item.h"

#include <pad/widget_stylist.h>

#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QQuickWindow>

namespace pad {

namespace {

const char* const kDialogStyleSheet = "QWidget { background: rgba(100%, 100%, 100%, 20% ) }";

} // namespace

// The embedded dialog never hides or finishes by itself.
class FileSelectorItem::Dialog : public QFileDialog
{
public:
    Dialog() : QFileDialog(nullptr, Qt::Tool | Qt::FramelessWindowHint) {}

protected:
    void closeEvent(QCloseEvent* event) override { event->accept(); }
    void done(int) override {}
};

// Return and Enter accept, Escape is swallowed; every other key, O included, types as usual.
class FileSelectorItem::DialogEventFilter : public EventFilter
{
public:
    DialogEventFilter(QFileDialog* dialog) : EventFilter(dialog, true), m_dialog(dialog) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType() || event->type() != QEvent::KeyPress)
            return EventFilter::eventFilter(watched, event);
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            static_cast<QDialog*>(m_dialog)->accept();
            return true;
        case Qt::Key_Escape:
            static_cast<QDialog*>(m_dialog)->reject();
            return true;
        default:
            return false;
        }
    }

private:
    QFileDialog* m_dialog;
};

FileSelectorItem::FileSelectorItem(QQuickItem* parent) : QQuickItem(parent), m_dialog(new Dialog)
{
    m_dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    m_dialog->setModal(false);
    m_dialog->setSizeGripEnabled(false);
    m_stylist.reset(new WidgetStylist(m_dialog.get(), WidgetStylist::StyleSheet, kDialogStyleSheet));
    m_filter.reset(new DialogEventFilter(m_dialog.get()));
    connect(m_dialog.get(), &QFileDialog::fileSelected, this, &FileSelectorItem::fwd_fileSelected);
    connect(this, &QQuickItem::visibleChanged, this, &FileSelectorItem::followItem);
}

FileSelectorItem::~FileSelectorItem()
{
    m_filter.reset();
    m_stylist.reset();
    m_dialog.reset();
}

QFileDialog* FileSelectorItem::dialog() const
{
    return m_dialog.get();
}

void FileSelectorItem::fwd_fileSelected(const QString& path)
{
    emit fileSelected(path);
}

void FileSelectorItem::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChanged(newGeometry, oldGeometry);
    followItem();
}

void FileSelectorItem::itemChange(ItemChange change, const ItemChangeData& value)
{
    if (change == ItemSceneChange) {
        for (QMetaObject::Connection& connection : m_windowConnections)
            disconnect(connection);
        if (QQuickWindow* w = value.window) {
            m_windowConnections[0] = connect(w, &QWindow::xChanged, this, &FileSelectorItem::followItem);
            m_windowConnections[1] = connect(w, &QWindow::yChanged, this, &FileSelectorItem::followItem);
            m_windowConnections[2] =
                connect(w, &QWindow::visibleChanged, this, &FileSelectorItem::followItem);
            m_windowConnections[3] =
                connect(w, &QQuickWindow::afterAnimating, this, &FileSelectorItem::followItem);
        }
    }
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange)
        followItem();
}

void FileSelectorItem::followItem()
{
    QQuickWindow* w = window();
    if (!w || !w->isVisible() || !isVisible() || width() <= 0 || height() <= 0) {
        m_dialog->hide();
        return;
    }
    const QPoint topLeft = w->mapToGlobal(mapToScene(QPointF(0, 0)).toPoint());
    const QRect target(topLeft, QSize(int(width()), int(height())));
    if (m_dialog->geometry() != target)
        m_dialog->setGeometry(target);
    if (!m_dialog->isVisible()) {
        m_dialog->show();
        if (QWindow* handle = m_dialog->windowHandle())
            handle->setTransientParent(w);
    }
}

} // namespace pad
