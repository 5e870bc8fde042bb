#pragma once

// Booleans in text streams as the integers 1 and 0 (the XML attributes of serialised objects).
// Declared in the global namespace, beside QTextStream's own operators, so that every caller
// finds them.

class QTextStream;

// Reads an integer; the bool is true when it is not 0 (a text that is no integer reads as false,
// with the stream's status telling so).
QTextStream& operator>>(QTextStream& stream, bool& value);

// Writes 1 or 0.
QTextStream& operator<<(QTextStream& stream, bool value);
