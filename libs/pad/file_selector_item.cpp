#include "file_selector_item.h"

#include <pad/widget_stylist.h>

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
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

    QStringList packageSuffixes;

    bool isPackage(const QString& path) const
    {
        const QFileInfo info(path);
        return info.isDir() && packageSuffixes.contains(info.suffix(), Qt::CaseInsensitive);
    }

    // A package folder is chosen as it is; anything else as the file dialog does.
    void accept() override
    {
        const QStringList files = selectedFiles();
        if (files.size() == 1 && isPackage(files.front())) {
            emit fileSelected(QDir::cleanPath(files.front()));
            return;
        }
        QFileDialog::accept();
    }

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
    connect(m_dialog.get(), &QFileDialog::directoryEntered, this, &FileSelectorItem::onDirectoryEntered);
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

QString FileSelectorItem::folder() const
{
    return m_dialog->directory().absolutePath();
}

void FileSelectorItem::setFolder(const QString& folder)
{
    // A folder that does not exist yet (an export folder not written to) starts at its nearest
    // existing parent.
    QString existing = QDir(folder).absolutePath();
    while (!existing.isEmpty() && !QFileInfo(existing).isDir() && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    if (folder.isEmpty() || existing == this->folder())
        return;
    m_dialog->setDirectory(existing);
    emit settingsChanged();
}

QStringList FileSelectorItem::nameFilters() const
{
    return m_dialog->nameFilters();
}

void FileSelectorItem::setNameFilters(const QStringList& filters)
{
    if (filters == nameFilters())
        return;
    m_dialog->setNameFilters(filters);
    emit settingsChanged();
}

bool FileSelectorItem::saving() const
{
    return m_dialog->acceptMode() == QFileDialog::AcceptSave;
}

void FileSelectorItem::setSaving(bool saving)
{
    if (saving == this->saving())
        return;
    m_dialog->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    m_dialog->setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // The dialog's own question would be a second modal box inside the scene.
    m_dialog->setOption(QFileDialog::DontConfirmOverwrite, saving);
    emit settingsChanged();
}

QString FileSelectorItem::defaultSuffix() const
{
    return m_dialog->defaultSuffix();
}

void FileSelectorItem::setDefaultSuffix(const QString& suffix)
{
    if (suffix == defaultSuffix())
        return;
    m_dialog->setDefaultSuffix(suffix);
    emit settingsChanged();
}

QStringList FileSelectorItem::packageSuffixes() const
{
    return m_dialog->packageSuffixes;
}

void FileSelectorItem::setPackageSuffixes(const QStringList& suffixes)
{
    if (suffixes == m_dialog->packageSuffixes)
        return;
    m_dialog->packageSuffixes = suffixes;
    emit settingsChanged();
}

void FileSelectorItem::choose(const QString& path)
{
    m_dialog->selectFile(path);
    m_dialog->accept();
}

void FileSelectorItem::onDirectoryEntered(const QString& directory)
{
    // Double-clicking a package folder chooses it; the dialog stays where it was.
    if (!m_dialog->isPackage(directory))
        return;
    m_dialog->setDirectory(QFileInfo(directory).absolutePath());
    emit fileSelected(QDir::cleanPath(directory));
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
