/*
 * Passes booleans through the stream's integer operators, so that 7 or -1 also reads as true.
 */
#include "text_stream_bool.h"

#include <QTextStream>

QTextStream& operator>>(QTextStream& stream, bool& value)
{
    int number = 0;
    stream >> number;
    value = number != 0;
    return stream;
}

QTextStream& operator<<(QTextStream& stream, bool value)
{
    return stream << (value ? 1 : 0);
}
