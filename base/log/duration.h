// Durations as log text: "1h2m3.5s", "2m0s", "1.25s", "312.5ms", "1.5µs", "40ns", "0s".
#pragma once

#include <chrono>
#include <string>

namespace base::log {

// Hours, minutes and seconds with the fraction of a second as needed, leading zero units left
// out; under a second, one unit of ms, µs or ns with a fraction as needed; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base::log
