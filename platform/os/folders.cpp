/*
 * Finds the user's home, the XDG base folders and the Desktop and Pictures folders. base_dir()
 * takes an absolute variable or falls back to a path under home_dir(). user_dir() tries
 * user-dirs.dirs in config_dir(), then the variable, then a fixed name under home. Nothing is
 * cached, and no folder is created or checked for existence.
 */
#include "platform/os/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanta::os {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The size check keeps the root: "/x/conf//" becomes "/x/conf", but "/" stays "/".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A relative value counts as unset. An absolute one is returned before home_dir() is asked, so it
// works even when no home can be found.
Result<std::string> base_dir(const char* var, std::string_view fallback) {
  std::string v = env(var);
  if (!v.empty() && v.front() == '/') return strip_trailing_slashes(v);
  auto home = home_dir();
  if (!home) return fail(Error(std::string("neither $") + var + " nor $HOME are defined"));
  return *home + "/" + std::string(fallback);
}

// One value of user-dirs.dirs: XDG_NAME_DIR="$HOME/Folder" or "/absolute". The file is
// written with shell quoting, so \" \\ \$ \` stand for the character itself.
std::optional<std::string> parse_user_dirs_value(std::string_view line, std::string_view key, const std::string& home) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (line.substr(i, key.size()) != key) return std::nullopt;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Demanding '=' here is what keeps XDG_DESKTOP_DIRS from matching the key XDG_DESKTOP_DIR.
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string raw;
  bool closed = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    // The escaped character is taken without being examined, so \" does not end the value; a
    // backslash that ends the line is kept as it is.
    if (c == '\\' && i + 1 < line.size()) {
      raw += line[++i];
      continue;
    }
    if (c == '"') {
      closed = true;
      break;
    }
    raw += c;
  }
  if (!closed) return std::nullopt;
  std::string_view v = raw;
  std::string out;
  if (v.starts_with("$HOME")) {
    std::string_view rest = v.substr(5);
    // $HOMEX/d names another variable, so $HOME must be followed by a slash or the end.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    out = home + std::string(rest);
  } else if (v.starts_with("/")) {
    out = raw;
  } else {
    return std::nullopt;  // relative entries mean nothing
  }
  return strip_trailing_slashes(out);
}

}  // namespace

Result<std::string> home_dir() {
  std::string h = env("HOME");
  if (!h.empty()) return strip_trailing_slashes(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() may answer -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r() also returns 0 when there is no entry, leaving found null. pw_dir points into
  // buf, so it is copied into a string before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return strip_trailing_slashes(found->pw_dir);
  return fail(Error("$HOME is not defined"));
}

Result<std::string> config_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
Result<std::string> cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }
Result<std::string> state_home() { return base_dir("XDG_STATE_HOME", ".local/state"); }

Result<std::string> user_dir(UserDir which) {
  auto home = home_dir();
  if (!home) return fail(home.error());
  const char* key = which == UserDir::Desktop ? "XDG_DESKTOP_DIR" : "XDG_PICTURES_DIR";
  const char* fallback = which == UserDir::Desktop ? "Desktop" : "Pictures";

  if (auto cfg = config_dir()) {
    // A missing file just yields no lines, and the environment is tried next.
    std::ifstream in(*cfg + "/user-dirs.dirs");
    std::string line;
    std::optional<std::string> found;
    // The last assignment wins, as when the shell sources the file.
    while (std::getline(in, line)) {
      if (auto v = parse_user_dirs_value(line, key, *home)) found = std::move(v);
    }
    if (found) return *found;
  }
  std::string v = env(key);
  if (!v.empty() && v.front() == '/') return strip_trailing_slashes(v);
  return *home + "/" + fallback;
}

}  // namespace corvanta::os
