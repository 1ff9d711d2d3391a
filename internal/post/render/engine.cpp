/*
 * Drives a browser page through time and turns its screenshots into a video. The engine leases a
 * tab, opens the scene, waits until the page reports itself ready, then seeks and captures frame
 * by frame, passing PNGs to a sink through a short queue. One sink pipes them straight into a
 * running ffmpeg; the other stores them as files and encodes on Close. Both take the audio from
 * the base video. Render neither closes nor aborts its sink, so the caller must do that
 * afterwards.
 */
#include "internal/post/render/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "internal/ffmpeg/encoder.h"

namespace corvanta::post::render {

namespace {

using namespace std::chrono_literals;

// Hands a leased tab back to its pool when the call that took it ends, however it ends.
struct LeaseReturn {
  BrowserPool* pool;
  // A reference, so the lease has to be declared before this guard in order to outlive it.
  Lease& lease;
  ~LeaseReturn() { pool->Release(lease); }
};

// The cause is kept in the chain as well as in the text, so callers can still examine the original
// error.
Error wrapped(std::string_view text, const Error& cause) {
  return Error::wrap(std::string(text) + ": " + cause.message(), {cause});
}

// Opens the scene in the leased tab at the canvas size and waits for its readiness.
Result<void> open_scene(Lease& lease, const Scene& scene, int width, int height) {
  auto url = FileURL(scene.Path);
  if (!url) return fail(wrapped("解析场景路径失败", url.error()));
  cdp::Tab& tab = *lease.tab;
  if (auto r = tab.call("Page.bringToFront", json::Value::object(), lease.ctx); !r)
    return fail(wrapped("打开渲染页失败", r.error()));
  // A template reads its own folder, the video and its fonts, and nothing else on the
  // machine; the pool's browser keeps it off the network.
  if (auto r = tab.confine(scene.Readable, lease.ctx); !r) return fail(wrapped("打开渲染页失败", r.error()));
  {
    // One minute for viewport, navigation and body together. The viewport is set first, so the
    // page is laid out at canvas size from its first load.
    auto t = with_timeout(lease.ctx, 60s);
    auto load = [&]() -> Result<void> {
      if (auto r = tab.set_viewport(width, height, t.ctx); !r) return r;
      if (auto r = tab.navigate(*url, t.ctx); !r) return r;
      return tab.wait_visible("body", t.ctx);
    }();
    // The steps sit in a lambda so that the timeout is cancelled on every way out of them.
    t.cancel();
    if (!load) return fail(wrapped("加载场景失败", load.error()));
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The error is looked at before the ready flag, so a scene that sets both is reported as failed.
  const std::string probe =
      "(function(){if(window.__POST_ERROR__)return 'err:'+String(window.__POST_ERROR__);"
      "return window.__POST_READY__===true?'ok':'wait';})()";
  for (;;) {
    // Each probe has a limit of its own, so a hung page can't hold the loop beyond it.
    auto t = with_timeout(lease.ctx, 10s);
    auto v = tab.evaluate(probe, false, t.ctx);
    t.cancel();
    if (!v) return fail(wrapped("检查场景状态失败", v.error()));
    if (*v == "ok") return {};
    if (v->starts_with("err:")) return fail(Error("场景初始化失败: " + v->substr(4)));
    // Tested after a probe, so a scene that becomes ready late still gets through if that probe
    // sees it.
    if (std::chrono::steady_clock::now() > deadline) return fail(Error("场景初始化超时"));
    if (!lease.ctx.sleep_for(120ms)) return fail(*lease.ctx.err());
  }
}

// The frame at t as the browser sends it (base64 PNG): decoding is left to the caller, so
// that it can overlap the next seek.
Result<std::string> seek_and_capture(cdp::Tab& tab, const Context& ctx, double t, std::chrono::seconds limit) {
  // The limit covers the seek and the screenshot together, not each of them.
  auto tc = with_timeout(ctx, limit);
  auto out = [&]() -> Result<std::string> {
    if (auto r = tab.evaluate(sprintf("window.__POST_SEEK__(%f)", t), true, tc.ctx); !r) return fail(r.error());
    return tab.screenshot_png_base64(tc.ctx);
  }();
  tc.cancel();
  return out;
}

}  // namespace

// Rounds to the nearest frame and never answers less than one: 2.5 s at 30 fps gives 75, a
// duration of 0 gives 1. A rate of 0 or below counts as 30.
int FrameCount(double duration, int fps) {
  int f = fps > 0 ? fps : 30;
  double n = std::round(duration * f);
  return n <= 0 ? 1 : int(n);
}

std::unique_ptr<Engine> NewEngine(BrowserPool* pool) { return std::unique_ptr<Engine>(new Engine(pool)); }

Result<void> Engine::Render(const Context& ctx, const Scene& scene, int width, int height, int fps, double duration,
                            FrameSink& sink, const Progress& progress) {
  if (!pool_) return fail(Error("浏览器渲染池未就绪"));
  if (width <= 0 || height <= 0) return fail(Error("场景画布无效"));
  // The same fallback as in FrameCount, so the number of frames and their times rest on one rate.
  int f = fps > 0 ? fps : 30;
  int n = FrameCount(duration, f);
  auto lease = pool_->Acquire(ctx);
  if (!lease) return fail(lease.error());
  // Declared before the feeder, so the tab goes back to the pool after that thread has ended.
  LeaseReturn give_back{pool_, *lease};
  if (auto r = open_scene(*lease, scene, width, height); !r) return r;

  // The sink is fed on a thread of its own, behind the capture, so the encoder and the
  // browser work at the same time; the frames reach it in order. The feeder also decodes
  // the browser's base64, so the tab seeks the next frame meanwhile.
  std::mutex mu;  // guards queue, sink_error, finished, written
  // Serves both directions: the feeder waits for a frame, the capture loop waits for room or for a
  // sink error.
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::optional<Error> sink_error;
  bool finished = false;
  int written = 0;
  std::jthread feeder = guard::thread("post.render.sink", [&] {
    for (int index = 0;; ++index) {
      std::string encoded;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || finished; });
        // Reached with an empty queue only once finished is set, so frames queued before the stop
        // are still written.
        if (queue.empty()) return;
        encoded = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();
      }
      // Decoding and writing run without the lock; otherwise the capture loop could not queue a
      // frame meanwhile.
      auto png = base64_decode(encoded);
      encoded = {};
      Result<void> w = png ? sink.WritePNG(std::move(*png))
                           : Result<void>(fail(wrapped(sprintf("渲染第 %d 帧失败", index), png.error())));
      std::lock_guard lock(mu);
      if (!w) {
        // Recorded before the wake-up, so a capture loop waiting on a full queue finds the error
        // and gives up.
        sink_error = w.error();
        queue.clear();
        cv.notify_all();
        return;
      }
      ++written;
      // Called on the feeder's thread with mu held, so a slow callback also holds up the capture
      // loop.
      if (progress) progress(written, n);
      cv.notify_all();
    }
  });
  // Has to run before every return once the feeder exists: the jthread destructor joins but does
  // not set finished, and the feeder would wait on an empty queue for good.
  auto stop_feeder = [&] {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
    if (feeder.joinable()) feeder.join();
  };

  for (int i = 0; i < n; ++i) {
    if (ctx.done()) {
      stop_feeder();
      return fail(*ctx.err());
    }
    // The time is computed from the index, not summed up, so rounding errors don't build up: frame
    // 45 at 30 fps is exactly 1.5 s.
    auto shot = seek_and_capture(*lease->tab, lease->ctx, double(i) / f, 20s);
    if (!shot) {
      stop_feeder();
      return fail(wrapped(sprintf("渲染第 %d 帧失败", i), shot.error()));
    }
    std::unique_lock lock(mu);
    // At most two encoded frames wait in the queue, which bounds memory when the encoder is slower
    // than the browser.
    cv.wait(lock, [&] { return queue.size() < 2 || sink_error; });
    // Leaving the loop body releases the lock, which stop_feeder needs to take next.
    if (sink_error) break;
    queue.push_back(std::move(*shot));
    cv.notify_all();
  }
  stop_feeder();
  // Read without the lock because the feeder has been joined. This also catches a failure on the
  // last frames, after the loop had stopped looking.
  if (sink_error) return fail(*sink_error);
  return {};
}

Result<std::string> Engine::CaptureFrame(const Context& ctx, const Scene& scene, int width, int height, double t) {
  if (!pool_) return fail(Error("浏览器渲染池未就绪"));
  auto lease = pool_->Acquire(ctx);
  if (!lease) return fail(lease.error());
  LeaseReturn give_back{pool_, *lease};
  if (auto r = open_scene(*lease, scene, width, height); !r) return fail(r.error());
  // A single still gets 60 s, against 20 s for a frame of a full render.
  auto shot = seek_and_capture(*lease->tab, lease->ctx, t, 60s);
  if (!shot) return fail(wrapped("截取预览帧失败", shot.error()));
  auto png = base64_decode(*shot);
  if (!png) return fail(wrapped("截取预览帧失败", png.error()));
  return png;
}

// Opens the scene just as a render would, then asks the page which part of the canvas shows the
// video. The answer is accepted only as an object with four finite numbers.
Result<VisiblePart> Engine::MeasureVisible(const Context& ctx, const Scene& scene, int width, int height) {
  if (!pool_) return fail(Error("浏览器渲染池未就绪"));
  if (width <= 0 || height <= 0) return fail(Error("场景画布无效"));
  auto lease = pool_->Acquire(ctx);
  if (!lease) return fail(lease.error());
  LeaseReturn give_back{pool_, *lease};
  if (auto r = open_scene(*lease, scene, width, height); !r) return fail(r.error());
  auto t = with_timeout(lease->ctx, 10s);
  // Sent as JSON text. A page without the function answers "null", which parses but fails the
  // object check below.
  auto v = lease->tab->evaluate("JSON.stringify(window.__POST_VISIBLE__?window.__POST_VISIBLE__():null)", false, t.ctx);
  t.cancel();
  if (!v) return fail(wrapped("测量视频可见区域失败", v.error()));
  auto parsed = json::parse(*v);
  if (!parsed || !parsed->is_object()) return fail(wrapped("测量视频可见区域失败", Error("页面没有给出视频区域")));
  // A missing or non-numeric member becomes NaN, so the finiteness check below covers it too.
  auto num = [&](std::string_view key) {
    const json::Value* m = parsed->find(key);
    return m && m->is_number() ? m->as_double() : std::nan("");
  };
  VisiblePart part{num("x"), num("y"), num("width"), num("height")};
  for (double x : {part.X, part.Y, part.W, part.H})
    if (!std::isfinite(x)) return fail(wrapped("测量视频可见区域失败", Error("页面给出的视频区域无效")));
  return part;
}

// Makes a copy in which every picture is a keyframe (-g 1), so seeking to any time needs no
// earlier frames. A quantiser of 0 at the fastest preset trades file size for speed without losing
// picture quality, and the audio, where there is any, is copied.
Result<void> SeekableCopy(const Context& ctx, const ffmpeg::Toolchain& tc, const std::string& video,
                          const std::string& output) {
  // Timestamps pass through untouched (-copyts, the input's time base, no frame dropped or
  // repeated), so a time in the page names the same picture in both files.
  auto run = ffmpeg::Exec(ctx, tc, ffmpeg::BinaryFFmpeg,
                          {"-hide_banner",   "-y",      "-copyts",   "-i",          video,  "-map", "0:v:0",
                           "-map",           "0:a?",    "-sn",       "-dn",         "-c:a", "copy", "-c:v",
                           "libx264",        "-preset", "ultrafast", "-qp",         "0",    "-g",   "1",
                           "-enc_time_base", "-1",      "-fps_mode", "passthrough", output});
  // A failed or cancelled run may leave a partial file, which is removed so that it can't be taken
  // for a finished copy.
  if (!run.ok()) {
    ::unlink(output.c_str());
    if (auto e = ctx.err()) return fail(*e);
    return fail(wrapped("生成渲染用视频失败", *run.error));
  }
  return {};
}

namespace {

// The output half of the command, shared by both sinks so that their files have the same form.
// -shortest ends the result with the shorter of picture and audio, and faststart moves the index
// to the front so playback can begin before the whole file has loaded. The output path must come
// last.
std::vector<std::string> tail_args(const std::vector<std::string>& enc, const std::string& output) {
  std::vector<std::string> a = enc;
  for (const char* s : {"-pix_fmt", "yuv420p", "-c:a", "copy", "-shortest", "-movflags", "+faststart"}) a.push_back(s);
  a.push_back(output);
  return a;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::unique_ptr<PipeSink>> NewPipeSink(const Context& ctx, const ffmpeg::Toolchain& tc,
                                              const std::string& base_video, int fps, const std::string& output) {
  if (auto r = filepath::mkdir_all(filepath::dir(output), 0755); !r)
    return fail(wrapped("创建后期输出目录失败", r.error()));
  // Input 0 is the stream of PNGs on stdin, input 1 the base video, used for its audio alone; the
  // question mark lets a silent video pass.
  std::vector<std::string> args = {
      "-hide_banner", "-y",     "-f", "image2pipe", "-framerate", std::to_string(fps > 0 ? fps : 30),
      "-i",           "pipe:0", "-i", base_video,   "-map",       "0:v",
      "-map",         "1:a?"};
  auto enc = tail_args(ffmpeg::VideoEncodeArgs(ffmpeg::EncodeMode::Quality).args, output);
  args.insert(args.end(), enc.begin(), enc.end());
  // Started with a blank context: the caller's cancellation reaches the process through the watch
  // set up below.
  auto proc = ffmpeg::StartWithStdin(Context{}, tc, ffmpeg::BinaryFFmpeg, "", args);
  if (!proc) return fail(wrapped("启动编码进程失败", proc.error()));
  auto sink = std::unique_ptr<PipeSink>(new PipeSink());
  sink->proc_ = std::move(*proc);
  sink->output_ = output;
  ffmpeg::StreamProcess* raw = sink->proc_.get();
  // The watch holds a bare pointer to the process, so Close and Abort drop it before they finish
  // with the process.
  sink->watch_ = ctx.on_done([raw] { raw->Abort(); });
  return sink;
}

// Ends an encoder that was never closed; after Close or an earlier Abort this does nothing.
PipeSink::~PipeSink() { Abort(); }

Result<void> PipeSink::WritePNG(std::string png) {
  // Held for the whole frame, so Close and Abort can't cut in between two parts of one PNG. The
  // cancellation watch goes to the process directly and does not need this lock.
  std::lock_guard lock(mu_);
  if (closed_) return fail(Error("编码管道已关闭"));
  std::string_view rest = png;
  // A write may take just part of the data, so it goes on with what is left.
  while (!rest.empty()) {
    auto n = proc_->Write(rest);
    if (!n) {
      closed_ = true;
      // The encoder has mostly ended by itself (a full disk, say): why it did says more than
      // the broken pipe, so its outcome comes first among the causes.
      Error err = wrapped("写入编码管道失败", n.error());
      ffmpeg::ExecOutcome ended = proc_->Close();
      proc_->Abort();
      if (ended.error) err = Error::wrap(err.message(), {*ended.error, err});
      return fail(std::move(err));
    }
    rest.remove_prefix(*n);
  }
  return {};
}

// Ends the stream and waits for the encoder. closed_ is set first, which turns a later Abort,
// including the destructor's, into a no-op. The wait itself happens outside the lock.
Result<std::string> PipeSink::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return output_;
    closed_ = true;
  }
  watch_ = {};
  auto out = proc_->Close();
  if (!out.ok()) return fail(wrapped("后期编码失败", *out.error));
  // A clean exit is not taken as proof of a result; the file has to be there as well.
  if (!exists(output_)) return fail(wrapped("包装版未生成", Error("stat " + output_ + ": no such file or directory")));
  return output_;
}

void PipeSink::Abort() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  watch_ = {};
  proc_->Abort();
}

Result<std::unique_ptr<DirSink>> NewDirSink(const Context& ctx, const ffmpeg::Toolchain& tc, const std::string& dir,
                                            int fps, const std::string& base_video, const std::string& output) {
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(wrapped("创建帧目录失败", r.error()));
  if (auto r = filepath::mkdir_all(filepath::dir(output), 0755); !r)
    return fail(wrapped("创建后期输出目录失败", r.error()));
  // Context and toolchain are kept because no ffmpeg runs until Close.
  auto s = std::unique_ptr<DirSink>(new DirSink());
  s->ctx_ = ctx;
  s->tc_ = tc;
  s->dir_ = dir;
  s->base_ = base_video;
  s->output_ = output;
  s->fps_ = fps > 0 ? fps : 30;
  return s;
}

Result<void> DirSink::WritePNG(std::string png) {
  // Raised before use, so the first file is frame_000001.png, matching -start_number 1 in Close.
  // The padded number has to agree with the input pattern there.
  ++index_;
  std::string path = filepath::join({dir_, sprintf("frame_%06d.png", index_)});
  if (auto w = filepath::write_file(path, png, 0644); !w) return fail(wrapped("写入临时帧失败", w.error()));
  return {};
}

Result<std::string> DirSink::Close() {
  // Passed as a function because EncodeVideoInDir supplies the encoder arguments; the rest of the
  // command stays the same whatever it hands in.
  auto build = [&](const std::vector<std::string>& enc) {
    std::vector<std::string> a = {"-hide_banner",
                                  "-y",
                                  "-framerate",
                                  std::to_string(fps_),
                                  "-start_number",
                                  "1",
                                  "-i",
                                  filepath::join({dir_, "frame_%06d.png"}),
                                  "-i",
                                  base_,
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "1:a?"};
    auto t = tail_args(enc, output_);
    a.insert(a.end(), t.begin(), t.end());
    return a;
  };
  // The frame files stay in their folder whether or not the encode succeeds.
  if (auto r = ffmpeg::EncodeVideoInDir(ctx_, tc_, "", ffmpeg::EncodeMode::Quality, build); !r)
    return fail(wrapped("后期编码失败", r.error()));
  if (!exists(output_)) return fail(wrapped("包装版未生成", Error("stat " + output_ + ": no such file or directory")));
  return output_;
}

}  // namespace corvanta::post::render
