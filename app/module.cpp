/*
 * Makes the C++ types available to QML documents, split between those a document may create itself
 * and those it only receives as objects from the application.
 */
#include "module.h"

#include "application_settings.h"
#include "controller.h"
#include "hub_image_item.h"
#include "qml_stats.h"
#include "scene_item.h"
#include "user_feedback.h"

#include <marv/scan/mesh.h>
#include <marv/scan/scanner/multi_scanner.h>
#include <marv/scan/scanner/scanner_parameters.h>

#include <QtQml>

namespace marv {

void registerQmlModule()
{
    static bool registered = false;
    if (registered)
        return;
    // Set without a lock, so calls are expected from one thread.
    registered = true;

    const char* const uri = "marv";
    qmlRegisterType<HubImageItem>(uri, 0, 1, "HubImage");
    qmlRegisterType<SceneItem>(uri, 0, 1, "SceneItem");
    qmlRegisterType<marv::Mesh>(uri, 0, 1, "Mesh");
    // QML reports this text when a document tries to create one of the types below; their
    // properties and enums stay usable.
    const QString published = QStringLiteral("published by the application");
    qmlRegisterUncreatableType<Controller>(uri, 0, 1, "Controller", published);
    qmlRegisterUncreatableType<ApplicationSettings>(uri, 0, 1, "ApplicationSettings", published);
    qmlRegisterUncreatableType<QmlStats>(uri, 0, 1, "Stats", published);
    qmlRegisterUncreatableType<UserFeedback>(uri, 0, 1, "UserFeedback", published);
    registerScannerParametersQmlTypes();
    registerMultiScannerQmlType();
}

} // namespace marv
