#pragma once

// A top-level debug window: an image widget, a menu bar and a status bar that shows the image
// pixel under the mouse as "(x, y)".

#include <QMainWindow>

namespace ntk {

class ImageWidget;

class ImageWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ImageWindow(QWidget* parent = nullptr);

    ImageWidget* imageWidget() const { return m_widget; }

public slots:
    void onImageMouseMoved(int x, int y);

private:
    void setupUi();

    ImageWidget* m_widget = nullptr;
};

} // namespace ntk
