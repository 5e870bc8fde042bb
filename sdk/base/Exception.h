#pragma once

// The library's internal exception and the helper that raises named failures.

#include <exception>
#include <string>

namespace bv {

// Internal failure of the library. Its message is either a failure name and a detail joined as
// "<name>: <detail>", or the bare word "Exception" when a log line already said what went wrong.
class exception : public std::exception
{
public:
    explicit exception(std::string message) : m_message(std::move(message)) {}
    ~exception() override;
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Throws bv::exception with the message "<name>: <message>".
[[noreturn]] void throwNamedException(const std::string& name, const std::string& message);

// Throws bv::exception with the bare message "Exception".
[[noreturn]] void throwBareException();

} // namespace bv
