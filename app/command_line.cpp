#include "command_line.h"

#include "application_settings.h"

#include <ntk/utils/parameter_set.h>

#include <QFileInfo>
#include <QString>
#include <QVariant>

#include <cstring>

namespace maravel {

CommandLine::CommandLine() = default;

void CommandLine::parse(int* argc, char*** argv)
{
    // "--help" is the long form of the help switch.
    static char helpSwitch[] = "-h";
    for (int i = 1; i < *argc; ++i)
        if ((*argv)[i] && std::strcmp((*argv)[i], "--help") == 0)
            (*argv)[i] = helpSwitch;
    ntk::arg_set_help_switch("-h");
    ntk::arg_parse(argc, argv, true);
}

QString CommandLine::check() const
{
    if (subsampling.value() < 1)
        return QStringLiteral("--subsampling must be 1 or more (one frame in that many is kept), not %1.")
            .arg(subsampling.value());
    if (icp.value() && kinfu.value())
        return QStringLiteral("--icp and --kinfu choose different back ends: give one of them.");
    if (importPath.given())
        return QStringLiteral("--import is not implemented in this build: recordings cannot be imported into a "
                              "scan (play one with --bvr).");
    if (load.value() && !QFileInfo(QString::fromLocal8Bit(load.value())).isDir())
        return QStringLiteral("--load: there is no stored scan at %1.").arg(QString::fromLocal8Bit(load.value()));
    return QString();
}

QStringList CommandLine::notices() const
{
    QStringList notices;
    if (opencl.value())
        notices << QStringLiteral("--opencl has no effect in this build: there is no OpenCL back end.");
    return notices;
}

QStringList CommandLine::unparsedSwitches(int argc, char** argv)
{
    QStringList switches;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i][0] == '-')
            switches << QString::fromLocal8Bit(argv[i]);
    }
    return switches;
}

void CommandLine::copyInto(marv::ApplicationSettings& settings) const
{
    // A loaded scan is reviewed and processed: no sensor is looked for.
    settings.setNoSensors(noSensors.value() || load.value());
    settings.setRoadshow(roadshow.value());

    ntk::ParameterSet& parameters = *settings.parameterSet();
    auto copyText = [&parameters](const char* key, const ntk::arg<const char*>& option) {
        if (option.value())
            parameters.setParameter(key, QString::fromLocal8Bit(option.value()));
    };
    // Read by the sensor input.
    parameters.setParameter("remote", remote.value());
    parameters.setParameter("synchronous", sync.value());
    parameters.setParameter("high_resolution", highres.value());
    copyText("calibration_dir", calibration);
    copyText("directory", directory);
    copyText("bvr_file", bvr);
    parameters.setParameter("no_openni2", noOpenni2.value());
    // Read by the application.
    parameters.setParameter("debug", debug.value());
    if (verbosity.given())
        parameters.setParameter("verbosity", verbosity.value());
    parameters.setParameter("gui_scaling", double(guiScaling.value()));
    parameters.setParameter("no_log_to_file", noLogToFile.value());
    parameters.setParameter("exit_after_startup", exitAfterStartup.value());
    copyText("export_dir", exportDir);
    copyText("walk_workflow", walkWorkflow);
    // Kept for the parts of the program that read them.
    copyText("bbox", bbox);
    copyText("prefix", prefix);
    parameters.setParameter("opencl", opencl.value());
    copyText("import", importPath);
    copyText("load", load);
    parameters.setParameter("resolution", double(resolution.value()));
    copyText("mode", mode);
    parameters.setParameter("subsampling", subsampling.value());
    parameters.setParameter("icp", icp.value());
    parameters.setParameter("kinfu", kinfu.value());
}

} // namespace maravel
