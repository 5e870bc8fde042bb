#pragma once

// marv::HubImageItem (QML HubImage): shows the hub image named by `target`, updated whenever the
// hub publishes a new one under that name. GUI thread.

#include <ntk/hub/outlet.h>
#include <pad/image_item.h>

namespace marv {

class HubImageItem : public pad::ImageItem, public ntk::hub::ImageOutlet
{
    Q_OBJECT
    Q_PROPERTY(QString target READ target WRITE setTarget NOTIFY targetChanged)

public:
    explicit HubImageItem(QQuickItem* parent = nullptr);
    ~HubImageItem() override;

    QString target() const { return m_target; }
    // Observes the new name instead of the old one and shows its current image.
    void setTarget(const QString& target);

    void onImageChanged(const QString& name, const QImage& image) override;

signals:
    void targetChanged(QString target);

private:
    QString m_target;
};

} // namespace marv
