#pragma once

// The application's resource bundles and aggregates. "marv" holds the pictures and QML files of
// the application layer (gfx/marv, qml/marv), "maravel" those of the program (gfx/maravel and the
// main document qml/maravel.qml). Each bundle lists the files of its folder in the resource tree
// and reports changes of their copies in this source folder. GUI thread.

#include <pad/resources.h>

namespace marv {

// Registers the application's resource collection with the Qt resource system (once is enough,
// repeated calls do nothing harmful).
void initResources();

class Resources : public pad::Resources
{
    Q_OBJECT

public:
    explicit Resources(QObject* parent = nullptr);
    ~Resources() override;

    static pad::ResourceBundle& marvGfx(); // "MARV: GFX: Changed: "
    static pad::ResourceBundle& marvQml(); // "MARV: QML: Changed: "

    QStringList& gfxResourceFiles(QStringList& list) override;
    QStringList& qmlResourceFiles(QStringList& list) override;

    // The files below `folder` of the resource tree (":/<folder>"), relative to the tree's root,
    // in name order.
    static QStringList resourceTreeFiles(const QString& folder);

private:
    Forwarder m_marvGfx;
    Forwarder m_marvQml;
};

} // namespace marv

namespace maravel {

class Resources : public marv::Resources
{
    Q_OBJECT

public:
    explicit Resources(QObject* parent = nullptr);
    ~Resources() override;

    static pad::ResourceBundle& maravelGfx(); // "MARAVEL: GFX: Changed: "
    static pad::ResourceBundle& maravelQml(); // "MARAVEL: QML: Changed: "

    // The program's source folder first, then the marv and framework folders.
    QStringList& gfxResourceFiles(QStringList& list) override;
    QStringList& qmlResourceFiles(QStringList& list) override;

private:
    Forwarder m_maravelGfx;
    Forwarder m_maravelQml;
};

} // namespace maravel
