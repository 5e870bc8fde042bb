#pragma once

// The "hub" image provider: "image://hub/<name>" is the hub's current image of that name (a null
// image when there is none).

#include <pad/view.h>

namespace marv {

class HubImageProvider : public pad::View::ImageProvider
{
public:
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace marv
