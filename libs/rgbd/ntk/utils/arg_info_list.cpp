/*
 * Keeps the registered options in one vector and prints the usage text from it. add() and
 * setHelpSwitch() check against each other's data, so that a named option and the help switch do
 * not share a name. printUsage() walks the vector several times: for the synopsis, for the column
 * widths, and for the two tables. An option with an empty name is positional and goes under
 * REQUIRED; a named one goes under Optional.
 */
#include "arg_info_list.h"

#include "arg.h"

#include <algorithm>
#include <iomanip>
#include <iostream>

namespace ntk {

namespace {

// Smallest widths of the usage table's name and type columns.
constexpr size_t kMinNameWidth = 8;
constexpr size_t kMinTypeWidth = 4;

// One table row: the name right-aligned, the type left-aligned, then the help and a blank.
void printRow(std::ostream& out, size_t nameWidth, size_t typeWidth, const std::string& name,
              const std::string& type, const std::string& help, bool trailingBlank = true)
{
    // setw() holds for the next output only, but left and right stay set on the stream, so right
    // is restored before the help text.
    out << std::setw(int(nameWidth)) << std::right << name << ' ' << std::setw(int(typeWidth))
        << std::left << type << std::right << ' ' << help;
    if (trailingBlank)
        out << ' ';
}

} // namespace

arg_info_list& arg_info_list::instance()
{
    // Built on the first call, so an option constructed during another file's static
    // initialisation finds a ready list.
    static arg_info_list list;
    return list;
}

void arg_info_list::add(arg_base* option)
{
    if (!option->name().empty() && option->name() == m_helpSwitch) {
        std::cerr << "arg_info_list: WARNING: '-" << m_helpSwitch << "' option reserved and will be ignored\n";
        return;
    }
    m_options.push_back(option);
}

void arg_info_list::remove(arg_base* option)
{
    // Keeps the order of the remaining options. An option that add() ignored is not in the list,
    // and removing it changes nothing.
    m_options.erase(std::remove(m_options.begin(), m_options.end(), option), m_options.end());
}

bool arg_info_list::setHelpSwitch(const std::string& text)
{
    for (const arg_base* option : m_options) {
        if (option->name() == text) {
            std::cerr << "arg_info_list: WARNING: requested help operator already assigned\n";
            return false;
        }
    }
    // Reached only when no option has the name; after a refusal the earlier switch stays in force.
    m_helpSwitch = text;
    return true;
}

void arg_info_list::clearGiven(arg_base* option)
{
    option->m_given = 0;
}

void arg_info_list::markGiven(arg_base* option)
{
    option->m_given = 1;
}

void arg_info_list::printUsage(std::ostream& out, const std::string& program) const
{
    out << "Usage: " << program << " ";
    // The synopsis names each option, even one without help text, which the tables below leave
    // out.
    for (const arg_base* option : m_options) {
        if (option->name().empty())
            out << "[ " << option->typeName() << "] ";
        else
            out << "[" << option->name() << " " << option->typeName() << "] ";
    }
    out << "\n\n";

    // Widths are measured over the rows that get printed: options with help, and the help switch.
    // A longest name of 12 characters widens the name column from 8 to 12.
    size_t nameWidth = std::max(kMinNameWidth, m_helpSwitch.size());
    size_t typeWidth = kMinTypeWidth;
    for (const arg_base* option : m_options) {
        if (option->help().empty())
            continue;
        nameWidth = std::max(nameWidth, option->name().size());
        typeWidth = std::max(typeWidth, std::string(option->typeName()).size());
    }

    out << "REQUIRED:\n";
    for (const arg_base* option : m_options) {
        if (!option->name().empty() || option->help().empty())
            continue;
        printRow(out, nameWidth, typeWidth, "", option->typeName(), option->help());
        out << " [";
        option->printValue(out);
        out << "]\n";
    }
    out << "\n";

    out << "Optional:\n";
    // The headings go through printRow() with the same widths, so they line up with the rows
    // below.
    printRow(out, nameWidth, typeWidth, "Switch", "Type", "Help [default value]");
    out << "\n\n";
    for (const arg_base* option : m_options) {
        if (option->name().empty() || option->help().empty())
            continue;
        printRow(out, nameWidth, typeWidth, option->name(), option->typeName(), option->help());
        out << " [";
        option->printValue(out);
        out << "]\n";
    }
    // This help text ends its own line, so the trailing blank is turned off; it would otherwise
    // start the next line.
    printRow(out, nameWidth, typeWidth, m_helpSwitch, "bool", "Print this message\n", false);
}

} // namespace ntk
