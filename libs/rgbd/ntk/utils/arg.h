#pragma once

// Command-line options: typed option objects that register themselves in one process-wide list,
// and the parser that fills them from the argument vector.
//
//     static ntk::arg<int> debugLevel("--debug", "Debug level (0 to 3)", 0);
//     static ntk::arg<float> resolution("--resolution", "Voxel size in metres", 0.002f);
//     static ntk::arg<const char*> mode("--mode", "Scanning mode", "body");
//     static ntk::arg<bool> sync("--sync", "Synchronous grabbing", false);
//     ...
//     ntk::arg_set_help_switch("-h");
//     ntk::arg_parse(&argc, &argv, true);
//
// Every message (usage text, warnings, errors) goes to the standard error stream, never to the
// log.

#include <iosfwd>
#include <string>
#include <type_traits>

namespace ntk {

// The abstract option. `name` is the switch exactly as typed, dashes included ("--debug"); an
// empty name makes a required positional argument. An option with empty help is left out of the
// usage text's tables.
class arg_base
{
public:
    virtual ~arg_base();

    arg_base(const arg_base&) = delete;
    arg_base& operator=(const arg_base&) = delete;

    // Writes the current value, as the usage text shows it.
    virtual void printValue(std::ostream& out) const = 0;

    // `tokens` points into a null-terminated token vector: at the token after the switch for a
    // named option, at the value token itself for a positional one (it may be the terminating
    // null). Returns the number of tokens consumed (0 or 1), or -1 on failure.
    virtual int parse(char** tokens) = 0;

    const char* typeName() const { return m_typeName; }
    // 1 once the parser saw the switch (even when its value failed to parse).
    bool given() const { return m_given != 0; }
    const std::string& name() const { return m_name; }
    const std::string& help() const { return m_help; }

protected:
    // Stores name and help (null becomes empty) and registers the option.
    arg_base(const char* name, const char* help);

    const char* m_typeName = "";

private:
    friend class arg_info_list;

    int m_given = 0;
    std::string m_name;
    std::string m_help;
};

namespace detail {
// Value parsing and printing of the four option types; messages go to standard error.
int parseArgValue(char** tokens, int& value);
int parseArgValue(char** tokens, float& value);
int parseArgValue(char** tokens, const char*& value);
int parseArgValue(char** tokens, bool& value);
void printArgValue(std::ostream& out, int value);
void printArgValue(std::ostream& out, float value);
void printArgValue(std::ostream& out, const char* value);
void printArgValue(std::ostream& out, bool value);
const char* argTypeName(int);
const char* argTypeName(float);
const char* argTypeName(const char*);
const char* argTypeName(bool);
} // namespace detail

// An option of type int ("integer"), float ("float"), const char* ("string") or bool ("bool").
// A string value points into the argument vector, which must outlive it. A bool option is set by
// its switch alone and cannot be switched off from the command line.
template <class T>
class arg : public arg_base
{
    static_assert(std::is_same<T, int>::value || std::is_same<T, float>::value
                      || std::is_same<T, const char*>::value || std::is_same<T, bool>::value,
                  "ntk::arg supports int, float, const char* and bool");

public:
    arg(const char* name, const char* help, T defaultValue) : arg_base(name, help), m_value(defaultValue)
    {
        m_typeName = detail::argTypeName(T());
    }

    T value() const { return m_value; }
    void setValue(T value) { m_value = value; }

    void printValue(std::ostream& out) const override { detail::printArgValue(out, m_value); }
    int parse(char** tokens) override { return detail::parseArgValue(tokens, m_value); }

private:
    T m_value;
};

// Makes `text` the help switch (initially "-?"), unless an option already has that name.
void arg_set_help_switch(const char* text);

// Parses the command line and rewrites it in place: the tokens of the options that were given
// are removed, and so are the positional arguments; argv[0] stays and argv[*argc] is null. The
// help switch prints the usage text and exits with status 1; so does a missing positional
// argument. Value errors only warn; with `warnUnparsedSwitches`, every remaining token that
// begins with '-' is reported after one usage text.
void arg_parse(int* argc, char*** argv, bool warnUnparsedSwitches);

} // namespace ntk
