// Frames per second of the scene engine (capture overlapped with encoding, PNG frames piped
// to ffmpeg undecoded, screenshots at the fastest PNG setting) against the plainest loop over
// the same page: seek, wait, a default screenshot,
// decode the PNG, write the pixels to ffmpeg, one after another. Two scenes at 1080×1920: the
// neutral base scene with a video, and the animated title-card template. Runs alternate
// between the two sides; a check pass first shows that both see pixel-identical frames.
// Prints "ratio: <engine fps / plain fps>" last.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/render/engine.h"
#include "internal/post/render/scene.h"
#include "internal/post/template/registry.h"

using namespace corvanta;
using namespace corvanta::post;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1080, kH = 1920, kFPS = 30;
constexpr double kDuration = 2.0;

// RGBA pixels of a PNG.
std::string Decode(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::string px(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  return px;
}

struct Collect : render::FrameSink {
  std::vector<std::string> frames;
  void Abort() override {}
  Result<std::string> Close() override { return std::string(); }
  Result<void> WritePNG(std::string png) override {
    frames.push_back(std::move(png));
    return {};
  }
};

// The plain loop; `out` empty collects the PNGs instead of encoding.
Result<int> PlainLoop(render::BrowserPool& pool, const std::string& scene, const std::string& base,
                      const std::string& out, std::vector<std::string>* collect) {
  auto lease = pool.Acquire({});
  if (!lease) return fail(lease.error());
  struct R {
    render::BrowserPool& p;
    render::Lease& l;
    ~R() { p.Release(l); }
  } r{pool, *lease};
  auto& tab = *lease->tab;
  auto url = render::FileURL(scene);
  if (auto v = tab.set_viewport(kW, kH); !v) return fail(v.error());
  if (auto v = tab.navigate(*url); !v) return fail(v.error());
  for (;;) {
    auto ready = tab.evaluate("window.__POST_READY__===true?'ok':(window.__POST_ERROR__||'wait')", false);
    if (!ready) return fail(ready.error());
    if (*ready == "ok") break;
    if (*ready != "wait") return fail(Error(*ready));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::unique_ptr<ffmpeg::StreamProcess> enc;
  if (!out.empty()) {
    std::vector<std::string> args = {"-hide_banner", "-y",
                                     "-f",           "rawvideo",
                                     "-pix_fmt",     "rgba",
                                     "-s",           std::to_string(kW) + "x" + std::to_string(kH),
                                     "-framerate",   std::to_string(kFPS),
                                     "-i",           "pipe:0",
                                     "-i",           base,
                                     "-map",         "0:v",
                                     "-map",         "1:a?"};
    for (auto& a : ffmpeg::VideoEncodeArgs(ffmpeg::EncodeMode::Quality).args) args.push_back(a);
    for (const char* a : {"-pix_fmt", "yuv420p", "-c:a", "copy", "-shortest", out.c_str()}) args.push_back(a);
    auto p = ffmpeg::StartWithStdin({}, ffmpeg::Default(), "ffmpeg", "", args);
    if (!p) return fail(p.error());
    enc = std::move(*p);
  }
  int n = render::FrameCount(kDuration, kFPS);
  for (int i = 0; i < n; ++i) {
    if (auto s = tab.evaluate(sprintf("window.__POST_SEEK__(%f)", double(i) / kFPS), true); !s) return fail(s.error());
    // The protocol's plain screenshot: PNG at the browser's default compression.
    auto shot = tab.call("Page.captureScreenshot", json::Value::object({{"format", "png"}}));
    if (!shot) return fail(shot.error());
    auto png = base64_decode(shot->get_string("data"));
    if (!png) return fail(png.error());
    if (collect) {
      collect->push_back(*png);
      continue;
    }
    std::string px = Decode(*png);
    std::string_view rest = px;
    while (!rest.empty()) {
      auto w = enc->Write(rest);
      if (!w) return fail(w.error());
      rest.remove_prefix(*w);
    }
  }
  if (enc) {
    auto c = enc->Close();
    if (!c.ok()) return fail(*c.error);
  }
  return n;
}

Result<int> EngineRun(render::Engine& engine, const std::string& scene, const std::string& base,
                      const std::string& out) {
  auto sink = render::PipeSink::New({}, ffmpeg::Default(), base, kFPS, out);
  if (!sink) return fail(sink.error());
  if (auto r = engine.Render({}, scene, kW, kH, kFPS, kDuration, **sink); !r) {
    (*sink)->Abort();
    return fail(r.error());
  }
  if (auto c = (*sink)->Close(); !c) return fail(c.error());
  return render::FrameCount(kDuration, kFPS);
}

}  // namespace

int main(int argc, char** argv) {
  std::string templates = argc > 1 ? argv[1] : "assets/templates/html";
  std::string work = (std::filesystem::temp_directory_path() / "render-loop-bench").string();
  std::filesystem::create_directories(work);
  std::string video = work + "/clip.mp4";
  auto made = ffmpeg::Exec({}, ffmpeg::Default(), "ffmpeg",
                           {"-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc2=size=720x1280:rate=30:duration=3",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:duration=3",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "ultrafast",
                            "-pix_fmt",
                            "yuv420p",
                            "-c:a",
                            "aac",
                            "-shortest",
                            video});
  if (!made.ok()) return std::fprintf(stderr, "making the clip failed\n"), 1;
  auto reg = tpl::Registry::NewWithRoots({templates}, "");
  auto card = reg->Get("title-card");
  if (!card) return std::fprintf(stderr, "%s\n", card.error().message().c_str()), 1;

  struct Scene {
    std::string name, path;
  };
  std::vector<Scene> scenes;
  for (int k = 0; k < 2; ++k) {
    render::SceneInput in;
    in.WorkDir = work + (k ? "/card" : "/base");
    std::filesystem::create_directories(in.WorkDir);
    in.CanvasWidth = kW;
    in.CanvasHeight = kH;
    in.VideoPath = video;
    in.FPS = kFPS;
    in.Duration = kDuration;
    if (k) {
      in.Template = card->get();
      in.Params = tpl::MergeParams(card->get(), nullptr).values;
    } else {
      in.BaseScenePath = templates + "/scene/base.html";
    }
    auto p = render::PrepareScene(in);
    if (!p) return std::fprintf(stderr, "%s\n", p.error().message().c_str()), 1;
    scenes.push_back({k ? "animated template" : "base scene with video", *p});
  }

  auto pool = render::BrowserPool::New(1);
  if (!pool) return std::fprintf(stderr, "%s\n", pool.error().message().c_str()), 1;
  render::Engine engine(pool->get());

  for (const Scene& s : scenes) {
    Collect c;
    std::vector<std::string> plain;
    if (auto r = engine.Render({}, s.path, kW, kH, kFPS, kDuration, c); !r)
      return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    if (auto r = PlainLoop(**pool, s.path, video, "", &plain); !r)
      return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    int differing = 0;
    for (size_t i = 0; i < plain.size(); ++i)
      if (i >= c.frames.size() || Decode(plain[i]) != Decode(c.frames[i])) ++differing;
    std::printf("%s: %zu frames checked, %d differ in pixels\n", s.name.c_str(), plain.size(), differing);
    if (differing) return 1;
  }

  double engine_s = 0, plain_s = 0;
  int engine_frames = 0, plain_frames = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Scene& s : scenes) {
      for (int side = 0; side < 2; ++side) {
        bool eng = (side + round) % 2 == 0;
        auto t0 = Clock::now();
        auto n = eng ? EngineRun(engine, s.path, video, work + "/engine.mp4")
                     : PlainLoop(**pool, s.path, video, work + "/plain.mp4", nullptr);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!n) return std::fprintf(stderr, "%s\n", n.error().message().c_str()), 1;
        std::printf("round %d %-24s %-6s %.2f fps\n", round + 1, s.name.c_str(), eng ? "engine" : "plain", *n / secs);
        (eng ? engine_s : plain_s) += secs;
        (eng ? engine_frames : plain_frames) += *n;
      }
    }
  }
  double ef = engine_frames / engine_s, pf = plain_frames / plain_s;
  std::printf("engine fps: %.2f\nplain fps: %.2f\n", ef, pf);
  std::filesystem::remove_all(work);
  std::printf("ratio: %.2f\n", ef / pf);
  return 0;
}
