#pragma once

// The "gfx" image provider: answers "image://gfx/<path>?<filters>" from the "gfx" search path
// (the resource tree, or the source folders after a live reload), renders SVG pictures at the
// size the QML item asks for, and applies colour filters in query order:
//   grayscale, invert, rehue=<colour>, recolor=<colour>, darker=<percent>, brighter=<percent>.
// A colour is a name or "#RRGGBB" with the hash percent-encoded ("%23"). Ids that leave the
// "gfx" folders (a ".." segment, an absolute path) give a null image.

#include <pad/view.h>

#include <QAbstractListModel>
#include <QImage>
#include <QSize>

#include <vector>

namespace pad {
namespace gfx {

class ImageProvider : public View::ImageProvider
{
public:
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // Applies one filter of the table to an ARGB32 image (unknown keys do nothing).
    static void applyFilter(QImage& image, const QString& key, const QString& value);
};

} // namespace gfx

// Base of the framework's image list models.
class Images : public QAbstractListModel
{
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;
};

// A list of random single-colour images (role "value"), 500 of 320 x 200 to begin with.
class RandomImages : public Images
{
    Q_OBJECT
    Q_PROPERTY(int num READ num WRITE setNum NOTIFY numChanged)
    Q_PROPERTY(QSize size READ size WRITE setSize NOTIFY sizeChanged)

public:
    static constexpr int kValueRole = Qt::UserRole + 1;

    explicit RandomImages(QObject* parent = nullptr);

    int num() const { return int(m_images.size()); }
    // Keeps the images that stay, draws new ones for new rows; emits only when n changes.
    void setNum(int n);
    QSize size() const { return m_size; }
    // Replaces every image by one of the new size; emits only when the size changes.
    void setSize(const QSize& size);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void numChanged(int num);
    void sizeChanged(QSize size);

private:
    QImage randomImage() const;

    QSize m_size;
    std::vector<QImage> m_images;
};

} // namespace pad
