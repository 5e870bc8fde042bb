/*
 * Fills registered option objects from the command line and compacts the argument vector to what
 * is left. arg_parse() works on a copy of the tokens in two passes: named switches are matched and
 * cut out first, then the options without a name take their values from the front of the
 * remainder. Each option converts its own text through the parseArgValue() overload of its type,
 * whose result tells the parser how many tokens to drop, or with -1 that the value was refused.
 */
#include "arg.h"

#include "arg_info_list.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

#include <locale.h>

namespace ntk {

arg_base::arg_base(const char* name, const char* help) : m_name(name ? name : ""), m_help(help ? help : "")
{
    arg_info_list::instance().add(this);
}

arg_base::~arg_base()
{
    arg_info_list::instance().remove(this);
}

namespace detail {

namespace {

// Decimal text to double in the C locale, whatever locale the program set (a German locale
// would otherwise read "0.002" as 0 followed by garbage). `end` receives the first unread char.
double toDouble(const char* text, char** end)
{
    // Created once, on first use, and kept for the life of the process; if that fails, plain
    // strtod and the current locale serve instead.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    return cLocale ? strtod_l(text, end, cLocale) : std::strtod(text, end);
}

} // namespace

// Goes through double, so "1e3" is read as 1000 and "2.0" as 2, while "2.5" and "12abc" are
// refused. The value changes only on success.
int parseArgValue(char** tokens, int& value)
{
    const char* token = tokens ? tokens[0] : nullptr;
    if (!token) {
        std::cerr << "arg_parse: Expected integer, none is provided.\n";
        return -1;
    }
    char* end = nullptr;
    const double number = toDouble(token, &end);
    if (end == token || *end != '\0') {
        std::cerr << "arg_parse: WARNING: Attempt to parse \"" << token << "\" as int\n";
        return -1;
    }
    if (!std::isfinite(number) || number != std::floor(number)
        || number < double(std::numeric_limits<int>::min()) || number > double(std::numeric_limits<int>::max())) {
        std::cerr << "arg_parse: Expected integer: saw " << token << "\n";
        return -1;
    }
    value = int(number);
    return 1;
}

int parseArgValue(char** tokens, float& value)
{
    const char* token = tokens ? tokens[0] : nullptr;
    if (!token) {
        std::cerr << "arg_parse: Expected floating number, none is provided.\n";
        return -1;
    }
    char* end = nullptr;
    const double number = toDouble(token, &end);
    // No number at all, or one that a float cannot hold: the value stays as it was.
    if (end == token || !std::isfinite(number) || std::fabs(number) > double(std::numeric_limits<float>::max())) {
        std::cerr << "arg_parse: WARNING: Attempt to parse " << token << " as float\n";
        return -1;
    }
    // The leading number is kept even when garbage follows it.
    value = float(number);
    // For "0.5x" the option now holds 0.5, yet the parser is told of a failure and leaves the
    // switch and its text in the argument list.
    if (*end != '\0') {
        std::cerr << "arg_parse: WARNING: Attempt to parse " << token << " as float\n";
        return -1;
    }
    return 1;
}

int parseArgValue(char** tokens, const char*& value)
{
    const char* token = tokens ? tokens[0] : nullptr;
    if (!token) {
        std::cerr << "arg_parse: Expected string, none is provided.\n";
        return -1;
    }
    value = token;
    return 1;
}

// Looks at no token and reports 0 consumed, so in "--sync 0" the 0 stays behind as an ordinary
// argument.
int parseArgValue(char**, bool& value)
{
    value = true;
    return 0;
}

void printArgValue(std::ostream& out, int value)
{
    out << value;
}

void printArgValue(std::ostream& out, float value)
{
    // Formatted apart from the target stream, so that neither its locale nor its precision
    // settings change the text.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    out << text.str();
}

void printArgValue(std::ostream& out, const char* value)
{
    out << "'" << (value ? value : "(null)") << "'";
}

void printArgValue(std::ostream& out, bool value)
{
    out << (value ? "set" : "not set");
}

const char* argTypeName(int) { return "integer"; }
const char* argTypeName(float) { return "float"; }
const char* argTypeName(const char*) { return "string"; }
const char* argTypeName(bool) { return "bool"; }

} // namespace detail

void arg_set_help_switch(const char* text)
{
    if (text)
        arg_info_list::instance().setHelpSwitch(text);
}

namespace {

std::string programName(const char* argv0)
{
    std::string name = argv0 ? argv0 : "";
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

[[noreturn]] void exitWithUsage(const arg_info_list& list, const std::string& program, const std::string& error)
{
    list.printUsage(std::cerr, program);
    std::cerr << error;
    std::cerr.flush();
    std::exit(1);
}

} // namespace

void arg_parse(int* argc, char*** argv, bool warnUnparsedSwitches)
{
    if (!argc || !argv || !*argv || *argc <= 0)
        return;
    arg_info_list& list = arg_info_list::instance();
    const std::vector<arg_base*>& options = list.options();

    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i]->name().empty())
            continue;
        // Compares each pair once: a name used three times gives three warnings. Repeats are
        // allowed, since a later option can take a value that an earlier one refused.
        for (size_t j = i + 1; j < options.size(); ++j)
            if (options[j]->name() == options[i]->name())
                std::cerr << "arg_info_list: WARNING: repeated switch [" << options[i]->name() << "]\n";
    }
    for (arg_base* option : options)
        arg_info_list::clearGiven(option);

    char** args = *argv;
    const std::string program = programName(args[0]);

    // The tokens after argv[0], up to argc or the first null, and a terminating null.
    std::vector<char*> tokens;
    for (int i = 1; i < *argc && args[i]; ++i)
        tokens.push_back(args[i]);
    tokens.push_back(nullptr);
    auto tokenCount = [&] { return tokens.size() - 1; };

    // Switches.
    size_t at = 0;
    while (at < tokenCount()) {
        const char* token = tokens[at];
        // Only tokens in switch position get here. A help switch that directly follows a string
        // option has already been consumed as its value.
        if (list.helpSwitch() == token)
            exitWithUsage(list, program, "");
        bool taken = false;
        for (arg_base* option : options) {
            if (option->name().empty() || option->name() != token)
                continue;
            // The index is valid even for the last switch, where it reaches the terminating null
            // and the option sees that its value is missing.
            const int consumed = option->parse(&tokens[at + 1]);
            arg_info_list::markGiven(option);
            if (consumed < 0)
                continue; // the next option of the same name may take it
            // Switch plus value: consumed 1 removes two tokens, consumed 0 only the switch. The
            // bound keeps the terminating null in the vector.
            const size_t removed = std::min<size_t>(1 + size_t(consumed), tokenCount() - at);
            tokens.erase(tokens.begin() + long(at), tokens.begin() + long(at + removed));
            taken = true;
            break;
        }
        // After a removal the next token has moved to this index, so it advances only past tokens
        // nobody took. A refused value is therefore tested as a switch in its turn.
        if (!taken)
            ++at;
    }

    // Positional arguments, in registration order.
    size_t next = 0;
    int number = 0;
    // Unmatched switches are still among the tokens here, so one that stands in front is handed to
    // the first positional option.
    for (arg_base* option : options) {
        if (!option->name().empty())
            continue;
        ++number;
        if (next >= tokenCount())
            exitWithUsage(list, program, "\nargParse::ERROR: Required arg " + std::to_string(number) + " not supplied\n\n");
        const int consumed = option->parse(&tokens[next]);
        arg_info_list::markGiven(option);
        if (consumed < 0)
            exitWithUsage(list, program, "\nargParse::ERROR: Required arg " + std::to_string(number) + " is not valid\n\n");
        next += size_t(consumed);
    }

    // What is left follows argv[0].
    int kept = 1;
    for (size_t i = next; i < tokenCount(); ++i)
        args[kept++] = tokens[i];
    // Tokens were only removed, so kept is at most the old count and this slot exists. From "prog
    // --debug 2 x", with an int option --debug and no positional one, "prog x" remains and the
    // count becomes 2.
    args[kept] = nullptr;
    *argc = kept;

    if (!warnUnparsedSwitches)
        return;
    bool usagePrinted = false;
    for (int i = 0; i < kept; ++i) {
        // Tests the first character alone, so a left-over negative number such as -5 is reported
        // as well.
        if (!args[i] || args[i][0] != '-')
            continue;
        if (!usagePrinted) {
            list.printUsage(std::cerr, program);
            usagePrinted = true;
        }
        std::cerr << "arg_info_list: WARNING: Unparsed switch [" << args[i] << "]\n";
    }
}

} // namespace ntk
