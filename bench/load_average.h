// The machine's load average as /proc/loadavg gives it ("1-min 5-min 15-min"): benchmarks
// print it at their start and end, so a figure shows how busy the machine was.
#pragma once

#include <fstream>
#include <string>

inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}
