// The font reader on an outside font file.
#include <cstdint>

#include "fuzz/fuzz_files.h"
#include "internal/fonts/sfnt.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto file = fuzzing::scratch() / "font.ttf";
  fuzzing::write(file, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)fonts::parseFont(file.string());
  return 0;
}
