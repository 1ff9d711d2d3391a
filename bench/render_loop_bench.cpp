// Frames per second of the scene engine (capture overlapped with encoding and decoding)
// against the plainest loop over the same page: seek, wait, a screenshot, its PNG written to
// the encoder, one after another. Both sides capture alike (the engine's screenshot, at the
// fastest PNG setting) and write alike (the engine's pipe sink: PNG frames piped to ffmpeg
// undecoded, the same encoder), so the ratio is the overlap's alone. Two scenes at
// 1080×1920: the neutral base scene with a video, and the animated title-card template. Runs
// alternate between the two sides; a check pass first shows that both see pixel-identical
// frames.
//
// Each run is timed twice: whole (opening the page, every frame, the encoder's finish) and
// its frame loop alone (from the first frame handed to ffmpeg to the last), which leaves out
// the page's own start-up and the encoder's tail that both sides wait for alike. The loop's
// figures decide: "ratio: <engine loop fps / plain loop fps>" is printed last.
//
// Both sides seek in the copy of the video that a post job hands the page (every picture a
// key frame, without loss); the check pass also shows that the copy gives the very pictures
// of the video itself. Then the cost of a frame as the base video grows: the title card over
// whole base videos of 2 s, 20 s and 120 s (exported like the clip pipeline's, key frames 250
// pictures apart), run 2, 20, 120, 20, 2; "per-frame cost, longest / shortest" compares the
// loop's cost per frame at 120 s with that at 2 s. Options: --lengths=2,20 (seconds) measures
// only those; --original seeks in the base video itself, as jobs did before the copy.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/render/engine.h"
#include "internal/post/render/scene.h"
#include "internal/post/template/registry.h"

using namespace corvanta;
using namespace corvanta::post;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1080, kH = 1920, kFPS = 30;
constexpr double kDuration = 2.0;  // the ratio's runs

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

// Times of a run: its whole length and its frame loop, from the first frame handed on to the
// last.
struct Timing {
  int frames = 0;
  double whole = 0, loop = 0;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The plain loop; `out` empty collects the PNGs instead of encoding.
Result<int> PlainLoop(render::BrowserPool& pool, const render::Scene& scene, const std::string& base,
                      const std::string& out, std::vector<std::string>* collect, Clock::time_point* first = nullptr,
                      Clock::time_point* last = nullptr) {
  auto lease = pool.Acquire({});
  if (!lease) return fail(lease.error());
  struct R {
    render::BrowserPool& p;
    render::Lease& l;
    ~R() { p.Release(l); }
  } r{pool, *lease};
  auto& tab = *lease->tab;
  auto url = render::FileURL(scene.Path);
  if (auto v = tab.set_viewport(kW, kH); !v) return fail(v.error());
  if (auto v = tab.navigate(*url); !v) return fail(v.error());
  for (;;) {
    auto ready = tab.evaluate("window.__POST_READY__===true?'ok':(window.__POST_ERROR__||'wait')", false);
    if (!ready) return fail(ready.error());
    if (*ready == "ok") break;
    if (*ready != "wait") return fail(Error(*ready));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::unique_ptr<render::PipeSink> sink;
  if (!out.empty()) {
    auto made = render::NewPipeSink({}, ffmpeg::Default(), base, kFPS, out);
    if (!made) return fail(made.error());
    sink = std::move(*made);
  }
  int n = render::FrameCount(kDuration, kFPS);
  for (int i = 0; i < n; ++i) {
    if (auto s = tab.evaluate(sprintf("window.__POST_SEEK__(%f)", double(i) / kFPS), true); !s) return fail(s.error());
    // The engine's screenshot (its PNG setting), decoded from base64 here, in turn.
    auto png = tab.screenshot_png();
    if (!png) return fail(png.error());
    if (collect) {
      collect->push_back(std::move(*png));
      continue;
    }
    if (auto w = sink->WritePNG(std::move(*png)); !w) return fail(w.error());
    if (i == 0 && first) *first = Clock::now();
    if (last) *last = Clock::now();
  }
  if (sink) {
    if (auto c = sink->Close(); !c) return fail(c.error());
  }
  return n;
}

Result<Timing> EngineRun(render::Engine& engine, const render::Scene& scene, const std::string& base,
                         const std::string& out, double duration = kDuration) {
  auto t0 = Clock::now();
  Clock::time_point first, last;
  auto sink = render::NewPipeSink({}, ffmpeg::Default(), base, kFPS, out);
  if (!sink) return fail(sink.error());
  auto progress = [&](int done, int) { (done == 1 ? first : last) = Clock::now(); };
  if (auto r = engine.Render({}, scene, kW, kH, kFPS, duration, **sink, progress); !r) {
    (*sink)->Abort();
    return fail(r.error());
  }
  if (auto c = (*sink)->Close(); !c) return fail(c.error());
  int n = render::FrameCount(duration, kFPS);
  return Timing{n, since(t0), std::chrono::duration<double>(last - first).count()};
}

Result<Timing> PlainRun(render::BrowserPool& pool, const render::Scene& scene, const std::string& base,
                        const std::string& out) {
  auto t0 = Clock::now();
  Clock::time_point first, last;
  auto n = PlainLoop(pool, scene, base, out, nullptr, &first, &last);
  if (!n) return fail(n.error());
  return Timing{*n, since(t0), std::chrono::duration<double>(last - first).count()};
}

}  // namespace

// A base video of `seconds` as the clip pipeline exports one (libx264 at its fast preset, so
// key frames 250 pictures apart), with sound.
bool MakeBase(const std::string& path, double seconds, const char* preset = "fast") {
  std::string d = sprintf("%g", seconds);
  auto made = ffmpeg::Exec({}, ffmpeg::Default(), "ffmpeg",
                           {"-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc2=size=720x1280:rate=30:duration=" + d,
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:duration=" + d,
                            "-c:v",
                            "libx264",
                            "-preset",
                            preset,
                            "-pix_fmt",
                            "yuv420p",
                            "-c:a",
                            "aac",
                            "-shortest",
                            path});
  return made.ok();
}

Result<render::Scene> MakeScene(const std::string& dir, const std::string& video, double duration,
                                const tpl::Descriptor* tpl, const std::string& templates) {
  render::SceneInput in;
  in.WorkDir = dir;
  std::filesystem::create_directories(in.WorkDir);
  in.CanvasWidth = kW;
  in.CanvasHeight = kH;
  in.VideoPath = video;
  in.FPS = kFPS;
  in.Duration = duration;
  if (tpl) {
    in.Template = tpl;
    in.Params = tpl::MergeParams(tpl, nullptr).values;
  } else {
    in.BaseScenePath = templates + "/scene/base.html";
  }
  return render::PrepareScene(in);
}

int differing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  int n = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    if (i >= a.size() || i >= b.size() || Decode(a[i]) != Decode(b[i])) ++n;
  return n;
}

double loadAverage() {
  double l[3] = {0, 0, 0};
  return getloadavg(l, 3) > 0 ? l[0] : 0;
}

int main(int argc, char** argv) {
  std::string templates = "assets/templates/html";
  std::vector<double> lengths = {2, 20, 120};
  bool original = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--original") {
      original = true;
    } else if (a.rfind("--lengths=", 0) == 0) {
      lengths.clear();
      std::stringstream list(a.substr(10));
      for (std::string part; std::getline(list, part, ',');) lengths.push_back(std::atof(part.c_str()));
    } else {
      templates = a;
    }
  }
  std::printf("load average at start: %.2f\n", loadAverage());
  std::string work = (std::filesystem::temp_directory_path() / "render-loop-bench").string();
  std::filesystem::create_directories(work);
  std::string clip = work + "/clip.mp4", video = work + "/clip-seek.mp4";
  if (!MakeBase(clip, 3, "ultrafast")) return std::fprintf(stderr, "making the clip failed\n"), 1;
  if (auto c = render::SeekableCopy({}, ffmpeg::Default(), clip, video); !c)
    return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
  auto reg = tpl::NewRegistryWithRoots({templates}, "");
  auto card = reg->Get("title-card");
  if (!card) return std::fprintf(stderr, "%s\n", card.error().message().c_str()), 1;

  struct Scene {
    std::string name;
    render::Scene path, direct;  // over the copy; over the clip itself
  };
  std::vector<Scene> scenes;
  for (int k = 0; k < 2; ++k) {
    const tpl::Descriptor* t = k ? card->get() : nullptr;
    auto p = MakeScene(work + (k ? "/card" : "/base"), video, kDuration, t, templates);
    auto d = MakeScene(work + (k ? "/card-direct" : "/base-direct"), clip, kDuration, t, templates);
    if (!p || !d) return std::fprintf(stderr, "%s\n", (p ? d.error() : p.error()).message().c_str()), 1;
    scenes.push_back({k ? "animated template" : "base scene with video", *p, *d});
  }

  auto pool = render::NewBrowserPool(1);
  if (!pool) return std::fprintf(stderr, "%s\n", pool.error().message().c_str()), 1;
  auto owned_engine = render::NewEngine(pool->get());
  render::Engine& engine = *owned_engine;

  for (const Scene& s : scenes) {
    Collect c, direct;
    std::vector<std::string> plain;
    if (auto r = engine.Render({}, s.path, kW, kH, kFPS, kDuration, c); !r)
      return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    if (auto r = engine.Render({}, s.direct, kW, kH, kFPS, kDuration, direct); !r)
      return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    if (auto r = PlainLoop(**pool, s.path, video, "", &plain); !r)
      return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    int against_plain = differing(plain, c.frames), against_clip = differing(direct.frames, c.frames);
    std::printf("%s: %zu frames checked, %d differ in pixels from the plain loop's, %d from the clip's own\n",
                s.name.c_str(), plain.size(), against_plain, against_clip);
    if (against_plain || against_clip) return 1;
  }

  // Sums per side: frames and seconds of whole runs, frames and seconds of loops.
  struct Sum {
    double frames = 0, whole = 0, loop_frames = 0, loop = 0;
  } engine_sum, plain_sum;
  for (int round = 0; round < 2; ++round) {
    for (const Scene& s : scenes) {
      for (int side = 0; side < 2; ++side) {
        bool eng = (side + round) % 2 == 0;
        auto t = eng ? EngineRun(engine, s.path, clip, work + "/engine.mp4")
                     : PlainRun(**pool, s.path, clip, work + "/plain.mp4");
        if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
        std::printf("round %d %-24s %-6s whole %.2f fps, loop %.2f fps\n", round + 1, s.name.c_str(),
                    eng ? "engine" : "plain", t->frames / t->whole, (t->frames - 1) / t->loop);
        Sum& sum = eng ? engine_sum : plain_sum;
        sum.frames += t->frames;
        sum.whole += t->whole;
        sum.loop_frames += t->frames - 1;
        sum.loop += t->loop;
      }
    }
  }
  double ew = engine_sum.frames / engine_sum.whole, pw = plain_sum.frames / plain_sum.whole;
  double el = engine_sum.loop_frames / engine_sum.loop, pl = plain_sum.loop_frames / plain_sum.loop;
  std::printf("whole runs: engine %.2f fps, plain %.2f fps, ratio %.2f\n", ew, pw, ew / pw);
  std::printf("engine fps: %.2f\nplain fps: %.2f\n", el, pl);

  // The cost of a frame as the base video grows, each length run on the way up and down.
  struct Length {
    double seconds;
    std::string base, page;
    render::Scene scene;
    double loop_frames = 0, loop = 0;
  };
  std::vector<Length> runs;
  for (double sec : lengths) {
    Length l;
    l.seconds = sec;
    l.base = work + sprintf("/base-%g.mp4", sec);
    if (!MakeBase(l.base, sec)) return std::fprintf(stderr, "making the %g s base failed\n", sec), 1;
    l.page = l.base;
    if (!original) {
      l.page = work + sprintf("/base-%g-seek.mp4", sec);
      auto t0 = Clock::now();
      if (auto c = render::SeekableCopy({}, ffmpeg::Default(), l.base, l.page); !c)
        return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
      std::printf("base video %g s: its copy for the page took %.2f s, %.1f MB (the base %.1f MB)\n", sec, since(t0),
                  double(std::filesystem::file_size(l.page)) / 1e6, double(std::filesystem::file_size(l.base)) / 1e6);
    }
    auto scene = MakeScene(work + sprintf("/len-%g", sec), l.page, sec, card->get(), templates);
    if (!scene) return std::fprintf(stderr, "%s\n", scene.error().message().c_str()), 1;
    l.scene = *scene;
    runs.push_back(std::move(l));
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < runs.size(); ++i) order.push_back(i);
  for (size_t i = runs.size(); i-- > 1;) order.push_back(i - 1);
  for (size_t i : order) {
    Length& l = runs[i];
    auto t = EngineRun(engine, l.scene, l.base, work + "/length.mp4", l.seconds);
    if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
    std::printf("base video %5g s (%s): %d frames, loop %.2f fps, %.1f ms per frame\n", l.seconds,
                original ? "seeking in the base itself" : "seeking in its copy", t->frames, (t->frames - 1) / t->loop,
                1000 * t->loop / (t->frames - 1));
    l.loop_frames += t->frames - 1;
    l.loop += t->loop;
  }
  if (!runs.empty()) {
    for (const Length& l : runs)
      std::printf("base video %5g s: %.2f fps, %.1f ms per frame\n", l.seconds, l.loop_frames / l.loop,
                  1000 * l.loop / l.loop_frames);
    const Length& shortest = runs.front();
    const Length& longest = runs.back();
    std::printf("per-frame cost, longest / shortest: %.2f\n",
                (longest.loop / longest.loop_frames) / (shortest.loop / shortest.loop_frames));
  }
  std::filesystem::remove_all(work);
  std::printf("load average at end: %.2f\n", loadAverage());
  std::printf("ratio: %.2f\n", el / pl);
  return 0;
}
