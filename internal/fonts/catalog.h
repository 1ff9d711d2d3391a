// The font catalogue: the TrueType and OpenType files of one fonts folder with their
// family names and placement metrics, read again only when the folder changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::fonts {

struct Font {
  std::string Name;    // file name without its extension
  std::string Family;  // from the name table, else the file name
  std::string Path;
  double EmRatio = 0;
  double TextTopInset = 0;
};

inline auto json_fields(const Font*) {
  return json::fields(json::field(&Font::Name, "name"), json::field(&Font::Family, "family"),
                      json::field(&Font::Path, "path"), json::field(&Font::EmRatio, "emRatio"),
                      json::field(&Font::TextTopInset, "textTopInset"));
}

// The fonts folder: CORVANTA_FONTS_DIR, else assets/fonts beside the program, else in the
// working folder; empty when there is none.
std::string Dir();
// The rule of Dir over given values (an empty folder argument is skipped).
std::string dirFrom(std::string_view envValue, const std::string& programDir, const std::string& workDir);

// The catalogue sorted by name (case-insensitively); empty when there is no folder.
Result<std::vector<Font>> List();
// The same, with "no folder at all" kept apart from "a folder without fonts".
Result<std::optional<std::vector<Font>>> ListOrNil();

std::optional<Font> Lookup(std::string_view name);
// A lookup with the default font as fallback.
std::optional<Font> Resolve(std::string_view name);
std::optional<Font> Default();
// Whether the name is the bold alias "source-bold".
bool BoldAlias(std::string_view name);

// The folder's change stamp: names and modification times, not sizes.
std::string stampOf(const std::string& dir);
// How many font files have been parsed in this process.
uint64_t parsedFileCount();

}  // namespace corvanta::fonts
