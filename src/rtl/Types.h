// The run time's basic value types, shared by every layer.
#pragma once

#include <cstdint>
#include <vector>

namespace ax {

// A byte array; empty and unassigned are the same.
using TBytes = std::vector<uint8_t>;

// Days since 1899-12-30 00:00 with the time of day as the fraction; before
// that day the value is negative and the time of day is the magnitude of
// the fraction (-1.25 is 1899-12-29 06:00).
using TDateTime = double;

}  // namespace ax
