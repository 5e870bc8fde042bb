#include "program.h"

#include "application_settings.h"
#include "command_line.h"
#include "maravel_application.h"
#include "single_instance.h"
#include "workflow_walk.h"

#include "controller.h"

#include <KV/Version.h>
#include <marv/scan/working_folders.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/parameter_set.h>
#include <pad/confirmation_dialog.h>

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <memory>

#include <cstdio>
#include <cstring>

namespace maravel {

namespace {

// How long a non-interactive run (--exit-after-startup) shows the refusal before it exits.
constexpr int kRefusalShownMs = 300;

int refuseSecondInstance(int& argc, char** argv, bool interactive)
{
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Maravel"), QString::fromUtf8(kAlreadyRunning),
                    QMessageBox::Ok);
    if (interactive) {
        box.exec();
    } else {
        box.show();
        QTimer::singleShot(kRefusalShownMs, &app, &QCoreApplication::quit);
        app.exec();
    }
    return kExitAlreadyRunning;
}

// The scene graph packs small pictures (icons, glyph-sized images) into one atlas texture, by
// default a power of two above the window's size: 2048 x 1024 for the 1280 x 800 window, 8 MB
// that the software renderer allocates and clears while it draws the first frame, which shows a
// few icons. Qt's smallest atlas, 512 x 512, is plenty; pictures that do not fit get textures of
// their own, as with any atlas, and look the same. Sizes the user sets in the environment win.
void useSmallTextureAtlas()
{
    for (const char* name : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
        if (!qEnvironmentVariableIsSet(name))
            qputenv(name, "512");
    }
}

} // namespace

int runProgram(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("maravel %s (kelvora %s)\n", MARAVEL_VERSION, KV::versionString());
            return 0;
        }
    }

    QCoreApplication::setOrganizationName(marv::ApplicationSettings::kOrganization);
    QCoreApplication::setApplicationName(marv::ApplicationSettings::kApplication);
    SingleInstanceLock instance(CommandLine::kInstanceKey);

    CommandLine options;
    if (!options.parse(&argc, &argv)) {
        std::fputs(CommandLine::usage(qPrintable(QFileInfo(QString::fromLocal8Bit(argv[0])).fileName())).c_str(), stdout);
        return 0;
    }
    const QStringList unparsed = CommandLine::unparsedSwitches(argc, argv);
    if (!unparsed.isEmpty()) {
        // A switch with a bad value stays in the vector: refuse to start rather than run with
        // a setting the user did not ask for (or take the switch for a document to load).
        std::fprintf(stderr, "maravel: refusing to start, options not understood: %s\n",
                     qPrintable(unparsed.join(' ')));
        return kExitBadCommandLine;
    }
    // A word left over would be taken for the main QML document of the window: refuse it.
    const QString stray = options.strayWords(argc, argv);
    if (!stray.isEmpty()) {
        std::fprintf(stderr, "maravel: %s\n", qPrintable(stray));
        return kExitBadCommandLine;
    }
    const QString problem = options.check();
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "maravel: %s\n", qPrintable(problem));
        return kExitBadCommandLine;
    }

    if (!instance.acquired() && !options.allowMultipleInstances.value())
        return refuseSecondInstance(argc, argv, !options.exitAfterStartup.value());

    marv::ApplicationSettings settings;
    options.copyInto(settings);

    useSmallTextureAtlas();

    // Made before the application so that it goes after it: this run's working scan folders go at
    // its clean exit, once every scan is gone.
    marv::WorkingScanFolders workingFolders;
    Application app(&settings, argc, argv);
    // The working scan folders and private copies of scan archives of earlier runs that died.
    const int stale = marv::clearLeftoversOfEndedRuns();
    if (stale > 0)
        ntk_log_info("Removed %d temporary scan folders left by earlier runs.", stale);
    vortk::ConfirmationDialog::install();
    for (const QString& notice : options.notices())
        ntk_log_warning("%s", qPrintable(notice));
    const QString scanToLoad = settings.parameterSet()->getParameter("load", QString()).toString();
    if (!scanToLoad.isEmpty())
        QObject::connect(&app, &marv::Application::startupFinished, &app,
                         [&app, scanToLoad] { app.controller()->loadScan(scanToLoad); });
    const QString walkFolder = settings.parameterSet()->getParameter("walk_workflow", QString()).toString();
    if (!walkFolder.isEmpty()) {
        auto* walk = new WorkflowWalk(&app, walkFolder); // the application owns it
        QObject::connect(&app, &marv::Application::startupFinished, walk, &WorkflowWalk::start);
    }
    return app.exec();
}

} // namespace maravel
