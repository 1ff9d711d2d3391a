/*
 * Finds a skill's document in its folder and parses it into a record. ParseSkillFile reads the
 * file line by line, gathers the whole text as content and passes the lines between two "---"
 * markers to parseFrontmatterLine, which fills the known fields. Defaults cover what the document
 * leaves out. The JSON functions write and read the load time as RFC 3339 text.
 */
#include "internal/skillmgr/skill.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::skillmgr {

namespace fs = std::filesystem;

namespace {

// A line with its line end must fit in this many bytes.
constexpr size_t kMaxLine = 64 * 1024;

void parseFrontmatterLine(Skill& s, std::string_view raw) {
  std::string line(utf8::trim_space(raw));
  if (line.empty() || line[0] == '#') return;
  // The first colon splits the line, so a value may hold more of them: "description: use: x" gives
  // "use: x".
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string key = utf8::to_lower(std::string(utf8::trim_space(std::string_view(line).substr(0, colon))));
  std::string value(utf8::trim_space(std::string_view(line).substr(colon + 1)));
  if (key == "name") {
    s.Name = value;
  } else if (key == "description") {
    s.Description = value;
  } else if (key == "version") {
    // An empty value keeps the default that ParseSkillFile has set.
    if (!value.empty()) s.Version = value;
  } else if (key == "encrypted") {
    s.Encrypted = utf8::to_lower(value) == "true";
  }
}

}  // namespace

void json_encode(json::Writer& w, const LocalTime& t) { w.string(timefmt::rfc3339_nano(t.t)); }

void json_decode(const json::Value& v, LocalTime& t, json::Decoder& d) {
  if (auto p = timefmt::parse_rfc3339(v.as_string())) {
    t.t = *p;
  } else {
    d.type_error(v.is_string() ? json::detail::text_words(v.as_string()) : json::kind_words(v),
                 json::detail::kTimeWords);
  }
}

bool isHidden(const std::string& name) { return !name.empty() && (name[0] == '.' || name[0] == '_'); }

std::string findSkillDocument(const std::string& dir) {
  std::error_code ec;
  if (fs::is_regular_file(fs::path(dir) / kSkillDocument, ec)) return (fs::path(dir) / kSkillDocument).string();
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (utf8::equal_fold(n, kSkillDocument)) names.push_back(n);
  }
  if (names.empty()) return {};
  // Directory order is not fixed, so sorting makes the choice among several spellings repeatable;
  // upper-case letters come first.
  std::sort(names.begin(), names.end());
  return (fs::path(dir) / names.front()).string();
}

Result<Skill> ParseSkillFile(const std::string& id, const std::string& dir) {
  std::string path = findSkillDocument(dir);
  // Nothing was found, but the open error below still needs a path to name.
  if (path.empty()) path = (fs::path(dir) / kSkillDocument).string();
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so it is ruled out separately.
  if (!in || fs::is_directory(path, ec))
    return fail(errorf("打开技能文档失败: %w",
                       Error(sprintf("open %s: %s", path, in ? "is a directory" : "no such file or directory"))));
  Skill s;
  s.ID = id;
  s.Path = dir;
  s.Version = "1.0.0";
  std::string content;
  // Only a marker on the very first line opens the block; otherwise the state stays Before and
  // later markers are plain text.
  enum { Before, Open, Closed } state = Before;
  bool first = true;
  std::string line;
  while (true) {
    line.clear();
    bool got_end = false;
    char c;
    while (in.get(c)) {
      if (c == '\n') {
        got_end = true;
        break;
      }
      line.push_back(c);
      // The added one stands for the newline: 65535 bytes pass and the next byte fails, so memory
      // for a line stays bounded.
      if (line.size() + 1 > kMaxLine)
        return fail(errorf("读取技能文档失败: %w", Error("bufio.Scanner: token too long")));
    }
    // Input that ends right after a newline has no further line, so no empty one is added to the
    // content.
    if (!got_end && line.empty()) break;
    // One carriage return goes, so CRLF files are stored with plain newlines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    content += line;
    content += '\n';
    std::string t(utf8::trim_space(line));
    if (first) {
      if (t == "---") state = Open;
      first = false;
    } else if (state == Open) {
      if (t == "---") {
        state = Closed;
      } else {
        parseFrontmatterLine(s, line);
      }
    }
    if (!got_end) break;
  }
  if (in.bad()) return fail(errorf("读取技能文档失败: %w", Error("read error")));
  if (state == Open) return fail("技能文档前置元数据块未闭合");
  s.SetContent(std::move(content));
  // Also applies when the name key is present but empty.
  if (s.Name.empty()) s.Name = id;
  return s;
}

}  // namespace corvanta::skillmgr
