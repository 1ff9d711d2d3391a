/*
 * Walks root folders two levels deep, canvas folder then HTML file, and builds one descriptor per
 * template id. List and Get both pass through ensure, which scans into a local Scan without the
 * lock and then swaps the result into the shared members under it. Roots are visited in a fixed
 * order and entries by name, so the outcome doesn't depend on how the file system lists them.
 * Among built-in roots the first template with an id wins; the user root comes last because it may
 * replace what is already there.
 */
#include "internal/post/template/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/utf8.h"
#include "internal/post/template/store.h"
#include "internal/runtime/runtime.h"

namespace corvanta::post::tpl {

namespace fs = std::filesystem;

namespace {

// Sorted by the bytes of the file name. A missing or unreadable folder gives an empty list, so
// absent roots need no check by the callers.
std::vector<fs::directory_entry> sorted_entries(const std::string& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

// Expects lower-cased text. A scheme counts anywhere, but a bare "//" only right after src= and a
// quote, since it also starts script comments.
bool has_network(const std::string& lower) {
  if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos) return true;
  return lower.find("src=\"//") != std::string::npos || lower.find("src='//") != std::string::npos;
}

struct Scan {
  std::map<std::string, std::shared_ptr<Descriptor>> items;
  std::vector<std::string> order;
};

void scan_canvas(Scan& s, const std::string& dir, int w, int h, bool builtin) {
  for (const auto& e : sorted_entries(dir)) {
    std::error_code ec;
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    // The length test must come first: for a shorter name, size() - 5 would wrap around and substr
    // would throw. "two.HTML" passes and gives the id "two".
    if (name.size() < 5 || ascii::to_lower(std::string_view(name).substr(name.size() - 5)) != ".html") continue;
    std::string id = name.substr(0, name.size() - 5);
    auto html = readWhole(e.path().string());
    if (!html) continue;
    auto d = std::make_shared<Descriptor>();
    d->ID = d->Name = id;
    d->Canvas = {w, h, 0};
    d->Entry = e.path().string();
    d->Params = FieldsFromPlaceholders(*html);
    d->Defaults = DefaultsFromFields(d->Params);
    d->Video = {"slot", "[data-slot=\"video\"]", ""};
    d->Caps.Animated = html->find("<script") != std::string::npos;
    d->Caps.Network = has_network(ascii::to_lower(*html));
    d->Builtin = builtin;
    d->HasUserCopy = !builtin;
    // Applied once the values from the HTML are in place and before Validate, so the check sees
    // the final descriptor. A sidecar that fails to load is skipped and the template stays.
    if (auto meta = LoadSidecar(dir, id); meta && *meta) (*meta)->apply(*d, dir);
    if (!d->Validate()) continue;
    if (d->Preview.empty()) d->Preview = findPreview(dir, id);
    auto it = s.items.find(d->ID);
    if (it == s.items.end()) {
      s.order.push_back(d->ID);
      s.items[d->ID] = d;
    } else if (!builtin) {
      // The id keeps its place in `order`; only the descriptor changes. Builtin is carried over,
      // so the entry still shows that a built-in template lies beneath the user's copy.
      d->Builtin = it->second->Builtin;
      d->HasUserCopy = true;
      it->second = d;
    }
  }
}

void scan_root(Scan& s, const std::string& root, bool builtin) {
  for (const auto& e : sorted_entries(root)) {
    std::error_code ec;
    if (!e.is_directory(ec)) continue;
    auto size = ParseCanvasDirName(e.path().filename().string());
    if (!size) continue;
    scan_canvas(s, e.path().string(), size->first, size->second, builtin);
  }
}

}  // namespace

const Error& ErrTemplateNotFound() {
  static const Error e = Error::sentinel("模板不存在");
  return e;
}

// The order is also the priority, as the first root holding an id wins: the environment variable,
// then the program folder, then the working folder.
std::vector<std::string> BuiltinRoots() {
  std::vector<std::string> raw;
  if (const char* env = std::getenv("CORVANTA_TEMPLATES_DIR")) {
    std::string v(utf8::trim_space(env));
    if (!v.empty()) raw.push_back(v);
  }
  if (auto layout = runtime::ResolveLayout(); layout && !layout->ExecDir.empty())
    raw.push_back(filepath::join({layout->ExecDir, "assets", "templates", "html"}));
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec)
    raw.push_back(filepath::join({cwd.string(), "assets", "templates", "html"}));
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string c = filepath::clean(utf8::trim_space(r));
    // A program started from its own folder yields the same path twice; it is kept once, at its
    // earlier place.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

std::unique_ptr<Registry> NewRegistry() { return NewRegistryWithRoots(BuiltinRoots(), UserRootDir()); }

std::unique_ptr<Registry> NewRegistryWithRoots(std::vector<std::string> builtin, std::string user) {
  // The constructor is private and std::make_unique is no friend, hence the plain new.
  return std::unique_ptr<Registry>(new Registry(std::move(builtin), std::move(user)));
}

Registry::Registry(std::vector<std::string> builtin, std::string user)
    : builtin_dirs_(std::move(builtin)), user_dir_(std::move(user)) {}

void Registry::ensure() {
  {
    std::lock_guard lock(mu_);
    // The default time_point stands for "not scanned yet" and forces a scan.
    if (last_scan_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - last_scan_ < std::chrono::seconds(2))
      return;
  }
  Scan s;
  for (const std::string& root : builtin_dirs_) scan_root(s, root, true);
  if (!user_dir_.empty()) scan_root(s, user_dir_, false);
  // Both containers are replaced under one lock, so each id in order_ has its entry in items_;
  // List relies on that when it calls at().
  std::lock_guard lock(mu_);
  items_.clear();
  for (auto& [k, v] : s.items) items_[k] = v;
  order_ = std::move(s.order);
  last_scan_ = std::chrono::steady_clock::now();
}

std::vector<DescriptorPtr> Registry::List() {
  ensure();
  std::lock_guard lock(mu_);
  std::vector<DescriptorPtr> out;
  for (const std::string& id : order_) out.push_back(items_.at(id));
  return out;
}

// The lookup trims the id, but the error message shows it as given. Wrapping the sentinel lets
// callers test the error with is().
Result<DescriptorPtr> Registry::Get(std::string_view id) {
  ensure();
  std::lock_guard lock(mu_);
  auto it = items_.find(std::string(utf8::trim_space(id)));
  if (it == items_.end())
    return fail(Error::wrap(ErrTemplateNotFound().message() + ": " + std::string(id), {ErrTemplateNotFound()}));
  return it->second;
}

// Descriptors already handed out stay valid, since callers share their ownership.
void Registry::Refresh() {
  std::lock_guard lock(mu_);
  last_scan_ = {};
  items_.clear();
  order_.clear();
}

}  // namespace corvanta::post::tpl
