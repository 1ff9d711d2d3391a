/*
 * Runs the submission of a canvas node from its settings to the backend's order and writes the
 * stages back as canvas patches. Submit locks the node, merges and validates the settings,
 * resolves references, commits a pending marker, places the order, and then either settles the
 * node at once or hands the task number to a watcher. The checks before the marker leave the
 * canvas untouched; after it, a failed order is written to the node through failNode. The writes
 * go through commit, which reloads the canvas for each attempt. The set of nodes being submitted
 * is shared between threads under the service's lock.
 */
#include "internal/canvasgen/service.h"

#include "base/gofmt.h"
#include "base/timefmt.h"
#include "internal/assetref/assetref.h"

namespace corvanta::canvasgen {

namespace {

const char* kBusy = "该节点正在生成中，请等当前任务出结果后再提交";

// Records the local files of user patches as they are accepted.
struct PlacementSink : event::Sink {
  std::shared_ptr<canvasref::LocalFiles> files;
  Result<void> Deliver(const event::ExecEvent& ev) override {
    // Other payload types pass by unnoticed, and the answer is success either way, so this sink
    // never reports a delivery failure.
    if (const auto* p = std::get_if<event::CanvasPatchPayload>(&ev.Payload)) files->PlacePatch(p->Patch);
    return {};
  }
};

// Returns an empty function when there is no repository. Otherwise the function keeps the
// repository alive through its own shared pointer.
canvasref::LocalFiles::PlacedEarlier placedEarlier(std::shared_ptr<history::Repo> repo) {
  if (!repo) return {};
  // The user's own patches, and the assistant's placements of local media (and of its media
  // tools' products), which may be connected as references at once, also after a restart.
  return [repo](const std::string& path) {
    // A failed lookup counts as not placed, so a database error leads to a refusal rather than an
    // upload.
    auto r = repo->UserPatchMentions(path);
    if (r && *r) return true;
    auto a = repo->AgentPlacedLocalFile(path);
    return a && *a;
  };
}

json::Value taskRef(int64_t task_id, int seq, const std::string& kind) {
  return json::Value::object({{"task_id", task_id}, {"seq", seq}, {"kind", kind}});
}

// The backend's answer in one shape for the four kinds. Only the image branch fills urls; a task
// number below 1 together with no urls is treated by Submit as no answer.
struct ordered {
  int64_t taskID = 0;
  std::vector<std::string> urls;
};

// Builds the request of the given kind and sends it. Speech kinds ignore `refs`: the recognition
// audio travels in s.audioURL, which Submit has already turned into an address the backend can
// use. Any kind not named here is ordered as an image, so a new kind needs its own branch.
Result<ordered> order(Client& c, const std::string& kind, const settings& s, const canvasref::Refs& refs) {
  ordered out;
  if (kind == "asr") {
    apiclient::ASRRecognizeRequest req;
    req.model_id = s.modelID;
    req.audio_url = s.audioURL;
    req.language_hints = s.languageHints;
    auto r = c.RecognizeAudio(req);
    if (!r) return fail(r.error());
    out.taskID = r->task_id;
  } else if (kind == "tts") {
    apiclient::TTSSynthesizeRequest req;
    req.voice_id = s.voiceID;
    req.text = s.text;
    req.rate = s.rate;
    req.pitch = s.pitch;
    req.volume = s.volume;
    auto r = c.SynthesizeText(req);
    if (!r) return fail(r.error());
    out.taskID = r->task_id;
  } else if (kind == "video") {
    apiclient::VideoGenerateRequest req;
    req.model_id = s.modelID;
    req.prompt = s.prompt;
    req.ratio = s.ratio;
    req.quality = s.quality;
    req.gen_mode = s.genMode;
    req.duration = s.seconds;
    req.draft = s.draft;
    req.ref_images = refs.Images;
    req.ref_videos = refs.Videos;
    req.ref_audio = refs.Audios;
    auto r = c.GenerateVideo(req);
    if (!r) return fail(r.error());
    out.taskID = r->task_id;
  } else {
    apiclient::ImageGenerateRequest req;
    req.model_id = s.modelID;
    req.prompt = s.prompt;
    req.ratio = s.ratio;
    req.quality = s.quality;
    req.count = s.num;
    req.ref_images = refs.Images;
    auto r = c.GenerateImage(req);
    if (!r) return fail(r.error());
    out.taskID = r->task_id;
    out.urls = r->urls;
  }
  return out;
}

}  // namespace

const Error& ErrUnsupported() {
  static const Error e = Error::sentinel("该类型节点不支持生成");
  return e;
}

namespace detail {

// Wipes the previous run's result along with writing the settings, so a node generated twice does
// not show its old media while running. A null value removes the key from the node's data. The
// task number is 0 because none is known yet; submit_pending with its kind and time marks that
// gap.
json::Value markFields(const std::string& kind, const settings& s, int64_t now_ms) {
  json::Value data = s.fields(kind);
  data.set("url", "");
  data.set("task_id", 0);
  data.set("result_seq", 0);
  data.set("local_path", nullptr);
  data.set("local_source", nullptr);
  if (kind == "asr") {
    data.set("recognition_text", "");
    data.set("sentences", nullptr);
  } else if (kind == "tts") {
    data.set("audio_url", "");
  } else if (kind == "video") {
    data.set("cover", "");
  }
  data.set("submit_pending", json::to_value(canvas::PendingSubmit{kind, now_ms}));
  return json::Value::object(
      {{"status", "running"}, {"error", ""}, {"task_ref", taskRef(0, 0, kind)}, {"data", std::move(data)}});
}

// An empty `error` means success. For task 7 of kind "image" with extra {url: u}, the status is
// "done" and the data holds task_id 7, result_seq 0 and url u, with submit_pending removed. With
// an error, `extra` is ignored and the status is "failed".
json::Value settleFields(int64_t task_id, int seq, const std::string& kind, const json::Value& extra,
                         const std::string& error) {
  json::Value data = json::Value::object({{"submit_pending", nullptr}, {"task_id", task_id}, {"result_seq", seq}});
  if (error.empty())
    for (const auto& m : extra.as_object()) data.set(m.key, m.value);
  return json::Value::object({{"status", error.empty() ? "done" : "failed"},
                              {"error", error},
                              {"task_ref", taskRef(task_id, seq, kind)},
                              {"data", std::move(data)}});
}

}  // namespace detail

// The resolver is built from the member localizer_, not the parameter, which has been moved from
// by then. This relies on localizer_ being declared before refs_ in the class.
Service::Service(std::shared_ptr<canvas::Store> store, std::shared_ptr<Client> client,
                 std::shared_ptr<Localizer> localizer, std::shared_ptr<Tracker> tracker, Options opts)
    : store_(std::move(store)),
      client_(std::move(client)),
      localizer_(std::move(localizer)),
      tracker_(std::move(tracker)),
      refs_(localizer_, std::make_shared<canvasref::LocalFiles>(opts.allowedFolders, placedEarlier(opts.history)),
            opts.ensureRemote),
      pollInterval_(opts.pollInterval),
      maxWatch_(opts.maxWatch),
      life_(with_cancel(Context::background())) {
  if (opts.bus) {
    auto sink = std::make_shared<PlacementSink>();
    // The sink shares the resolver's own record, so a file placed by a user patch is known to the
    // next reference lookup.
    sink->files = refs_.localFiles();
    unsubscribe_ = opts.bus->SubscribeAll(sink);
  }
}

Service::~Service() { Shutdown(); }

// Returns the function that frees the node again, or null with `busy` filled in. The function
// captures `this`, so it must run while the service exists. Keys join both ids, as in
// "canvas-1/img".
std::function<void()> Service::lockSubmit(const std::string& canvas_id, const std::string& node_id, Error* busy) {
  std::string key = canvas_id + "/" + node_id;
  std::lock_guard lk(mu_);
  if (submitting_.count(key)) {
    *busy = Error(kBusy);
    return nullptr;
  }
  submitting_.insert(key);
  return [this, key] {
    std::lock_guard lk(mu_);
    submitting_.erase(key);
  };
}

bool Service::Submitting(const std::string& canvas_id, const std::string& node_id) {
  std::lock_guard lk(mu_);
  return submitting_.contains(canvas_id + "/" + node_id);
}

// Writes `fields` to the node and returns the new revision. Each of up to three attempts loads the
// canvas afresh, so the patch is based on the current revision and the guard judges the current
// node. Only a conflict or revision gap is retried; other errors end the loop at once.
Result<int64_t> Service::commit(const json::Value& fields, const Guard& guard, const nodeRef& ref) {
  Result<int64_t> last = fail("画布补丁冲突");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto c = store_->Load(ref.canvasID, ref.projectID);
    if (!c) return fail(c.error());
    const canvas::Node* n = c->FindNode(ref.nodeID);
    // With a guard, a removed node counts as no longer waiting rather than as missing.
    if (guard && (!n || !guard(*n))) return fail("节点已不在等待该任务");
    if (!n) return fail(sprintf("节点 %s 不存在", ref.nodeID));
    canvas::Patch p;
    p.CanvasID = ref.canvasID;
    p.BaseRevision = c->Revision;
    canvas::Op op;
    op.Type = canvas::kOpUpdateNode;
    op.NodeID = ref.nodeID;
    op.Fields = fields;
    p.Ops.push_back(std::move(op));
    p.Source = ref.source;
    auto accepted = store_->Submit(p, ref.projectID);
    if (accepted) return accepted->Revision;
    if (!is(accepted.error(), canvas::ErrPatchConflict()) && !is(accepted.error(), canvas::ErrRevisionGap()))
      return fail(accepted.error());
    last = fail(accepted.error());
  }
  return last;
}

// Never returns a revision: the result is a failure even when the write succeeds. If the write
// fails too, the message carries both texts, but the wrapped error is the write's.
Result<int64_t> Service::failNode(const Error& cause, const nodeRef& ref) {
  json::Value fields = json::Value::object(
      {{"status", "failed"}, {"error", cause.message()}, {"data", json::Value::object({{"submit_pending", nullptr}})}});
  if (auto r = commit(fields, nullptr, ref); !r)
    return fail(errorf("提交生成失败（%v），回写节点状态也失败: %w", cause.message(), r.error()));
  return fail(errorf("提交生成失败: %w", cause));
}

void Service::track(int64_t task_id, int seq, const std::string& kind, const nodeRef& ref) {
  if (tracker_ && task_id > 0) tracker_->TrackNodeTask(ref.canvasID, ref.nodeID, kind, task_id, seq);
}

Result<SubmitOut> Service::Submit(const SubmitIn& in) {
  if (!client_ || !store_) return fail("生成服务尚未就绪");
  Error busy("");
  auto release = lockSubmit(in.CanvasID, in.NodeID, &busy);
  if (!release) return fail(busy);
  // Frees the node on every way out of Submit, early returns included.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  auto c = store_->Load(in.CanvasID, in.ProjectID);
  if (!c) return fail(c.error());
  const canvas::Node* n = c->FindNode(in.NodeID);
  if (!n) return fail(sprintf("节点 %s 不存在", in.NodeID));
  auto spec = specOf(n->Type);
  if (!spec) return fail(errorf("%w：%s", ErrUnsupported(), n->Type));
  // The lock covers only submissions under way. This catches a node whose earlier submission has
  // returned while its task still runs.
  if (n->PendingTask()) return fail(kBusy);
  settings s = merge(*n, in.Params);
  if (auto v = validate(s, spec->kind); !v) return fail(v.error());

  // What the user hands over with a submission is theirs to upload.
  if (in.Source.Origin == canvas::kOriginUser) {
    if (in.Params.AudioURL) refs_.localFiles()->Place(*in.Params.AudioURL);
    if (in.Params.RefMedia)
      for (const auto& m : *in.Params.RefMedia) {
        refs_.localFiles()->Place(m.LocalPath);
        refs_.localFiles()->Place(m.URL);
      }
  }

  auto refs = refs_.Resolve(*c, in.NodeID, s.refMedia, spec->refKinds);
  if (!refs) return fail(refs.error());
  // Recognition audio goes through the same resolver as media nodes, by way of a made-up node. A
  // local path fills local_path and leaves url empty; a remote address does the reverse. The
  // resolved address replaces the setting and is therefore what the marker writes to the node.
  if (spec->kind == "asr" && !s.audioURL.empty()) {
    canvas::Node audio;
    bool local = assetref::IsLocalPath(s.audioURL);
    audio.Data = json::Value::object({{"url", local ? std::string() : s.audioURL},
                                      {"local_path", local ? s.audioURL : std::string()},
                                      {"local_source", local}});
    auto url = refs_.Node(audio);
    if (!url) return fail(errorf("音频地址解析失败: %w", url.error()));
    s.audioURL = *url;
  }

  nodeRef ref{in.CanvasID, in.ProjectID, in.NodeID, in.Source};
  const std::string& kind = spec->kind;
  // Committed before the order, so a canvas that cannot be written costs no generation.
  if (auto r =
          commit(detail::markFields(kind, s, timefmt::unix_millis(std::chrono::system_clock::now())), nullptr, ref);
      !r)
    return fail(r.error());

  auto o = order(*client_, kind, s, *refs);
  if (o && o->taskID < 1 && o->urls.empty()) o = fail("服务端既没返回产出地址也没返回任务号");
  if (!o) return fail(failNode(o.error(), ref).error());

  SubmitOut out;
  out.NodeID = in.NodeID;
  out.TaskID = o->taskID;
  out.URLs = o->urls;
  out.RefImages = refs->Images;
  out.RefVideos = refs->Videos;
  out.RefAudio = refs->Audios;

  // The node gets the first address only; the rest reach the caller through `out` and the cache
  // through localize.
  if (!o->urls.empty()) {
    out.Status = "done";
    auto rev =
        commit(detail::settleFields(o->taskID, 0, kind, json::Value::object({{"url", o->urls[0]}}), ""), nullptr, ref);
    if (!rev) return fail(errorf("已出图（任务 %d），但回写节点失败: %w", o->taskID, rev.error()));
    out.Revision = *rev;
    track(o->taskID, 0, kind, ref);
    // Built from the settings just sent, as no task has been read back that could supply the rule.
    apiclient::ImageTask t;
    t.model_id = s.modelID;
    t.prompt = s.prompt;
    t.ratio = s.ratio;
    t.quality = s.quality;
    t.count = s.num;
    t.ref_images = refs->Images;
    localize(o->taskID, kind, o->urls, detail::imageRule(t));
    return out;
  }

  out.Status = "running";
  json::Value fields = json::Value::object(
      {{"status", "running"},
       {"error", ""},
       {"task_ref", taskRef(o->taskID, 0, kind)},
       {"data", json::Value::object({{"submit_pending", nullptr}, {"task_id", o->taskID}, {"result_seq", 0}})}});
  // The task number must be on the node before tracking and watching start; if this write fails,
  // neither happens and the message names the task.
  auto rev = commit(fields, nullptr, ref);
  if (!rev) return fail(errorf("已下单（任务 %d），但回写节点失败: %w", o->taskID, rev.error()));
  out.Revision = *rev;
  track(o->taskID, 0, kind, ref);
  watch(o->taskID, 0, kind, ref);
  return out;
}

}  // namespace corvanta::canvasgen
