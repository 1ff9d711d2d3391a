/*
 * Turns one preview request into PNG bytes, from a cache file when there is one and otherwise by
 * drawing the scene in a browser. The request is hashed into a file name; on a miss a scene page
 * is written to a temporary folder, one frame is captured and the result is stored for the next
 * call. One mutex is held throughout, so the browser pool and the engine built on it are created,
 * used and closed by one thread at a time.
 */
#include "internal/post/render/previewer.h"

#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "internal/post/template/store.h"

namespace corvanta::post::render {

namespace {

// Stands for a file's content without reading it: a 5-byte /a.html changed at 2 s and 7 ns gives
// "/a.html|5|2000000007". No path gives an empty string, and a file that cannot be examined gives
// its bare path.
std::string signature(const std::string& path) {
  if (path.empty()) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return sprintf("%s|%d|%d", path, int64_t(st.st_size), ns);
}

json::Value canvas(int w, int h) { return json::Value::object({{"width", w}, {"height", h}}); }

// The cache key record, in its fixed key order.
Result<std::string> key_json(const PreviewInput& in) {
  json::Writer w(json::EncodeOptions{});
  w.begin_object();
  w.key("TemplateID");
  w.string(in.Template ? in.Template->ID : "");
  w.key("Entry");
  w.string(in.Template ? signature(in.Template->Entry) : "");
  w.key("Params");
  json::Value params = json::Value::object();
  for (const auto& [k, v] : in.Params) params.set(k, v);
  w.value(params);
  w.key("Fields");
  // Only fields with a font or a colour enter the key; with none of them the entry is null, not an
  // empty array.
  json::Value fields = json::Value::array();
  if (in.Template)
    for (const auto& p : in.Template->Params)
      if (!p.Font.empty() || !p.Color.empty())
        fields.push_back(json::Value::object({{"Key", p.Key}, {"Font", p.Font}, {"Color", p.Color}}));
  if (fields.size() == 0)
    w.null();
  else
    w.raw(*json::marshal(fields));
  w.key("Video");
  w.string(signature(in.VideoPath));
  w.key("Subtitle");
  if (in.Subtitle) {
    auto s = json::marshal(*in.Subtitle);
    if (!s) return fail(s.error());
    w.raw(*s);
  } else {
    w.null();
  }
  w.key("TimeSec");
  w.number(in.TimeSec);
  w.key("Canvas");
  w.value(canvas(in.CanvasWidth, in.CanvasHeight));
  w.key("VideoSize");
  w.value(canvas(in.VideoWidth, in.VideoHeight));
  w.end_object();
  if (w.error()) return fail(*w.error());
  return w.take();
}

std::string hex_sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

Previewer::~Previewer() { Close(); }

// Takes the same lock as Preview, so it waits for one under way. The engine goes first because it
// was built on a pointer to the pool.
void Previewer::Close() {
  std::lock_guard lock(mu_);
  engine_.reset();
  if (pool_) pool_->Close();
  pool_.reset();
}

// A request that cannot be serialised also gives an empty path, which makes Preview render without
// reading or storing a cache file.
std::string Previewer::CachePath(const PreviewInput& in) {
  if (in.CacheDir.empty()) return "";
  auto key = key_json(in);
  if (!key) return "";
  return filepath::join({in.CacheDir, "preview", hex_sha256(*key) + ".png"});
}

Result<std::string> Previewer::Preview(const Context& ctx, const PreviewInput& in) {
  std::lock_guard lock(mu_);
  std::string cache = CachePath(in);
  if (!cache.empty()) {
    auto cached = tpl::readWhole(cache);
    if (cached && !cached->empty()) return cached;
  }
  // The pool is kept for later previews. If no browser is found it stays null, so the next call
  // searches again.
  if (!pool_) {
    auto p = NewBrowserPool(1);
    if (!p) return fail(p.error());
    pool_ = std::move(*p);
    engine_ = NewEngine(pool_.get());
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "post-preview-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so from here on tmpl names the folder really created.
  if (!mkdtemp(tmpl.data())) return fail(Error("创建预览临时目录失败: " + std::string(std::strerror(errno))));
  // Deletes the folder on every way out, failures included; the error code overload keeps the
  // destructor from throwing.
  struct Remover {
    std::string dir;
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover{tmpl};

  int cw = in.CanvasWidth, ch = in.CanvasHeight;
  if (in.Template) cw = in.Template->Canvas.Width, ch = in.Template->Canvas.Height;
  if (cw <= 0 || ch <= 0) return fail(Error("预览画布无效"));
  double duration = in.Duration > 0 ? in.Duration : 2;
  // The time is held between 0 and the duration: second 5 of a 3-second scene captures second 3,
  // and a negative time captures the start.
  double t = std::max(0.0, in.TimeSec);

  SceneInput s;
  s.Template = in.Template;
  s.Params = in.Params;
  s.CanvasWidth = cw;
  s.CanvasHeight = ch;
  s.VideoWidth = in.VideoWidth;
  s.VideoHeight = in.VideoHeight;
  s.FPS = in.FPS > 0 ? in.FPS : 30;
  s.Duration = duration;
  s.VideoPath = in.VideoPath;
  s.BaseScenePath = in.BaseScenePath;
  s.WorkDir = tmpl;
  s.Subtitle = in.Subtitle;
  auto scene = PrepareScene(s);
  if (!scene) return fail(scene.error());
  auto png = engine_->CaptureFrame(ctx, *scene, cw, ch, std::min(t, duration));
  if (!png) return fail(png.error());

  if (!cache.empty() && filepath::mkdir_all(filepath::dir(cache), 0755)) {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Written beside the final file and then renamed, so a reader never meets a half-written
    // picture. A failure here costs only the cache entry, as the PNG is returned anyway.
    std::string tmp = cache + ".tmp-" + std::to_string(ns);
    if (filepath::write_file(tmp, *png, 0644)) {
      std::error_code ec;
      std::filesystem::rename(tmp, cache, ec);
      if (ec) std::filesystem::remove(tmp, ec);
    }
  }
  return png;
}

}  // namespace corvanta::post::render
