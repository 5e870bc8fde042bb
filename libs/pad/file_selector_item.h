#pragma once

// A file selector inside the QML scene (QML FileSelector): a file dialog shown as a frameless,
// non-modal tool window that follows the item's rectangle on screen, styled with a translucent
// white background; Return or Enter accepts the typed or selected file, Escape is swallowed, and
// the dialog never closes itself. Each accepted selection is emitted as fileSelected.

#include <QQuickItem>

#include <memory>

class QFileDialog;

namespace pad {

class WidgetStylist;

class FileSelectorItem : public QQuickItem
{
    Q_OBJECT

public:
    explicit FileSelectorItem(QQuickItem* parent = nullptr);
    ~FileSelectorItem() override;

    QFileDialog* dialog() const;

signals:
    void fileSelected(QString path);

protected:
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private slots:
    void fwd_fileSelected(const QString& path);
    // Places the dialog over the item and shows it while the item and its window are visible.
    void followItem();

private:
    class Dialog;
    class DialogEventFilter;

    std::unique_ptr<Dialog> m_dialog;
    std::unique_ptr<WidgetStylist> m_stylist;
    std::unique_ptr<DialogEventFilter> m_filter;
    QMetaObject::Connection m_windowConnections[4];
};

} // namespace pad
