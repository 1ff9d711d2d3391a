// The two documents of a Jianying draft folder: draft_content.json (Draft::Render in
// model.h) and draft_meta_info.json. Both start from a template compiled into the program,
// overwrite a fixed set of keys and are written with sorted keys, two-space indentation,
// numbers in shortest form and <, > and & escaped. Thread-safe: each call parses its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "internal/jianying/model.h"

namespace corvanta::jianying {

// The meta document of the draft folder `folder` (its parent is the draft library) named
// `name`, with the draft id and length (µs) and the current time as its creation time.
Expected<std::string> RenderMeta(const std::string& name, const std::string& folder, const std::string& draftID,
                                 int64_t duration);

// A new random version-4 UUID in upper-case hexadecimal (8-4-4-4-12).
std::string draftUUID();

namespace detail {
extern const char* const contentTemplate;
extern const char* const metaTemplate;
}  // namespace detail

}  // namespace corvanta::jianying
