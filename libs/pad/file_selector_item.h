#pragma once

// A file selector inside the QML scene (QML FileSelector): a file dialog shown as a frameless,
// non-modal tool window that follows the item's rectangle on screen, styled with a translucent
// white background; Return or Enter accepts the typed or selected file, Escape is swallowed, and
// the dialog never closes itself. Each accepted selection is emitted as fileSelected.
//
// QML sets where it starts (folder), what it lists (nameFilters), whether it opens an existing
// file or names one to write (saving: any name is accepted, an existing file included; whether to
// replace it is the page's question), the suffix added to a name typed without one
// (defaultSuffix) and the folders chosen as a whole like files (packageSuffixes: such a folder is
// selected by Return, by the dialog's button or by double-clicking it, never entered).
//
// The dialog is made when it is first shown or asked for: building a file dialog and styling it
// is the larger part of loading a document that holds a selector. Settings given before are kept
// and handed to it then.

#include <QQuickItem>

#include <memory>
#include <optional>

class QFileDialog;

namespace pad {

class WidgetStylist;

class FileSelectorItem : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY settingsChanged)
    Q_PROPERTY(QStringList nameFilters READ nameFilters WRITE setNameFilters NOTIFY settingsChanged)
    Q_PROPERTY(bool saving READ saving WRITE setSaving NOTIFY settingsChanged)
    Q_PROPERTY(QString defaultSuffix READ defaultSuffix WRITE setDefaultSuffix NOTIFY settingsChanged)
    Q_PROPERTY(QStringList packageSuffixes READ packageSuffixes WRITE setPackageSuffixes NOTIFY settingsChanged)

public:
    explicit FileSelectorItem(QQuickItem* parent = nullptr);
    ~FileSelectorItem() override;

    // The dialog, made on the first call.
    QFileDialog* dialog() const;

    QString folder() const;
    void setFolder(const QString& folder);
    QStringList nameFilters() const;
    void setNameFilters(const QStringList& filters);
    bool saving() const;
    void setSaving(bool saving);
    QString defaultSuffix() const;
    void setDefaultSuffix(const QString& suffix);
    QStringList packageSuffixes() const;
    void setPackageSuffixes(const QStringList& suffixes);

    // Chooses `path` as if the user had typed it and pressed Return (scripted use).
    Q_INVOKABLE void choose(const QString& path);

signals:
    void fileSelected(QString path);
    void settingsChanged();

protected:
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private slots:
    void fwd_fileSelected(const QString& path);
    // Places the dialog over the item and shows it while the item and its window are visible.
    void followItem();
    void onDirectoryEntered(const QString& directory);

private:
    class Dialog;
    class DialogEventFilter;

    // What QML set before the dialog was made (unset: the dialog's own default).
    struct PendingSettings {
        std::optional<QString> folder;
        std::optional<QStringList> nameFilters;
        bool saving = false;
        QString defaultSuffix;
    };

    Dialog& madeDialog() const;
    static void applySaving(QFileDialog& dialog, bool saving);

    mutable std::unique_ptr<Dialog> m_dialog;
    PendingSettings m_pending;
    QStringList m_packageSuffixes;
    mutable std::unique_ptr<WidgetStylist> m_stylist;
    mutable std::unique_ptr<DialogEventFilter> m_filter;
    QMetaObject::Connection m_windowConnections[4];
};

} // namespace pad
