/*
 * Makes the framework reachable from QML in two parts. The first adds the compiled-in resources
 * and the C++ types to Qt's process-wide registries, and a static flag lets it run only once. The
 * second works per engine and sets root-context properties and an image provider. Both belong
 * before the first document is loaded, because an import of pad 0.1 and the names used in bindings
 * are resolved from then on.
 */
#include "module.h"

#include <pad/canvas.h>
#include <pad/context2d.h>
#include <pad/file_selector_item.h>
#include <pad/image_item.h>
#include <pad/image_provider.h>
#include <pad/pad_object.h>
#include <pad/painting.h>
#include <pad/test_cube_item.h>
#include <pad/transform2d.h>
#include <pad/workflow.h>

#include <QAbstractState>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

static void initPadResources()
{
    // Q_INIT_RESOURCE declares an external function, so it has to be used outside any namespace;
    // the helper therefore stands before pad is opened.
    Q_INIT_RESOURCE(pad);
}

namespace pad {

namespace {

// Theme values that the framework's components size and colour themselves with.
constexpr float kScaling = 1.0f;
constexpr int kOffset = 16;
constexpr int kPadding = 16;
constexpr int kRoundness = 8;
const char* const kTint = "slateblue";

} // namespace

void publishFramework(QQmlEngine& engine)
{
    QQmlContext* context = engine.rootContext();
    // The context does not take ownership of the object, so the one Pad can serve several engines.
    context->setContextProperty("pad", Pad::instance());
    context->setContextProperty("scaling", QVariant::fromValue(kScaling));
    context->setContextProperty("offset", kOffset);
    context->setContextProperty("padding", kPadding);
    context->setContextProperty("roundness", kRoundness);
    context->setContextProperty("tint", QColor(kTint));
    engine.addImageProvider("gfx", new gfx::ImageProvider); // the engine owns it
}

void registerModule()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;

    initPadResources();

    const char* const uri = "pad";
    qmlRegisterType<FileSelectorItem>(uri, 0, 1, "FileSelector");
    qmlRegisterType<ImageItem>(uri, 0, 1, "ImageItem");
    qmlRegisterType<VideoNoiseItem>(uri, 0, 1, "VideoNoise");
    qmlRegisterType<TestCubeItem>(uri, 0, 1, "TestCube");
    qmlRegisterType<RandomImages>(uri, 0, 1, "RandomImages");
    qmlRegisterType<Canvas>(uri, 0, 1, "Canvas");
    qmlRegisterType<Context2D>(uri, 0, 1, "Context2D");
    qmlRegisterType<Transform2D>(uri, 0, 1, "Transform2D");
    // An uncreatable type can be named in QML, for its enums or for objects handed over by C++,
    // but a document cannot instantiate it.
    qmlRegisterUncreatableType<CanvasImage>(uri, 0, 1, "CanvasImage", QString());
    qmlRegisterUncreatableType<CanvasGradient>(uri, 0, 1, "CanvasGradient", QString());
    qmlRegisterType<Painting>(uri, 0, 1, "Painting");
    qmlRegisterUncreatableType<Painter>(uri, 0, 1, "Painter", QString());
    qmlRegisterType<PaintTransform>(uri, 0, 1, "PaintTransform");
    qmlRegisterUncreatableType<PaintImage>(uri, 0, 1, "PaintImage", QString());
    qmlRegisterUncreatableType<PaintGradient>(uri, 0, 1, "PaintGradient", QString());
    qmlRegisterUncreatableType<Pad>(uri, 0, 1, "Pad", QString());
    qmlRegisterUncreatableType<Direction>(uri, 0, 1, "Direction", QString());
    qmlRegisterUncreatableType<Edge>(uri, 0, 1, "Edge", QString());
    qmlRegisterUncreatableType<Corner>(uri, 0, 1, "Corner", QString());
    qmlRegisterUncreatableType<Docking>(uri, 0, 1, "Docking", QString());
    qmlRegisterUncreatableType<QAbstractState>(uri, 0, 1, "QAbstractState", QString());
    // The QML name differs from the class name: QtQuick has a State type too, and the plain name
    // would collide in a document that imports both modules.
    qmlRegisterUncreatableType<State>(uri, 0, 1, "AppState", QString());
    qmlRegisterUncreatableType<Step>(uri, 0, 1, "AppStep", QString());
}

} // namespace pad
