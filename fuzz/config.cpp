// The configuration file's decoder as loading runs it: decoded over the defaults, then
// normalised; what it gives is written, and that text read and normalised again is the same
// record (read into an empty record: over the defaults, kinds left out come back).
#include "internal/config/config.h"

#include <cstdint>
#include <cstdlib>

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config c = config::Default();
  if (!json::unmarshal(text, c)) return 0;
  config::detail::normalize(c, "/fuzz/config.json");
  (void)c.ClipConcurrency();
  (void)c.AssetDir("video");
  auto written = json::marshal_indent(c);
  if (!written) std::abort();
  config::Config back;
  if (!json::unmarshal(*written, back)) std::abort();
  config::detail::normalize(back, "/fuzz/config.json");
  auto again = json::marshal_indent(back);
  if (!again || *again != *written) std::abort();
  return 0;
}
