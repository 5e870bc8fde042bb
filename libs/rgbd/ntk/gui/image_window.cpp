/*
 * Builds a main window around one ImageWidget, with a menu bar and a status bar. The constructor
 * runs setupUi, so imageWidget() is valid from the start; whoever creates the window connects the
 * widget's mouseMoved signal to onImageMouseMoved.
 */
#include "image_window.h"

#include <ntk/gui/image_widget.h>

#include <QCoreApplication>
#include <QMenuBar>
#include <QStatusBar>

namespace ntk {

namespace {

constexpr int kInitialWidth = 800;
constexpr int kInitialHeight = 600;
constexpr int kMenuBarHeight = 26;

} // namespace

ImageWindow::ImageWindow(QWidget* parent) : QMainWindow(parent)
{
    setupUi();
}

void ImageWindow::setupUi()
{
    if (objectName().isEmpty())
        setObjectName("ImageWindow");
    resize(kInitialWidth, kInitialHeight);
    m_widget = new ImageWidget(this);
    m_widget->setObjectName("centralwidget");
    setCentralWidget(m_widget);
    auto* menu = new QMenuBar(this);
    menu->setObjectName("menubar");
    menu->setGeometry(QRect(0, 0, kInitialWidth, kMenuBarHeight));
    setMenuBar(menu);
    auto* status = new QStatusBar(this);
    status->setObjectName("statusbar");
    setStatusBar(status);
    // Both window managers replace this title with the image's name.
    setWindowTitle(QCoreApplication::translate("ImageWindow", "MainWindow"));
}

void ImageWindow::onImageMouseMoved(int x, int y)
{
    // Without a time-out the text stays until another message replaces it.
    statusBar()->showMessage(QString("(%1, %2)").arg(x).arg(y));
}

} // namespace ntk
