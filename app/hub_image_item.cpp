/*
 * Moves one hub subscription from name to name as the target changes and forwards matching images
 * to the base item.
 */
#include "hub_image_item.h"

#include <ntk/hub/hub.h>

namespace marv {

HubImageItem::HubImageItem(QQuickItem* parent) : pad::ImageItem(parent) {}

HubImageItem::~HubImageItem()
{
    // Stops observing while m_target, which onImageChanged reads, still exists.
    deactivate();
}

void HubImageItem::setTarget(const QString& target)
{
    if (target == m_target)
        return;
    // The hub counts observers at activation: change the names while inactive.
    deactivate();
    if (!m_target.isEmpty())
        unsubscribe(m_target);
    m_target = target;
    if (!m_target.isEmpty()) {
        subscribe(m_target);
        activate();
        // Fetched at once, so the item need not wait for the next publication.
        setImage(ntk::hub::Hub::instance()->image(m_target));
    } else {
        setImage(QImage());
    }
    emit targetChanged(m_target);
}

void HubImageItem::onImageChanged(const QString& name, const QImage& image)
{
    if (name == m_target)
        setImage(image);
}

} // namespace marv
