/*
 * Formats the text of each option error and passes it with the error's name to
 * throwNamedException, which raises it; no state is kept between calls.
 */
#include "base/options/OptionErrors.h"

#include "base/Exception.h"

namespace bv {

void throwOptionInvalidValue(const std::string& key, const std::string& text)
{
    throwNamedException(kOptionInvalidValueException,
                        std::string("The value for option key `") + key + "' is invalid (" + text
                            + ")");
}

void throwOptionMissingValue(const std::string& key)
{
    throwNamedException(kOptionMissingValueException,
                        std::string("Providing a value for option key `") + key
                            + "' is mandatory.");
}

// Shares its error name with the single-key form, so only the message tells them apart. Keys "a"
// and "b" give the list "a, b, "; an empty vector throws as well, with nothing between the quotes.
void throwOptionsMissingValues(const std::vector<std::string>& keys)
{
    std::string list;
    for (const std::string& key : keys)
        list += key + ", ";
    throwNamedException(kOptionMissingValueException,
                        std::string("Providing a value for the following option keys `") + list
                            + "' is mandatory.");
}

void throwOptionNotRecognized(const std::string& key)
{
    throwNamedException(kOptionNotRecognizedException,
                        std::string("Option key `") + key + "' is not supported");
}

} // namespace bv
