/*
 * Registers the test types under the QML module name; a static flag makes repeated calls harmless.
 */
#include "TestMarvModule.h"

#include <QtQml>

void registerTestMarvModule()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    qmlRegisterType<TestHubImage>("marv", 0, 1, "HubImage");
    qmlRegisterType<TestSceneItem>("marv", 0, 1, "TestScene");
}
