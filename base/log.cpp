/*
 * Builds each log line as a string and hands it out whole under one process-wide lock. write() and
 * record() both end in emit(), which drops records below the minimum level, adds time and level,
 * escapes control characters, masks registered secrets and passes the result to the sink or
 * standard error. The sink, minimum level and secrets share that lock, so a change to them takes
 * effect between two lines. Throttle has a lock of its own, released before throttled() writes.
 */
#include "base/log.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace corvanta::log {

namespace {
struct State {
  std::mutex mu;
  std::vector<std::string> secrets;
  Sink sink = nullptr;
  Level min = Level::Info;
};
State& state() {
  static State* s = new State();  // used by threads until the very end of the process
  return *s;
}

std::string scrub(std::string line, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // The search resumes behind the three stars just written, so a secret that is itself a "*"
    // cannot match its own replacement for ever.
    for (size_t p = line.find(s); p != std::string::npos; p = line.find(s, p + 3)) line.replace(p, s.size(), "***");
  }
  return line;
}

std::string timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool needs_quote(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and count as
  // below the space.
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  return false;
}

// One record is one line: a line break or another control character inside the text (a
// requested path with "%0a", a server's answer) is written escaped, so no outside text can
// forge a line of its own or hide what follows.
std::string escape_controls(std::string text) {
  size_t i = 0;
  while (i < text.size() && !(static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F)) ++i;
  if (i == text.size()) return text;
  std::string out = text.substr(0, i);
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void emit(Level level, std::string text) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Levels compare in the order they are declared, so the starting minimum of Info drops only
  // Debug.
  if (level < s.min) return;
  std::string line = timestamp() + " ";
  switch (level) {
    case Level::Debug:
      line += "DEBUG ";
      break;
    case Level::Warn:
      line += "WARN ";
      break;
    case Level::Error:
      line += "ERROR ";
      break;
    default:
      break;
  }
  line += escape_controls(std::move(text));
  // Masking runs on the assembled line, so one pass covers message text and attribute values
  // alike.
  line = scrub(std::move(line), s.secrets);
  if (s.sink) {
    s.sink(line);
  } else {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}
}  // namespace

void write(Level level, std::string_view text) { emit(level, std::string(text)); }

void record(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  std::string text(msg);
  for (const auto& a : attrs) {
    text += ' ';
    text += a.key;
    text += '=';
    text += needs_quote(a.value) ? quote(a.value) : a.value;
  }
  emit(level, std::move(text));
}

void register_secret(std::string secret) {
  if (secret.empty()) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Held once however often it is registered, so a single unregister_secret ends the masking.
  if (std::find(s.secrets.begin(), s.secrets.end(), secret) == s.secrets.end()) s.secrets.push_back(std::move(secret));
}

void unregister_secret(const std::string& secret) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::erase(s.secrets, secret);
}

// With an interval of 10 s, calls for one key at 0, 3, 7 and 12 s give 0, nullopt, nullopt and 2.
// Only a line that passes moves `last`, so a steady flood still gets a line through now and then.
std::optional<uint64_t> Throttle::pass(std::string_view key) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    if (slots_.size() >= 256) slots_.clear();  // keys are a handful of kinds; never grow without end
    it = slots_.emplace(std::string(key), Slot{}).first;
  } else if (now - it->second.last < every_) {
    ++it->second.held;
    return std::nullopt;
  }
  uint64_t held = it->second.held;
  it->second = Slot{now, 0};
  return held;
}

void throttled(Throttle& throttle, Level level, std::string_view key, std::string_view text) {
  auto held = throttle.pass(key);
  if (!held) return;
  if (*held == 0)
    write(level, text);
  else
    write(level, std::string(text) + sprintf(" (此前 %d 条同类记录未输出)", *held));
}

void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // emit() calls the sink under this lock, so once this returns no thread is still inside the old
  // one. Null selects standard error.
  s.sink = sink;
}

void set_min_level(Level level) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.min = level;
}

}  // namespace corvanta::log
