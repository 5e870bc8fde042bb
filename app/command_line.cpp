#include "command_line.h"

#include "application_settings.h"

#include <ntk/utils/parameter_set.h>

#include <QString>
#include <QVariant>

namespace maravel {

CommandLine::CommandLine() = default;

void CommandLine::parse(int* argc, char*** argv)
{
    ntk::arg_set_help_switch("-h");
    ntk::arg_parse(argc, argv, true);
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
    settings.setNoSensors(noSensors.value());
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
