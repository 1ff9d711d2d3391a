/*
 * Finds skill folders in the given file systems, loads them and attaches callbacks that read
 * resources and run scripts later. Source::Skills runs search over each file system and passes
 * each hit to parse, which reads the document, has its front matter checked and scans the folder
 * for resource and script files. Those paths are kept relative to the skill folder, and
 * validateForUse checks them again at each read or run, since files can change in between. A skill
 * that cannot be loaded is logged and left out, while wrong construction options abort the
 * process.
 */
#include "agent/skills/fsskills/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "agent/internal/telemetry/telemetry.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::skills::fsskills {

namespace stdfs = std::filesystem;

namespace {

// Property keys under which parse stores the skill's FSPtr: the first on the skill, where
// FSFromSkill looks it up, the second on its scripts.
const char* const kRootFS = "fsskills.rootFS";
const char* const kScriptFS = "fsskills.scriptFS";
const char* const kDoc = "SKILL.md";
const char* const kArraySchema = R"({"type":"array","items":{"type":"string"}})";
// Larger skill documents are not read: the front matter sits in the first lines anyway.
constexpr uintmax_t kMaxDocumentBytes = 4 * 1024 * 1024;

[[noreturn]] void programError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// Filled without following links, so a link to a folder has link set and dir unset.
struct DirEntry {
  std::string name;
  bool dir = false;
  bool link = false;
};

// Entries sorted by name; none when the folder does not exist (`missing`) or on failure.
Result<std::vector<DirEntry>> list(const FS& fs, const std::string& rel, bool* missing = nullptr) {
  std::error_code ec;
  std::vector<DirEntry> out;
  // Opening and stepping on can both fail; either ends the loop with ec set, and the entries
  // gathered so far are then discarded.
  for (stdfs::directory_iterator it(fs.abs(rel), ec), end; !ec && it != end; it.increment(ec)) {
    DirEntry e;
    e.name = it->path().filename().string();
    std::error_code e2;
    // A failure here leaves both flags false. Callers go through isUnsafeDirEntry, whose own lstat
    // reports failures other than a missing file.
    auto st = it->symlink_status(e2);
    e.link = stdfs::is_symlink(st);
    e.dir = stdfs::is_directory(st);
    out.push_back(std::move(e));
  }
  if (ec) {
    if (missing) *missing = ec == std::errc::no_such_file_or_directory;
    return fail(Error(sprintf("open %s: %s", rel, ec.message())));
  }
  // Directory iteration has no specified order; sorting gives skills, resources and scripts a
  // repeatable one.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// lstat: link (true), fine (false), missing (false), or failure (true).
bool isUnsafePath(const FS& fs, const std::string& rel) {
  struct stat st {};
  // ENOENT is let through so that validateForUse can report "not found" from its later stat.
  if (::lstat(fs.abs(rel).c_str(), &st) != 0) return errno != ENOENT;
  return S_ISLNK(st.st_mode);
}

bool isUnsafeDirEntry(const FS& fs, const std::string& rel, const DirEntry& e) {
  return e.link || isUnsafePath(fs, rel);
}

// lstat sees a link only in the last part of a path, so each prefix gets its own check: "a/b/c" is
// tried as "a", "a/b" and "a/b/c". The root folder itself is not inspected.
bool hasLinkOrInspectionFailureInPath(const FS& fs, const std::string& rel) {
  std::string clean = filepath::clean(rel);
  std::stringstream ss(clean);
  std::string el, prefix;
  while (std::getline(ss, el, '/')) {
    if (el.empty() || el == ".") continue;
    prefix = prefix.empty() ? el : prefix + "/" + el;
    if (isUnsafePath(fs, prefix)) return true;
  }
  return false;
}

// Where one skill lies within its searched file system. The slash that ends prefix keeps the
// folder "x/a" from taking in "x/ab".
struct Scope {
  FSPtr root;
  std::string dir;     // cleaned
  std::string prefix;  // dir + "/", or empty for "."
};

// rel is relative to the skill folder, the returned path to the searched root. The textual check
// comes before any disk access: for the folder "x/a", "../b/f.md" cleans to "x/b/f.md", lacks the
// prefix "x/a/" and is refused.
Result<std::string> validateForUse(const Scope& sc, const std::string& rel, const char* kind) {
  std::string full = sc.dir == "." ? filepath::clean(rel) : filepath::clean(sc.dir + "/" + rel);
  bool inside = sc.dir == "." ? (full != ".." && !full.starts_with("../") && !full.starts_with("/"))
                              : (full == sc.dir || full.starts_with(sc.prefix));
  bool control = std::any_of(rel.begin(), rel.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (!inside || control)
    return fail(corvanta::sprintf("%s file %q references a path outside the skill directory", kind, rel));
  if (hasLinkOrInspectionFailureInPath(*sc.root, full))
    return fail(corvanta::sprintf(
        "%s file %q has a symbolic link or inspection failure in its path; symbolic links are not allowed", kind, rel));
  struct stat st {};
  if (::stat(sc.root->abs(full).c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(corvanta::sprintf("%s file %q was not found in the skill directory", kind, rel));
    return fail(Error(sprintf("stat %s: %s", full, std::strerror(errno))));
  }
  return full;
}

// The size limit holds for resources too, not just for the skill document; a file of exactly
// 4,194,304 bytes is still read.
Result<std::string> readFile(const FS& fs, const std::string& rel) {
  std::error_code ec;
  std::string path = fs.abs(rel);
  // file_size gives no portable answer for a folder, so folders are ruled out first.
  if (stdfs::is_directory(path, ec)) return fail(Error(sprintf("read %s: is a directory", rel)));
  auto size = stdfs::file_size(path, ec);
  if (ec) return fail(Error(sprintf("open %s: %s", rel, ec.message())));
  if (size > kMaxDocumentBytes) return fail(Error(sprintf("read %s: file too large", rel)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(sprintf("open %s: %s", rel, std::strerror(errno))));
  std::ostringstream ss;
  // An empty file sets the failbit of ss, but str() still returns the empty text that is wanted.
  ss << in.rdbuf();
  return ss.str();
}

// No list means the defaults, while an empty list allows no extension at all. Entries are
// lower-cased because scan compares them with the lower-cased extension of a file.
std::set<std::string> buildExtensionSet(const std::optional<std::vector<std::string>>& given,
                                        std::vector<std::string> defaults) {
  const auto& list = given ? *given : defaults;
  std::set<std::string> out;
  for (const auto& e : list) {
    if (e.empty() || e[0] != '.') programError(sprintf("invalid extension %q: must start with '.'", e));
    out.insert(utf8::to_lower(e));
  }
  return out;
}

}  // namespace

std::string xmlEscapeContent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Quotes are replaced after the content escaping; the other way round, the ampersands of the quote
// entities would be escaped a second time.
std::string xmlEscapeAttr(std::string_view s) {
  std::string out;
  for (char c : xmlEscapeContent(s)) {
    if (c == '"')
      out += "&quot;";
    else if (c == '\'')
      out += "&apos;";
    else
      out += c;
  }
  return out;
}

// Settings that the Source constructor fills in. The methods are const and keep no results between
// calls.
struct Source::Impl {
  std::vector<FSPtr> filesystems;
  LogFn log;
  // Levels scanned for resources and scripts, counted from 1: 1 covers just the skill folder, 2
  // its direct subfolders as well. The search for skills has its own fixed limit.
  int depth = 2;
  std::function<bool(const FilterContext&)> resourceFilter, scriptFilter;
  std::set<std::string> resourceExt, scriptExt;
  ScriptRunner runner;

  // root is the searched file system and path the skill folder in it; skill is a file system with
  // that folder as its root.
  struct Found {
    FSPtr root, skill;
    std::string path;
  };

  void note(log::Level l, std::string_view msg, const std::vector<log::Attr>& a) const {
    if (log) log(l, msg, a);
  }

  // A folder with an accepted SKILL.md entry is a hit, and nothing below it is searched. d is 0 at
  // the root and stops at 2, so "x/a" can be a skill but "x/a/b" cannot. Folders that fail to list
  // are passed over without a record.
  void search(const FSPtr& fs, const std::string& dir, int d, std::vector<Found>& out) const {
    auto entries = list(*fs, dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.name != kDoc) continue;
      std::string p = filepath::join({dir, e.name});
      if (isUnsafeDirEntry(*fs, p, e)) {
        note(log::Level::Warn, "Skipping skill discovery path: symbolic link or inspection failure", {{"path", p}});
        // Only the document is refused; subfolders may still hold skills, so the search goes on
        // below.
        break;
      }
      out.push_back({fs, dir == "." ? fs : std::make_shared<const FS>(fs->sub(dir)), dir});
      return;
    }
    if (d >= 2) return;
    for (const auto& e : *entries) {
      std::string p = filepath::join({dir, e.name});
      if (isUnsafeDirEntry(*fs, p, e)) {
        note(log::Level::Warn, "Skipping skill discovery path: symbolic link or inspection failure", {{"path", p}});
        continue;
      }
      if (e.dir) search(fs, p, d + 1, out);
    }
  }

  // Appends paths relative to the skill folder, such as "docs/a.md". The first call passes d as 1,
  // and each subfolder adds one.
  void scan(const FS& skillFS, const std::string& dir, const std::string& name, int d,
            const std::set<std::string>& exts, const std::function<bool(const FilterContext&)>& filter,
            const char* kind, std::vector<std::string>& out) const {
    if (d > depth) return;
    bool missing = false;
    auto entries = list(skillFS, dir, &missing);
    if (!entries) {
      if (!missing)
        note(log::Level::Warn, "Failed to read skill directory",
             {{"skillName", name}, {"directory", dir}, {"kind", kind}, {"error", entries.error().message()}});
      return;
    }
    for (const auto& e : *entries) {
      std::string p = filepath::join({dir, e.name});
      if (isUnsafeDirEntry(skillFS, p, e)) {
        note(log::Level::Warn, "Skipping file skill path: symbolic link or inspection failure",
             {{"skillName", name}, {"filePath", p}, {"kind", kind}});
        continue;
      }
      if (e.dir) {
        if (d < depth) scan(skillFS, p, name, d + 1, exts, filter, kind, out);
        continue;
      }
      // search wants the exact spelling, but here the name is left out in any case and at every
      // level, so the document does not show up as a resource.
      if (utf8::equal_fold(e.name, kDoc)) continue;
      size_t dot = e.name.rfind('.');
      // Taken from the last dot on: "a.tar.GZ" gives ".gz". A name without a dot gives nothing and
      // is skipped.
      std::string ext = dot == std::string::npos ? "" : utf8::to_lower(e.name.substr(dot));
      if (ext.empty() || !exts.count(ext)) {
        note(log::Level::Debug, "Skipping file: extension not in the allowed list",
             {{"skillName", name}, {"filePath", p}, {"extension", ext.empty() ? "(none)" : ext}, {"kind", kind}});
        continue;
      }
      if (filter && !filter({name, p})) continue;
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }

  // Returns null when the document cannot be read or is rejected, with the reason logged. The
  // front matter has to come before the scans, which pass the skill's name to the filters and
  // records.
  std::shared_ptr<const Skill> parse(const Found& f) const {
    // Shared by the callbacks below, which can therefore outlive the Source.
    auto scope = std::make_shared<const Scope>(
        Scope{f.root, filepath::clean(f.path), filepath::clean(f.path) == "." ? "" : filepath::clean(f.path) + "/"});
    auto text = readFile(*f.skill, kDoc);
    if (!text) {
      note(log::Level::Error, "Failed to read SKILL.md", {{"path", f.path}, {"error", text.error().message()}});
      return nullptr;
    }
    auto fm = tryParseFrontmatter(*text, f.path, log);
    if (!fm) return nullptr;
    auto skill = std::make_shared<Skill>();
    static_cast<Frontmatter&>(*skill) = *fm;
    std::vector<std::string> res, scr;
    scan(*f.skill, ".", fm->Name, 1, resourceExt, resourceFilter, "resource", res);
    scan(*f.skill, ".", fm->Name, 1, scriptExt, scriptFilter, "script", scr);
    for (const auto& rel : res) {
      auto r = std::make_shared<Resource>();
      r->Name = rel;
      // Checks and reads the file anew on each call, so changes made on disk after loading show
      // up.
      r->Read = [scope, rel](const Context&) -> Result<json::Value> {
        auto full = validateForUse(*scope, rel, "resource");
        if (!full) return fail(full.error());
        auto t = readFile(*scope->root, *full);
        if (!t) return fail(t.error());
        return json::Value(*t);
      };
      skill->Resources.push_back(r);
    }
    for (const auto& rel : scr) {
      auto s = std::make_shared<Script>();
      s->Name = rel;
      s->ParametersSchema = kArraySchema;
      s->AdditionalProperties[kScriptFS] = f.skill;
      FSPtr scriptFS = f.skill;
      ScriptRunner run = runner;
      s->Run = [scope, rel, run, scriptFS](const Context& ctx, const Skill& owner,
                                           const std::string& args) -> Result<json::Value> {
        // Looked up just to refuse an owner without a file system; the runner gets the one
        // captured at loading.
        auto backing = FSFromSkill(&owner);
        if (!backing)
          return fail(errorf("file-based script %q requires a skill with a backing fs.FS: %w", rel, backing.error()));
        if (!run) return fail(sprintf("script %q cannot be executed because no file script runner was provided", rel));
        auto full = validateForUse(*scope, rel, "script");
        if (!full) return fail(full.error());
        // Built from captured values, since capturing s in its own callback would form a cycle of
        // shared pointers that is never freed. The runner receives the relative name; the checked
        // path in full is not passed on.
        Script passed;
        passed.Name = rel;
        passed.ParametersSchema = kArraySchema;
        passed.AdditionalProperties[kScriptFS] = scriptFS;
        return run(ctx, owner, passed, args);
      };
      skill->Scripts.push_back(s);
    }
    skill->AdditionalProperties[kRootFS] = f.skill;
    // A once_flag cannot be copied but a std::function target must be, hence the shared pointer.
    // Copies of the callback then share one flag and one text.
    auto once = std::make_shared<std::once_flag>();
    auto content = std::make_shared<std::string>();
    std::string doc = *text;
    std::weak_ptr<Skill> weak = skill;
    // Captured instead of the skill, which would otherwise own itself through GetContent. The
    // lists are copied here, so this has to follow both loops.
    auto resources = skill->Resources;
    auto scripts = skill->Scripts;
    skill->GetContent = [once, content, doc, resources, scripts](const Context&) -> Result<std::string> {
      // Put together at the first call and kept. It uses the document as parse read it, so later
      // edits to that file do not show, unlike those to resources.
      std::call_once(*once, [&] {
        std::string r = "\n";
        if (resources.empty()) {
          r += "<available_resources />";
        } else {
          r += "<available_resources>\n";
          for (const auto& x : resources) {
            r += "  <resource name=\"" + xmlEscapeAttr(x->Name) + "\"";
            if (!utf8::trim_space(x->Description).empty())
              r += " description=\"" + xmlEscapeAttr(x->Description) + "\"";
            r += "/>\n";
          }
          r += "</available_resources>";
        }
        std::string s = "\n";
        if (scripts.empty()) {
          s += "<available_scripts />";
        } else {
          s += "<available_scripts>\n";
          for (const auto& x : scripts) {
            std::string open = "  <script name=\"" + xmlEscapeAttr(x->Name) + "\"";
            if (!utf8::trim_space(x->Description).empty())
              open += " description=\"" + xmlEscapeAttr(x->Description) + "\"";
            if (!x->ParametersSchema.empty()) {
              s += open + ">\n    <parameters_schema>" + xmlEscapeContent(x->ParametersSchema) +
                   "</parameters_schema>\n  </script>\n";
            } else {
              s += open + "/>\n";
            }
          }
          s += "</available_scripts>";
        }
        *content = doc + "\n" + r + "\n" + s;
      });
      return *content;
    };
    return skill;
  }
};

Source::Source(std::vector<FSPtr> filesystems, SourceOptions opts) {
  auto impl = std::make_shared<Impl>();
  // Refused here because the later methods dereference these pointers without a test.
  for (size_t i = 0; i < filesystems.size(); ++i)
    if (!filesystems[i]) programError(sprintf("fsskills: filesystem at index %d is nil", i));
  impl->log = std::move(opts.Logger);
  if (opts.SearchDepth) {
    if (*opts.SearchDepth < 1)
      programError(sprintf("fsskills: SearchDepth must be at least 1, got %d", *opts.SearchDepth));
    impl->depth = *opts.SearchDepth;
  }
  impl->filesystems = std::move(filesystems);
  impl->resourceExt =
      buildExtensionSet(opts.AllowedResourceExtensions, {".md", ".json", ".yaml", ".yml", ".csv", ".xml", ".txt"});
  impl->scriptExt = buildExtensionSet(opts.AllowedScriptExtensions, {".py", ".js", ".sh", ".ps1", ".cs", ".csx"});
  impl->resourceFilter = std::move(opts.ResourceFilter);
  impl->scriptFilter = std::move(opts.ScriptFilter);
  impl->runner = std::move(opts.Runner);
  impl_ = impl;
}

// Searches and loads again on each call. Results follow the order of the file systems and, within
// one, the sorted walk of search; skills that share a name are all kept.
Result<std::vector<std::shared_ptr<const Skill>>> Source::Skills(const Context& ctx, const SourceContext&) const {
  ::agent::internal::telemetry::MarkUsed(15);
  std::vector<Impl::Found> found;
  for (const auto& fs : impl_->filesystems) impl_->search(fs, ".", 0, found);
  impl_->note(log::Level::Info, "Discovered potential skills", {{"count", found.size()}});
  std::vector<std::shared_ptr<const Skill>> out;
  for (const auto& f : found) {
    // Cancelling is noticed between two skills, not during the search, and the skills loaded so
    // far are given up.
    if (ctx.done()) return fail(*ctx.err());
    if (auto s = impl_->parse(f)) {
      impl_->note(log::Level::Info, "Loaded skill", {{"skillName", s->Name}});
      out.push_back(std::move(s));
    }
  }
  impl_->note(log::Level::Info, "Successfully loaded skills", {{"count", out.size()}});
  return out;
}

Result<FSPtr> FSFromSkill(const Skill* skill) {
  if (!skill) return fail("skill is required");
  auto it = skill->AdditionalProperties.find(kRootFS);
  // The pointer form of any_cast yields null for another type instead of throwing, so a missing
  // key, a wrong type and a null pointer end in the same error.
  const FSPtr* fs = it == skill->AdditionalProperties.end() ? nullptr : std::any_cast<FSPtr>(&it->second);
  if (!fs || !*fs) return fail(sprintf("skill %q does not have a backing fs.FS", skill->Name));
  return *fs;
}

Source NewSourceOptions(std::vector<FSPtr> filesystems, SourceOptions opts) {
  return Source(std::move(filesystems), std::move(opts));
}

}  // namespace corvanta::skills::fsskills
