/*
 * Runs a widget file dialog as a separate top-level window laid over a Quick item. Folder,
 * filters, mode and suffix wait in m_pending until madeDialog builds the dialog and hands them
 * over; from then on their getters and setters work on the dialog itself. Changes of visibility,
 * geometry, window and frame all lead to followItem, which shows, moves or hides the dialog. A
 * choice leaves as fileSelected by two routes: through accept, or through onDirectoryEntered when
 * the user opens a package folder.
 */
#include "file_selector_item.h"

#include <pad/widget_stylist.h>

#include <QCloseEvent>
#include <QCoreApplication>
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
    // Without a parent widget the dialog belongs to the item's unique_ptr alone; followItem ties
    // its window to the scene's.
    Dialog() : QFileDialog(nullptr, Qt::Tool | Qt::FramelessWindowHint) {}

    QStringList packageSuffixes;

    bool isPackage(const QString& path) const
    {
        const QFileInfo info(path);
        // The suffix is what follows the last dot, so entries are written without one: with "pkg"
        // listed, a folder "Take.1.PKG" matches, while a plain file of that name does not.
        return info.isDir() && packageSuffixes.contains(info.suffix(), Qt::CaseInsensitive);
    }

    // A package folder is chosen as it is; anything else as the file dialog does.
    void accept() override
    {
        const QStringList files = selectedFiles();
        // For a folder the base accept would enter it instead of choosing it, so a single selected
        // package is announced here and the base is not called.
        if (files.size() == 1 && isPackage(files.front())) {
            emit fileSelected(QDir::cleanPath(files.front()));
            return;
        }
        QFileDialog::accept();
    }

protected:
    void closeEvent(QCloseEvent* event) override { event->accept(); }
    // QDialog's accept and reject both end in done, which would hide the dialog; the empty body
    // keeps it on screen after a choice or Escape.
    void done(int) override {}
};

// Return and Enter accept, Escape is swallowed; every other key, O included, types as usual.
class FileSelectorItem::DialogEventFilter : public EventFilter
{
public:
    DialogEventFilter(QFileDialog* dialog) : EventFilter(dialog, true), m_dialog(dialog) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The cast to QKeyEvent below is valid only because this test lets nothing but key presses
        // through.
        if (!watched->isWidgetType() || event->type() != QEvent::KeyPress)
            return EventFilter::eventFilter(watched, event);
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // accept is protected in QFileDialog but public in QDialog; the virtual call still
            // arrives at Dialog::accept, so packages are handled here as well.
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

FileSelectorItem::FileSelectorItem(QQuickItem* parent) : QQuickItem(parent)
{
    // visibleChanged also reports an ancestor being hidden or shown, so the dialog goes away with
    // the page that holds the item.
    connect(this, &QQuickItem::visibleChanged, this, &FileSelectorItem::followItem);
}

FileSelectorItem::~FileSelectorItem()
{
    // The filter and the stylist were both built with a pointer to the dialog, so they go before
    // it.
    m_filter.reset();
    m_stylist.reset();
    m_dialog.reset();
}

FileSelectorItem::Dialog& FileSelectorItem::madeDialog() const
{
    if (m_dialog)
        return *m_dialog;
    // The getters are const but may have to build the dialog; its signals need a non-const
    // receiver.
    auto* self = const_cast<FileSelectorItem*>(this);
    m_dialog.reset(new Dialog);
    Dialog& dialog = *m_dialog;
    // A native dialog has no widgets to style, filter or place, so Qt's own is required, and it is
    // chosen before the other properties are set.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setModal(false);
    dialog.setSizeGripEnabled(false);
    m_stylist.reset(new WidgetStylist(&dialog, WidgetStylist::StyleSheet, kDialogStyleSheet));
    m_filter.reset(new DialogEventFilter(&dialog));
    connect(&dialog, &QFileDialog::fileSelected, self, &FileSelectorItem::fwd_fileSelected);
    connect(&dialog, &QFileDialog::directoryEntered, self, &FileSelectorItem::onDirectoryEntered);
    if (m_pending.saving)
        applySaving(dialog, true);
    if (m_pending.folder)
        dialog.setDirectory(*m_pending.folder);
    if (m_pending.nameFilters)
        dialog.setNameFilters(*m_pending.nameFilters);
    if (!m_pending.defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(m_pending.defaultSuffix);
    dialog.packageSuffixes = m_packageSuffixes;
    return dialog;
}

QFileDialog* FileSelectorItem::dialog() const
{
    return &madeDialog();
}

QString FileSelectorItem::folder() const
{
    if (!m_dialog && m_pending.folder)
        return *m_pending.folder;
    // Where a dialog starts by itself depends on the folders earlier dialogs visited: ask one.
    return madeDialog().directory().absolutePath();
}

void FileSelectorItem::setFolder(const QString& folder)
{
    // A folder that does not exist yet (an export folder not written to) starts at its nearest
    // existing parent.
    QString existing = QDir(folder).absolutePath();
    // With only /data existing, /data/out/run1 climbs through /data/out to /data. The root test
    // ends the loop, since the root is its own parent.
    while (!existing.isEmpty() && !QFileInfo(existing).isDir() && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    // QDir takes an empty path as the working directory; returning here keeps an unset folder from
    // choosing that.
    if (folder.isEmpty())
        return;
    if (!m_dialog) {
        // Compared directly, because folder() would build the dialog when nothing is pending.
        if (m_pending.folder == existing)
            return;
        m_pending.folder = existing;
    } else {
        // The resolved paths are compared, so two missing folders with the same existing parent
        // count as one setting and the second emits nothing.
        if (existing == this->folder())
            return;
        m_dialog->setDirectory(existing);
    }
    emit settingsChanged();
}

QStringList FileSelectorItem::nameFilters() const
{
    if (m_dialog)
        return m_dialog->nameFilters();
    // The file dialog's own list until one is given.
    return m_pending.nameFilters ? *m_pending.nameFilters
                                 : QStringList(QCoreApplication::translate("QFileDialog", "All Files (*)"));
}

void FileSelectorItem::setNameFilters(const QStringList& filters)
{
    if (filters == nameFilters())
        return;
    if (m_dialog)
        m_dialog->setNameFilters(filters);
    else
        m_pending.nameFilters = filters;
    emit settingsChanged();
}

bool FileSelectorItem::saving() const
{
    return m_dialog ? m_dialog->acceptMode() == QFileDialog::AcceptSave : m_pending.saving;
}

void FileSelectorItem::applySaving(QFileDialog& dialog, bool saving)
{
    dialog.setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // The dialog's own question would be a second modal box inside the scene.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, saving);
}

void FileSelectorItem::setSaving(bool saving)
{
    if (saving == this->saving())
        return;
    if (m_dialog)
        applySaving(*m_dialog, saving);
    else
        m_pending.saving = saving;
    emit settingsChanged();
}

QString FileSelectorItem::defaultSuffix() const
{
    return m_dialog ? m_dialog->defaultSuffix() : m_pending.defaultSuffix;
}

void FileSelectorItem::setDefaultSuffix(const QString& suffix)
{
    if (suffix == defaultSuffix())
        return;
    if (m_dialog)
        m_dialog->setDefaultSuffix(suffix);
    else
        m_pending.defaultSuffix = suffix;
    emit settingsChanged();
}

QStringList FileSelectorItem::packageSuffixes() const
{
    return m_packageSuffixes;
}

void FileSelectorItem::setPackageSuffixes(const QStringList& suffixes)
{
    if (suffixes == m_packageSuffixes)
        return;
    // The item keeps its own list because a plain file dialog has no such setting; the dialog gets
    // a copy for isPackage.
    m_packageSuffixes = suffixes;
    if (m_dialog)
        m_dialog->packageSuffixes = suffixes;
    emit settingsChanged();
}

void FileSelectorItem::choose(const QString& path)
{
    // Builds the dialog if need be; it does not have to be visible for a choice to be made.
    Dialog& dialog = madeDialog();
    dialog.selectFile(path);
    dialog.accept();
}

void FileSelectorItem::onDirectoryEntered(const QString& directory)
{
    // Double-clicking a package folder chooses it; the dialog stays where it was.
    if (!m_dialog->isPackage(directory))
        return;
    // The dialog has already entered the package, /a/b.pkg say, so it is sent back to /a first; a
    // handler of fileSelected then reads /a as the folder.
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
        // Connections to the window being left would go on moving the dialog after it. On the
        // first change the handles are empty and disconnecting them does nothing.
        for (QMetaObject::Connection& connection : m_windowConnections)
            disconnect(connection);
        if (QQuickWindow* w = value.window) {
            m_windowConnections[0] = connect(w, &QWindow::xChanged, this, &FileSelectorItem::followItem);
            m_windowConnections[1] = connect(w, &QWindow::yChanged, this, &FileSelectorItem::followItem);
            m_windowConnections[2] =
                connect(w, &QWindow::visibleChanged, this, &FileSelectorItem::followItem);
            // An ancestor that moves changes the item's place on screen without a geometry change
            // of the item, so the position is checked again on each frame.
            m_windowConnections[3] =
                connect(w, &QQuickWindow::afterAnimating, this, &FileSelectorItem::followItem);
        }
    }
    QQuickItem::itemChange(change, value);
    // When the item has left its scene the window is null, and followItem hides the dialog.
    if (change == ItemSceneChange)
        followItem();
}

void FileSelectorItem::followItem()
{
    QQuickWindow* w = window();
    if (!w || !w->isVisible() || !isVisible() || width() <= 0 || height() <= 0) {
        if (m_dialog)
            m_dialog->hide();
        return;
    }
    madeDialog();
    // An item at (20, 30) in a window whose content starts at (100, 50) on screen puts the dialog
    // at (120, 80).
    const QPoint topLeft = w->mapToGlobal(mapToScene(QPointF(0, 0)).toPoint());
    const QRect target(topLeft, QSize(int(width()), int(height())));
    // This runs on every frame, so the window system is troubled only when the rectangle differs.
    if (m_dialog->geometry() != target)
        m_dialog->setGeometry(target);
    if (!m_dialog->isVisible()) {
        // The native window handle may not exist before show, so the transient parent, which keeps
        // the dialog above the scene's window, is set after it.
        m_dialog->show();
        if (QWindow* handle = m_dialog->windowHandle())
            handle->setTransientParent(w);
    }
}

} // namespace pad
