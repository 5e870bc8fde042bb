#pragma once

// The process-wide list of command-line options, in registration order.

#include <iosfwd>
#include <string>
#include <vector>

namespace ntk {

class arg_base;

// Created by the first option's registration and destroyed at process exit. It holds plain
// pointers and never owns the options; an option leaves the list when it is destroyed.
class arg_info_list
{
public:
    static arg_info_list& instance();

    // Appends `option`, or warns and ignores it when its name is the help switch.
    void add(arg_base* option);
    void remove(arg_base* option);

    const std::vector<arg_base*>& options() const { return m_options; }
    const std::string& helpSwitch() const { return m_helpSwitch; }
    // Returns false (after a warning) when an option already has that name.
    bool setHelpSwitch(const std::string& text);

    // The usage text for the program named `program`.
    void printUsage(std::ostream& out, const std::string& program) const;

    static void clearGiven(arg_base* option);
    static void markGiven(arg_base* option);

private:
    arg_info_list() = default;

    std::vector<arg_base*> m_options;
    std::string m_helpSwitch = "-?";
};

} // namespace ntk
