// Narration voices: every narrated segment synthesised (three at a time) and measured, and
// the one-off voice preview.
#include <condition_variable>
#include <thread>

#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/utf8.h"
#include "internal/clip/errors.h"
#include "internal/clip/road.h"

namespace corvanta::clip {

// Must stay the exact opposite of the own-sound test in scheduleSegment: a segment laid out as
// narrated but never voiced would have no length and be dropped.
bool needsVoice(const Segment& s) { return !s.OST && !s.Text.empty(); }

// Starts one thread per narrated segment, at most three running, and returns the voice files by
// segment Index. After the first error, workers that have not yet begun their synthesis skip it,
// and the whole call fails.
Result<std::map<int64_t, std::string>> synthesizeAll(const Context& ctx, int64_t taskID, const Plan& plan,
                                                     ttsSynth& synth, progressReporter& progress) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < plan.Segments.size(); ++i)
    if (needsVoice(plan.Segments[i])) positions.push_back(i);
  std::map<int64_t, std::string> files;
  if (positions.empty()) return files;
  const int total = static_cast<int>(positions.size());

  std::mutex mu;  // guards firstErr, files, done, running; held while a progress report is made
  std::condition_variable cv;
  std::optional<Error> firstErr;
  int done = 0, running = 0;
  // Declared after the state the workers share, so that on any early exit the threads are joined
  // before that state is destroyed.
  std::vector<std::jthread> workers;
  auto work = [&](size_t pos) {
    const PlanSegment& seg = plan.Segments[pos];
    try {
      bool skip;
      {
        // Held only to read the flag; keeping it through the synthesis would make the workers run
        // one by one.
        std::lock_guard lk(mu);
        skip = firstErr.has_value();
      }
      if (!skip) {
        auto r = synth.synthesize(ctx, {seg.Text, plan.VoiceID, plan.VoiceType, plan.Speed, taskID});
        std::lock_guard lk(mu);
        if (!r) {
          if (!firstErr) firstErr = r.error();
        } else {
          files[seg.Index] = *r;
          ++done;
          // Moves from 10 to 35 as voices finish: 1 of 4 gives 10 + 25 / 4 = 16. Reporting under
          // the lock keeps the numbers from going backwards.
          progress.report("VOICEOK", 10 + std::min(done, total) * 25 / total,
                          done < total ? "正在合成语音" : "语音已合成");
        }
      }
    } catch (...) {
      // An exception leaving a thread would end the program, so it is logged and turned into an
      // error.
      log::record(log::Level::Error, "[剪辑] 语音合成异常",
                  {{"task_id", taskID}, {"pos", pos}, {"panic", guard::describe_current_exception()}});
      std::lock_guard lk(mu);
      if (!firstErr) firstErr = errorf("%w: 合成协程异常", errTTSFailed());
    }
    // Reached after success, failure or skip alike; otherwise the slot would stay taken and the
    // loop below could wait forever.
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  };
  for (size_t pos : positions) {
    if (ctx.done()) break;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running < 3; });
      ++running;
    }
    workers.emplace_back(work, pos);
  }
  // After this no worker is left, so firstErr and files can be read without the lock.
  workers.clear();  // joins
  if (firstErr) return fail(*firstErr);
  if (ctx.done()) return fail(*ctx.err());
  return files;
}

// One unreadable or zero-length voice fails the whole set, since the layout takes its lengths from
// these values.
Result<std::map<int64_t, double>> measureVoices(const Context& ctx, const std::map<int64_t, std::string>& files,
                                                const probeFn& probe) {
  std::map<int64_t, double> out;
  for (const auto& [index, path] : files) {
    if (ctx.done()) return fail(*ctx.err());
    auto info = probe(path);
    if (!info) return fail(errorf("读取片段 %d 语音时长失败: %w", index, info.error()));
    if (info->duration <= 0) return fail(errorf("片段 %d 语音时长为 0: %s", index, path));
    out[index] = info->duration;
  }
  return out;
}

Result<VoiceFile> SynthesizeVoice(const Context& ctx, apiclient::Client* client, const std::string& text,
                                  int64_t voiceID, int voiceType, double speed) {
  if (!client) return fail("语音服务未就绪");
  std::string t(utf8::trim_space(text));
  if (t.empty()) return fail("解说文案不能为空");
  if (voiceID <= 0) return fail("请先选择音色");
  // The preview's synthesiser does not own the client: a non-owning handle keeps it borrowed.
  std::shared_ptr<apiclient::Client> borrowed(client, [](apiclient::Client*) {});
  auto synth = newTTSSynth(borrowed);
  // Task id 0 marks a voice that belongs to no clip task.
  auto path = synth->synthesize(ctx, {t, voiceID, voiceType, normalizeSpeed(speed), 0});
  if (!path) return fail(path.error());
  auto info = defaultProbe(*path);
  if (!info) return fail(errorf("读取语音时长失败: %w", info.error()));
  if (info->duration <= 0) return fail(errorf("语音时长为 0: %s", *path));
  return VoiceFile{*path, info->duration};
}

}  // namespace corvanta::clip
