// Watchers: one thread per (canvas, node, kind, task) that polls the backend until the task
// ends, writes the result or the failure into the node (origin "system") and hands result
// URLs to the local cache with the rule that made them.
#include "base/gofmt.h"
#include "base/log.h"
#include "internal/canvasgen/service.h"
#include "internal/crashlog/crashlog.h"

namespace corvanta::canvasgen {

namespace {

json::Value strings(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json::Value ints(const std::vector<int64_t>& v) {
  json::Value a = json::Value::array();
  for (auto i : v) a.push_back(i);
  return a;
}

// A value the writer cannot encode gives an empty rule instead of an error, so the result itself
// is still delivered.
std::string marshalRule(const json::Value& rule) {
  json::Writer w(json::EncodeOptions{true, "", "", false});
  w.value(rule);
  if (w.error()) return {};
  return w.take();
}

// settle compares a commit error with this exact text and leaves a match unlogged, so the wording
// must stay equal to the message commit returns.
const char* kNotAwaiting = "节点已不在等待该任务";

}  // namespace

namespace detail {

std::string imageRule(const apiclient::ImageTask& t) {
  return marshalRule(json::Value::object({{"kind", "image"},
                                          {"model_id", t.model_id},
                                          {"model_name", t.model_name},
                                          {"prompt", t.prompt},
                                          {"ratio", t.ratio},
                                          {"quality", t.quality},
                                          {"count", t.count},
                                          {"ref_images", strings(t.ref_images)},
                                          {"route_ids", ints(t.route_ids)}}));
}

std::string videoRule(const apiclient::VideoTask& t) {
  return marshalRule(json::Value::object({{"kind", "video"},
                                          {"model_id", t.model_id},
                                          {"model_name", t.model_name},
                                          {"prompt", t.prompt},
                                          {"ratio", t.ratio},
                                          {"quality", t.quality},
                                          {"duration", t.duration},
                                          {"gen_mode", t.gen_mode},
                                          {"draft", t.draft},
                                          {"ref_images", strings(t.ref_images)},
                                          {"ref_audio", strings(t.ref_audio)},
                                          {"ref_videos", strings(t.ref_videos)}}));
}

std::string ttsRule(const apiclient::TTSTask& t) {
  return marshalRule(json::Value::object({{"kind", "tts"},
                                          {"voice_id", t.voice_id},
                                          {"voice_name", t.voice_name},
                                          {"text", t.text},
                                          {"rate", t.rate},
                                          {"pitch", t.pitch},
                                          {"volume", t.volume}}));
}

// False when the node has no pending task or now waits for another one. poll uses it to stop, and
// settle to guard its write.
bool awaiting(const canvas::Node& n, int64_t task_id, const std::string& kind) {
  auto p = n.PendingTask();
  return p && p->TaskID == task_id && p->Kind == kind;
}

}  // namespace detail

// What one query found out. With done and failed both false the task is still running; rule is
// filled only once done, and recognition only for asr.
struct Service::outcome {
  bool done = false;
  bool failed = false;
  std::vector<std::string> urls;
  std::string errorMsg;
  std::string rule;
  std::optional<apiclient::ASRResult> recognition;
};

// Where nothing can be watched the signal comes back already set, so the caller can wait on it
// without a special case.
std::shared_ptr<Signal> Service::Watch(const std::string& canvas_id, int64_t project_id, const std::string& node_id) {
  if (!client_ || !store_) return Signal::Done();
  auto c = store_->Load(canvas_id, project_id);
  if (!c) return Signal::Done();
  const canvas::Node* n = c->FindNode(node_id);
  auto pending = n ? n->PendingTask() : std::nullopt;
  if (!pending) return Signal::Done();
  return watch(pending->TaskID, pending->Seq, pending->Kind, nodeRef{canvas_id, project_id, node_id, {}});
}

// Starts a watcher for each node of the canvas that has a pending task. Repeating the call is
// harmless, because watch returns the running watcher's signal for a known key.
void Service::Resume(const std::string& canvas_id, int64_t project_id) {
  if (!client_ || !store_) return;
  auto c = store_->Load(canvas_id, project_id);
  if (!c) {
    log::record(log::Level::Warn, "续接生成轮询失败：加载画布出错",
                {{"canvas", canvas_id}, {"error", c.error().message()}});
    return;
  }
  for (const auto& n : c->Nodes)
    if (auto pending = n.PendingTask())
      watch(pending->TaskID, pending->Seq, pending->Kind, nodeRef{canvas_id, project_id, n.ID, {}});
}

// The caller holds mu_. Only watchers whose ended flag is set are joined; they are past their own
// use of mu_, so the join cannot deadlock.
void Service::reapLocked() {
  std::erase_if(watchers_, [](Watcher& w) {
    if (!w.ended->load()) return false;
    w.thread.join();  // the body has returned; only the thread's exit is left
    return true;
  });
}

// Finds or starts the watcher of a task. Lookup, insertion and thread start share one lock, so two
// callers cannot start two threads for the same key. seq is not part of the key: a later call with
// another seq gets the first watcher's signal.
std::shared_ptr<Signal> Service::watch(int64_t task_id, int seq, const std::string& kind, nodeRef ref) {
  ref.source = canvas::Source{canvas::kOriginSystem, "", ""};
  // For example "c1/n1/video:42" for task 42.
  std::string key = sprintf("%s/%s/%s:%d", ref.canvasID, ref.nodeID, kind, task_id);
  std::lock_guard lk(mu_);
  // Shutdown has already taken the list of threads to join, so a thread started now would be
  // missed.
  if (stopped_) return Signal::Done();
  reapLocked();
  if (auto it = watching_.find(key); it != watching_.end()) return it->second;
  auto sig = std::make_shared<Signal>();
  watching_[key] = sig;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Everything but this is captured by value, since the thread outlives the call; the service
  // itself must live until Shutdown has joined it.
  std::jthread t([this, task_id, seq, kind, ref, key, sig, ended] {
    crashlog::Catch("canvasgen.watch", [&] { poll(task_id, seq, kind, ref); });
    {
      // The key goes before the signal is set, so a caller woken by it who watches again starts a
      // new watcher instead of getting the finished signal.
      std::lock_guard lk(mu_);
      watching_.erase(key);
    }
    sig->Set();
    // Must stay last: from here on reapLocked may join this thread while holding mu_, so nothing
    // after it may take that lock.
    ended->store(true);
  });
  watchers_.push_back(Watcher{std::move(t), ended});
  return sig;
}

// Reloads the canvas each round and asks the backend only while the node still awaits this task.
// The first round runs without a pause, so a task that has already ended is settled at once.
void Service::poll(int64_t task_id, int seq, const std::string& kind, const nodeRef& ref) {
  const auto deadline = std::chrono::steady_clock::now() + maxWatch_;
  for (bool first = true;; first = false) {
    if (!first && !life_.ctx.sleep_for(pollInterval_)) return;
    if (life_.ctx.done()) return;
    auto c = store_->Load(ref.canvasID, ref.projectID);
    if (!c) return;
    const canvas::Node* n = c->FindNode(ref.nodeID);
    if (!n || !detail::awaiting(*n, task_id, kind)) return;
    auto o = fetch(task_id, kind);
    // A query that worked but found the task still running falls through to the deadline check and
    // the next round.
    if (o && *o && ((*o)->done || (*o)->failed)) {
      settle(task_id, seq, kind, ref, **o);
      return;
    }
    if (!o) {
      // Once the context is done the query error needs no log entry, as no further round will
      // follow.
      if (life_.ctx.done()) return;
      log::record(log::Level::Debug, "查询生成任务失败，下一轮重试",
                  {{"kind", kind}, {"task_id", task_id}, {"error", o.error().message()}});
    }
    // Tested after the query, so even a very short limit allows one. The node is left untouched
    // and keeps its pending task, which is what lets Watch or Resume pick it up again.
    if (std::chrono::steady_clock::now() >= deadline) {
      log::record(log::Level::Warn, "生成任务超过轮询上限，暂停轮询（节点仍为生成中，下次启动或 gen_wait 会接上）",
                  {{"canvas", ref.canvasID}, {"node", ref.nodeID}, {"task_id", task_id}});
      return;
    }
  }
}

// An error means that the query failed and poll may retry; a task that failed at the backend is a
// successful fetch with failed set.
Result<std::optional<Service::outcome>> Service::fetch(int64_t task_id, const std::string& kind) {
  outcome o;
  // Any status other than completed or failed leaves both flags false, which poll takes as still
  // running.
  auto fill = [&](int64_t status, const std::string& err) {
    o.done = status == apiclient::kTaskCompleted;
    o.failed = status == apiclient::kTaskFailed;
    o.errorMsg = err;
  };
  const Context& ctx = life_.ctx;
  if (kind == "video") {
    auto t = client_->GetVideoTask(ctx, task_id);
    if (!t) return fail(t.error());
    fill(t->status, t->error_msg);
    if (!t->result_url.empty()) o.urls.push_back(t->result_url);
    if (o.done) o.rule = detail::videoRule(*t);
  } else if (kind == "asr") {
    auto t = client_->GetASRTask(ctx, task_id);
    if (!t) return fail(t.error());
    fill(t->status, t->error_msg);
    o.recognition = apiclient::ASRResult{t->recognition_text, t->recognition_sentences};
  } else if (kind == "tts") {
    auto t = client_->GetTTSTask(ctx, task_id);
    if (!t) return fail(t.error());
    fill(t->status, t->error_msg);
    if (!t->audio_url.empty()) o.urls.push_back(t->audio_url);
    if (o.done) o.rule = detail::ttsRule(*t);
  } else {
    auto t = client_->GetImageTask(ctx, task_id);
    if (!t) return fail(t.error());
    fill(t->status, t->error_msg);
    // All result URLs are kept: settle picks one for the node by seq, while localize gets the
    // whole list.
    o.urls = t->result_urls;
    if (o.done) o.rule = detail::imageRule(*t);
  }
  return std::optional<outcome>(std::move(o));
}

void Service::settle(int64_t task_id, int seq, const std::string& kind, const nodeRef& ref, const outcome& o) {
  // With three URLs, seq 2 gives the third, while seq 5 or -1 falls back to the first; with none
  // the result is "".
  auto pick = [&]() -> std::string {
    if (seq >= 0 && static_cast<size_t>(seq) < o.urls.size()) return o.urls[seq];
    return o.urls.empty() ? std::string() : o.urls.front();
  };
  json::Value extra = json::Value::object();
  std::string error;
  // A completed task without a usable result also sets error below, so the node gets either a
  // result or a reason.
  if (o.failed) {
    error = o.errorMsg.empty() ? "生成失败" : o.errorMsg;
  } else if (kind == "asr") {
    if (o.recognition && !o.recognition->text.empty()) {
      json::Value sentences = json::Value::array();
      for (const auto& seg : o.recognition->segments)
        sentences.push_back(json::Value::object({{"start", seg.start}, {"end", seg.end}, {"text", seg.text}}));
      extra.set("recognition_text", o.recognition->text);
      extra.set("sentences", sentences);
    } else {
      error = "识别结果为空";
    }
  } else {
    std::string url = pick();
    if (!url.empty())
      extra.set("url", url);
    else
      error = kind == "tts" ? "合成结果为空" : "生成结果为空";
  }
  // Repeats poll's check for the commit, because the node may have moved on to another task during
  // the query.
  auto guard = [task_id, kind](const canvas::Node& n) { return detail::awaiting(n, task_id, kind); };
  auto r = commit(detail::settleFields(task_id, seq, kind, extra, error), guard, ref);
  if (!r) {
    if (r.error().message() != kNotAwaiting)
      log::record(
          log::Level::Warn, "生成结果回写节点失败",
          {{"canvas", ref.canvasID}, {"node", ref.nodeID}, {"task_id", task_id}, {"error", r.error().message()}});
    return;
  }
  // Caching comes only after a successful write of a real result; a recorded failure ends here.
  if (!error.empty()) return;
  localize(task_id, kind, o.urls, o.rule);
}

void Service::localize(int64_t task_id, const std::string& kind, const std::vector<std::string>& urls,
                       const std::string& rule) {
  if (!localizer_ || task_id <= 0) return;
  std::vector<localasset::Ref> refs;
  // The index is the position in the backend's list, so skipping an empty entry does not renumber
  // the rest: "a", "", "c" give 0 and 2.
  for (size_t i = 0; i < urls.size(); ++i)
    if (!urls[i].empty()) refs.push_back(localasset::Ref{task_id, static_cast<int>(i), urls[i], rule});
  if (!refs.empty()) (void)localizer_->Sync(kind, refs);
}

// Stops new watchers, cancels the running ones and waits for them. The list is swapped out under
// the lock but joined outside it, since each ending thread needs mu_ to erase its key.
void Service::Shutdown() {
  std::vector<Watcher> watchers;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    watchers.swap(watchers_);
  }
  // Cleared after use so that a second Shutdown does not unsubscribe twice.
  if (unsubscribe_) {
    unsubscribe_();
    unsubscribe_ = nullptr;
  }
  // Must precede the joins; otherwise they could wait until the watchers' tasks end or their time
  // limits run out.
  life_.cancel();
  for (auto& w : watchers) w.thread.join();
}

}  // namespace corvanta::canvasgen
