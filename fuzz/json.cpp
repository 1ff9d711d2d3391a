// The JSON layer on outside text: parsing, the validity and compaction helpers agreeing with
// the parser, a parsed value equal to its copy and to its own written form read back, and
// decoding into records of every field kind.
#include "base/json.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace corvanta;

namespace {

struct Inner {
  std::string Name;
  std::vector<int> Counts;
  bool operator==(const Inner&) const = default;
};
inline auto json_fields(const Inner*) {
  return json::fields(json::field(&Inner::Name, "name"), json::field(&Inner::Counts, "counts").omitempty());
}

struct Record {
  std::string Text;
  int64_t Int = 0;
  uint8_t Small = 0;
  double Float = 0;
  bool Flag = false;
  std::optional<Inner> Child;
  std::vector<Inner> Children;
  std::map<std::string, json::Value> Extra;
  std::map<int, std::string> Numbered;
  json::Raw Raw;
  int64_t Quoted = 0;
};
inline auto json_fields(const Record*) {
  return json::fields(json::field(&Record::Text, "text"), json::field(&Record::Int, "int"),
                      json::field(&Record::Small, "small"), json::field(&Record::Float, "float").omitempty(),
                      json::field(&Record::Flag, "flag"), json::field(&Record::Child, "child"),
                      json::field(&Record::Children, "children"), json::field(&Record::Extra, "extra"),
                      json::field(&Record::Numbered, "numbered"), json::field(&Record::Raw, "raw"),
                      json::field(&Record::Quoted, "quoted").as_string());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  check(json::valid(text) == bool(v));
  auto compacted = json::compact(text);
  check(bool(compacted) == bool(v));
  if (!v) return 0;

  json::Value copy = *v;
  check(copy == *v);
  // What the layer writes reads back as the same value.
  std::string written = v->dump();
  auto back = json::parse(written);
  check(bool(back));
  check(*back == *v);
  check(back->dump() == written);
  auto again = json::parse(*compacted);
  check(again && *again == *v);
  auto indented = json::indent(text, "", "  ");
  check(indented && json::parse(*indented) && *json::parse(*indented) == *v);

  Record r;
  if (json::from_value(*v, r)) {
    auto out = json::marshal(r);
    if (out) check(json::valid(*out));
  }
  return 0;
}
