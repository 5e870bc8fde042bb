/*
 * Derives a sample's session time by subtracting its clock offset, if known.
 */
#include "frames/session/ImuEventValues.h"

void ImuEventValues::setTimestamp(double timestamp, double clockOffset)
{
    deviceTimestamp = timestamp;
    offset = clockOffset;
    correctedTimestamp = std::isnan(clockOffset) ? timestamp : timestamp - clockOffset;
}
