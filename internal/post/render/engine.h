// The scene engine: opens a scene page in a tab of a browser pool at the canvas size, waits
// until the page is ready, then seeks it frame by frame and captures PNG screenshots. Render
// feeds a frame sink (ffmpeg through a pipe or a folder of numbered PNGs); CaptureFrame
// returns one frame for previews. Both block on the caller's thread and hold one tab.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/render/pool.h"
#include "internal/post/render/scene.h"

namespace corvanta::post::render {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Abort() = 0;
  virtual Result<std::string> Close() = 0;
  virtual Result<void> WritePNG(std::string png) = 0;
};

using Progress = std::function<void(int done, int total)>;

// Number of frames for a duration: duration × fps rounded half away from zero, at least 1.
int FrameCount(double duration, int fps);

// The part of the video picture that the scene shows, as fractions of the picture's width
// and height: a slot with cover fit crops the video to the slot's shape.
struct VisiblePart {
  double X = 0, Y = 0, W = 1, H = 1;
};

// A copy of `video` for the scene page to seek in: each picture is a key frame and coded
// without loss, so a seek decodes one picture however long the video is, and the page shows
// the very pictures (and times) of `video`. The sound is copied as it is, so the page's time
// line starts where the video's does. Blocks for the encode; the end of `ctx` kills ffmpeg
// and answers the context's error; ffmpeg's failure is "生成渲染用视频失败: %w".
Result<void> SeekableCopy(const Context& ctx, const ffmpeg::Toolchain& tc, const std::string& video,
                          const std::string& output);

// Holds no state of its own: several threads may render through one engine at once, each
// on a tab of its own from the pool. Render and CaptureFrame block the caller until done,
// failed or cancelled; Render calls the sink's WritePNG and `progress` on a feeder thread
// of its own, one frame at a time and in order, and joins it before it returns.
class Engine {
 public:
  // Renders every frame of the scene into `sink` (left open for the caller). While the sink
  // takes one frame, the tab already seeks and captures the next.
  // The scene's tab loads nothing but what the scene may read (Scene::Readable).
  Result<void> Render(const Context& ctx, const Scene& scene, int width, int height, int fps, double duration,
                      FrameSink& sink, const Progress& progress = {});
  Result<std::string> CaptureFrame(const Context& ctx, const Scene& scene, int width, int height, double t);
  // Opens the scene as Render does and measures which part of the video its slot shows once
  // the page is ready (at time 0). "测量视频可见区域失败: %w" when the page cannot say.
  Result<VisiblePart> MeasureVisible(const Context& ctx, const Scene& scene, int width, int height);

 private:
  explicit Engine(BrowserPool* pool) : pool_(pool) {}
  friend std::unique_ptr<Engine> NewEngine(BrowserPool* pool);
  BrowserPool* pool_;
};

// An engine rendering through `pool`, which must outlive it; nothing else is set up.
std::unique_ptr<Engine> NewEngine(BrowserPool* pool);

// Frames piped into a running ffmpeg (image2pipe), muxed with the base video's audio.
// WritePNG blocks while the encoder's pipe is full; Close blocks up to 30 s for the encoder
// to finish. Abort and Close may come from any thread but wait for a write under way; the
// end of the context given to NewPipeSink kills the encoder at once, which ends such a write.
class PipeSink : public FrameSink {
 public:
  ~PipeSink() override;
  void Abort() override;
  Result<std::string> Close() override;
  Result<void> WritePNG(std::string png) override;

 private:
  PipeSink() = default;
  friend Result<std::unique_ptr<PipeSink>> NewPipeSink(const Context& ctx, const ffmpeg::Toolchain& tc,
                                                       const std::string& base_video, int fps,
                                                       const std::string& output);
  std::unique_ptr<ffmpeg::StreamProcess> proc_;
  std::string output_;
  Context::Callback watch_;
  std::mutex mu_;  // guards closed_ and writes to proc_
  bool closed_ = false;
};

// Numbered PNG files, encoded on Close.
class DirSink : public FrameSink {
 public:
  void Abort() override {}
  Result<std::string> Close() override;
  Result<void> WritePNG(std::string png) override;

 private:
  DirSink() = default;
  friend Result<std::unique_ptr<DirSink>> NewDirSink(const Context& ctx, const ffmpeg::Toolchain& tc,
                                                     const std::string& dir, int fps, const std::string& base_video,
                                                     const std::string& output);
  Context ctx_;
  ffmpeg::Toolchain tc_;
  std::string dir_, base_, output_;
  int fps_ = 30;
  int index_ = 0;
};

// Starts the encoder of a PipeSink (the end of `ctx` kills it); "创建后期输出目录失败: %w" or
// "启动编码进程失败: %w" when that fails.
Result<std::unique_ptr<PipeSink>> NewPipeSink(const Context& ctx, const ffmpeg::Toolchain& tc,
                                              const std::string& base_video, int fps, const std::string& output);
// Makes the frames folder and the output's folder of a DirSink (fps 0 or less: 30).
Result<std::unique_ptr<DirSink>> NewDirSink(const Context& ctx, const ffmpeg::Toolchain& tc, const std::string& dir,
                                            int fps, const std::string& base_video, const std::string& output);

}  // namespace corvanta::post::render
