/*
 * Answers QML image requests with hub images, scaled on demand.
 */
#include "hub_image_provider.h"

#include <ntk/hub/hub.h>

namespace marv {

QImage HubImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    QImage image = ntk::hub::Hub::instance()->image(id);
    // The size before scaling: 640x480 requested at 320x320 returns 320x240 but reports 640x480.
    if (size)
        *size = image.size();
    if (!image.isNull() && requestedSize.width() > 0 && requestedSize.height() > 0)
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace marv
