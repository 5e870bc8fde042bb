/*
 * Takes the program's options from the argument vector to the settings. parse() first remembers
 * the vector as given, then lets the toolkit's parser take its options out; unparsedSwitches() and
 * strayWords() look at what is left, and check() judges the parsed values before copyInto() hands
 * them over. The problems come back as sentences, an empty string meaning that there is none. The
 * helpers in between test scan folders and writable folders and reword the toolkit's usage table.
 */
#include "command_line.h"

#include "application_settings.h"

#include <marv/scan/scanner/scanner_parameters.h>
#include <marv/sensors/grabber_factory.h>
#include <ntk/utils/arg_info_list.h>
#include <ntk/utils/parameter_set.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace maravel {

CommandLine::CommandLine() = default;

bool CommandLine::parse(int* argc, char*** argv)
{
    // Copied before arg_parse() rewrites the vector: strayWords() needs to know which word stood
    // before a leftover one.
    m_given.assign(*argv, *argv + *argc);
    // Help is looked for in the whole vector before anything is parsed, so it wins wherever it
    // stands, even after a faulty option or in the place of another option's value.
    for (int i = 1; i < *argc; ++i)
        if ((*argv)[i] && (std::strcmp((*argv)[i], "-h") == 0 || std::strcmp((*argv)[i], "--help") == 0))
            return false;
    ntk::arg_set_help_switch("-h");
    ntk::arg_parse(argc, argv, true);
    return true;
}

namespace {

// A stored scan's folder holds at least one of the entries a save writes; an empty folder, or one
// of other files, is none (opening it would show an empty scan).
bool holdsStoredScan(const QString& path)
{
    static const char* const kScanEntries[] = {"properties.ini", "version", "index.txt", "info.txt", "images",
                                               "meshes"};
    const QDir folder(path);
    if (!QFileInfo(path).isDir())
        return false;
    // One entry is enough, so a scan that was saved without meshes or images still counts.
    for (const char* entry : kScanEntries)
        if (folder.exists(QLatin1String(entry)))
            return true;
    return false;
}

// Why files cannot be written into the folder `path` (made when missing), or "": the folder, or
// the nearest of its parents that exists, must be a folder this process may write into.
QString unwritableFolder(const QString& path)
{
    // Made absolute first, so that climbing from a relative path such as "out/shots" goes through
    // the working directory up to the root.
    QFileInfo at(QFileInfo(path).absoluteFilePath());
    // With only /home/a existing, /home/a/new/shots climbs to /home/a/new and then to /home/a,
    // which is tested below. A link that leads nowhere does not exist either, but it stops the
    // climb and is reported itself. At the root both paths are equal, which ends the loop.
    while (!at.exists() && !at.isSymLink() && at.absoluteFilePath() != at.absolutePath())
        at = QFileInfo(at.absolutePath());
    if (!at.exists())
        return QStringLiteral("%1 does not lead to a folder.").arg(at.absoluteFilePath());
    if (!at.isDir())
        return QStringLiteral("%1 is a file, not a folder.").arg(at.absoluteFilePath());
    if (!at.isWritable())
        return QStringLiteral("the folder %1 is not writable.").arg(at.absoluteFilePath());
    return QString();
}

// What the usage text shows for a string option that has no value of its own until given: the
// program's own default where it has one, else that there is none.
std::string shownDefault(const std::string& line)
{
    // The space after the name keeps a longer option that begins with the same letters from
    // matching.
    return line.find("--export-dir ") != std::string::npos ? "[~/Documents/Maravel]" : "[none]";
}

// The option table's usage text as the program shows it: without the heading of positional
// arguments (the program takes none) and with the defaults of string options said in words.
std::string programUsage(const std::string& table)
{
    // Both patterns must match the text that printUsage() writes, character for character; where
    // they do not, the table passes through unchanged.
    static const std::string kNoPositional = "REQUIRED:\n\n";
    static const std::string kUnset = "['(null)']";
    std::string text = table;
    const size_t required = text.find(kNoPositional);
    if (required != std::string::npos)
        text.erase(required, kNoPositional.size());
    for (size_t at = text.find(kUnset); at != std::string::npos; at = text.find(kUnset, at)) {
        // The option's name stands before the marker on the same line, so that piece is cut out
        // for shownDefault(). On the first line there is no line break before it and the piece
        // starts at 0.
        const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        const std::string shown = shownDefault(text.substr(lineStart, at - lineStart));
        text.replace(at, kUnset.size(), shown);
        // The search goes on behind the inserted text, so each marker is handled once although the
        // text changes its length.
        at += shown.size();
    }
    return text;
}

} // namespace

std::string CommandLine::usage(const char* program)
{
    // The options come from the toolkit's global list, which constructing a CommandLine fills: one
    // must have been constructed before this static method is called.
    std::ostringstream table;
    ntk::arg_set_help_switch("-h");
    ntk::arg_info_list::instance().printUsage(table, program);
    std::ostringstream text;
    text << programUsage(table.str());
    text << "\nScanning modes (--mode): " << marv::scannerIdNames().join(QStringLiteral(", ")).toStdString()
         << ".\n--version prints the versions of Maravel and Kelvora.\n"
         << "A bad value stops the start with exit status 2.\n";
    return text.str();
}

// Stops at the first problem, so a command line with several bad values reports them one at a
// time, in the order of the tests below.
QString CommandLine::check() const
{
    const QString names = marv::scannerIdNames().join(QStringLiteral(", "));
    if (mode.value() && marv::scannerIdFromName(QString::fromLocal8Bit(mode.value())) < 0)
        return QStringLiteral("--mode must be one of %1, not '%2'.").arg(names, QString::fromLocal8Bit(mode.value()));
    // Written as "not inside" so that NaN is refused too.
    if (!(resolution.value() > 0.0f && resolution.value() <= kMaxResolution))
        return QStringLiteral("--resolution must be a voxel size in metres above 0 and at most %1 (%2 by default), "
                              "not %3.")
            .arg(double(kMaxResolution))
            .arg(double(kDefaultResolution))
            .arg(double(resolution.value()));
    // Written in the negated form for the same reason: every comparison with NaN is false, so it
    // ends up among the refused values. The limits 0.25 and 4 themselves are accepted.
    if (!(guiScaling.value() >= kMinGuiScaling && guiScaling.value() <= kMaxGuiScaling))
        return QStringLiteral("--gui-scaling must be between %1 and %2 (1 by default), not %3.")
            .arg(double(kMinGuiScaling))
            .arg(double(kMaxGuiScaling))
            .arg(double(guiScaling.value()));
    if (debug.value() < 0 || debug.value() > 3)
        return QStringLiteral("--debug must be 0, 1, 2 or 3, not %1.").arg(debug.value());
    if (verbosity.value() < 0 || verbosity.value() > 3)
        return QStringLiteral("--verbosity must be 0 (errors), 1, 2 or 3 (verbose), not %1.").arg(verbosity.value());
    if (subsampling.value() < 1)
        return QStringLiteral("--subsampling must be 1 or more (one frame in that many is kept), not %1.")
            .arg(subsampling.value());
    // Refused together because Controller::applyScanningOptions() looks at "icp" first and would
    // drop "kinfu" without a word.
    if (icp.value() && kinfu.value())
        return QStringLiteral("--icp and --kinfu choose different back ends: give one of them.");
    if (importPath.given())
        return QStringLiteral("--import is not implemented in this build: recordings cannot be imported into a "
                              "scan (play one with --bvr).");
    if (load.value() && !holdsStoredScan(QString::fromLocal8Bit(load.value())))
        return QStringLiteral("--load: there is no stored scan at %1 (a scan folder holds properties.ini, images "
                              "or meshes).")
            .arg(QString::fromLocal8Bit(load.value()));
    if (bvr.value()) {
        // A folder is tested for first: it would fail isFile() as well and then be reported as a
        // file that does not exist. For a folder the message points to what can play it.
        const QFileInfo file(QString::fromLocal8Bit(bvr.value()));
        if (file.isDir())
            return QStringLiteral("--bvr: '%1' is a folder, not a recording file%2")
                .arg(file.filePath(), marv::isTumFolder(file.filePath())
                                          ? QStringLiteral(": ") + marv::tumFolderHint(file.filePath())
                                          : QStringLiteral(" (--directory plays folders of recorded frames)."));
        if (!file.isFile())
            return QStringLiteral("--bvr: Recording file '%1' does not exist.").arg(file.filePath());
    }
    if (walkWorkflow.value()) {
        // Only looks at the path and creates nothing, so a walk folder that does not exist yet is
        // accepted as long as its nearest existing parent is writable.
        const QString why = unwritableFolder(QString::fromLocal8Bit(walkWorkflow.value()));
        if (!why.isEmpty())
            return QStringLiteral("--walk-workflow: cannot write into %1: %2")
                .arg(QString::fromLocal8Bit(walkWorkflow.value()), why);
    }
    if (directory.value() && !QFileInfo(QString::fromLocal8Bit(directory.value())).isDir())
        return QStringLiteral("--directory: there is no folder at %1.").arg(QString::fromLocal8Bit(directory.value()));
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
    // Starts behind the program's name and ends at a null entry, should one come before argc. Only
    // the first character is looked at, so a leftover "-5" counts as a switch too.
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i][0] == '-')
            switches << QString::fromLocal8Bit(argv[i]);
    }
    return switches;
}

QString CommandLine::strayWords(int argc, char** argv) const
{
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (argv[i][0] == '-')
            continue;
        const QString word = QString::fromLocal8Bit(argv[i]);
        // The word as given: what came before it says whether it was meant as a switch's value.
        const auto given = std::find(m_given.begin(), m_given.end(), argv[i]);
        if (given != m_given.end() && given != m_given.begin() && *(given - 1)) {
            const std::string before = *(given - 1);
            for (const ntk::arg_base* option : ntk::arg_info_list::instance().options())
                if (option->name() == before && std::strcmp(option->typeName(), "bool") == 0)
                    return QStringLiteral("%1 takes no value, not '%2' (give %1 alone to switch it on).")
                        .arg(QString::fromStdString(before), word);
        }
        // The first leftover word ends the search; further ones are not mentioned.
        return QStringLiteral("'%1' is not an option: the program takes no arguments of its own, only the options "
                              "--help lists.")
            .arg(word);
    }
    return QString();
}

void CommandLine::copyInto(marv::ApplicationSettings& settings) const
{
    // A loaded scan is reviewed and processed: no sensor is looked for.
    settings.setNoSensors(noSensors.value() || load.value());
    settings.setRoadshow(roadshow.value());

    ntk::ParameterSet& parameters = *settings.parameterSet();
    // A null option leaves its key unset, so that the default a reader passes to getParameter()
    // applies. The Controller, for one, takes its own export folder when "export_dir" is missing.
    // Options with a text default, such as "body" for the mode, are copied even when not given.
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
    // Left out unless given, so that a reader can tell a chosen level from the option's default 2
    // and fall back to the stored one.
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
    // The keys from here on are matched by name in the Controller, which reads "mode",
    // "subsampling", "icp" and "kinfu" when it is constructed. The copying therefore has to come
    // before that, and a renamed key would quietly give the reader's default.
    parameters.setParameter("resolution", double(resolution.value()));
    copyText("mode", mode);
    parameters.setParameter("subsampling", subsampling.value());
    parameters.setParameter("icp", icp.value());
    parameters.setParameter("kinfu", kinfu.value());
}

} // namespace maravel
