/*
 * Serves the per-kind tools on one canvas node at a time. The reading methods take a snapshot and
 * look the node up in it, then either match a model id against the client's list or copy the
 * node's data and judge whether it is ready. The writing methods gather the supplied settings in a
 * JSON object and hand it to updateNode, whose revision comes back in WriteOut. Failures travel up
 * as the error side of Result, while a node that merely lacks a setting is a successful GetConfig
 * whose Message names the next tool to call.
 */
#include "internal/canvasagent/tool/gentool/kinds.h"

#include "base/gofmt.h"

namespace corvanta::gentools {

namespace {

// A given id counts only from 1 up; an absent, zero or negative one gives way to the node's own
// model_id. With 3 stored on the node, a given 7 yields 7 and a given 0 yields 3. The callers read
// a result of 0 as no model at all.
int64_t modelIdOf(const std::optional<int64_t>& given, const canvas::Node& n) {
  return given && *given >= 1 ? *given : DataInt(n, "model_id");
}

Error listFailed(const Error& e) { return errorf("查询模型列表失败: %w", e); }
Error noSuchModel(int64_t id) { return Error(sprintf("模型 %d 不存在或不可用", id)); }

// The result points into ms, so the caller must keep that vector alive and unchanged while using
// it. Null means no match, and with duplicate ids the first one wins.
template <class M>
const M* findModel(const std::vector<M>& ms, int64_t id) {
  for (const auto& m : ms)
    if (m.id == id) return &m;
  return nullptr;
}

// The fields of a parameter tool, or "至少需要设置一个参数" without any.
Result<WriteOut> writeParams(
    const Context& ctx, const std::string& id, json::Value fields,
    const std::function<Result<int64_t>(const Context&, const std::string&, json::Value)>& write) {
  // Counted before the object is moved into write, because the closing message still needs the
  // number.
  size_t n = fields.size();
  // Stops before write is called, so a request without usable settings never reaches the node.
  if (n == 0) return fail(Error("至少需要设置一个参数"));
  auto rev = write(ctx, id, std::move(fields));
  if (!rev) return fail(rev.error());
  // The number is that of the fields passed on, not of the values that changed: a ratio and a num
  // give 2 even if the node already held both.
  return WriteOut{*rev, id, sprintf("已设置 %d 个参数", n)};
}

// Reads leniently: data that is no object, a missing key or a value that is no array gives an
// empty list. Inside the array, entries that are not strings and empty strings are dropped, so
// ["zh", 3, ""] yields just "zh".
std::vector<std::string> hintsOf(const canvas::Node& n) {
  std::vector<std::string> out;
  const json::Value* v = n.Data.is_object() ? n.Data.find("language_hints") : nullptr;
  if (!v || !v->is_array()) return out;
  for (const auto& x : v->as_array())
    if (x.is_string() && !x.as_string().empty()) out.push_back(x.as_string());
  return out;
}

// Keeps order and length, so an empty list becomes an empty array rather than a missing value.
json::Value strings(const std::vector<std::string>& v) {
  json::Value::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Returns from the method that uses it, so it fits only where the return type accepts fail(...),
// and it must stand before the first use of client_.
#define CV_NEEDS_CLIENT \
  if (!client_) return fail(ErrGenUnavailable())
// Wraps the member updateNode so that the free function writeParams can call it. The lambda
// captures this, which holds because writeParams calls it before returning and does not store it.
#define CV_UPDATER \
  [this](const Context& c, const std::string& id, json::Value f) { return updateNode(c, id, std::move(f)); }

// ---- image ----

Result<ImageCapabilitiesOut> ImageTools::GetCapabilities(const Context& ctx, CapabilitiesIn<ImageKind> in) {
  // The snapshot stays in a local for the whole method, since the node is looked up in l->c and
  // used afterwards.
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto n = find(l->c, in.NodeID);
  if (!n) return fail(n.error());
  // The model id is settled before the client check, so a node without a model is told which tool
  // sets one even when there is no client.
  int64_t id = modelIdOf(in.ModelID, **n);
  if (id == 0) return fail(noModel("image_set_model"));
  CV_NEEDS_CLIENT;
  auto ms = client_->ListImageModels();
  if (!ms) return fail(listFailed(ms.error()));
  const auto* m = findModel(*ms, id);
  if (!m) return fail(noSuchModel(id));
  const auto& cap = m->capabilities;
  // Filled by position, so the order here must follow the members of ImageCapabilitiesOut;
  // max_gen_num and ref_image_num are neighbours that could trade places unnoticed.
  return ImageCapabilitiesOut{m->id,
                              m->name,
                              cap.ratios,
                              cap.qualitys,
                              cap.max_gen_num,
                              cap.ref_image_num,
                              sprintf("模型 %s 支持 %d 种比例、%d 种画质,最多生成 %d 张,最多 %d 张参考图", m->name,
                                      cap.ratios.size(), cap.qualitys.size(), cap.max_gen_num, cap.ref_image_num)};
}

// Works from the snapshot without asking the client, so a stored model id is reported without
// checking that the model still exists.
Result<ImageConfigOut> ImageTools::GetConfig(const Context& ctx, ConfigIn<ImageKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto f = find(l->c, in.NodeID);
  if (!f) return fail(f.error());
  const canvas::Node& n = **f;
  ImageConfigOut o;
  o.ModelID = DataInt(n, "model_id");
  o.Prompt = DataStr(n, "prompt");
  o.Ratio = DataStr(n, "ratio");
  o.Quality = DataStr(n, "quality");
  o.Num = DataInt(n, "num");
  o.Status = n.Status;
  // References kept on the node come first, then those arriving over edges. The two sets are
  // joined without comparing them.
  for (auto& r : referenced(n))
    if (r.Kind == "image") o.RefImages.push_back(r);
  for (auto& r : incoming(l->c, n, {"image"}, "image")) o.RefImages.push_back(r);
  // The first gap decides the message: model, then prompt. Ratio, quality and num do not hold back
  // readiness, and reference images only change the wording.
  if (o.ModelID == 0)
    o.Message = "节点未设置模型,请先用 image_set_model 设置";
  else if (o.Prompt.empty())
    o.Message = "节点缺少提示词,请用 image_set_prompt 设置";
  else if (o.RefImages.empty())
    o.Message = "配置已就绪,可直接提交生成";
  else
    o.Message = sprintf("配置已就绪,有 %d 张参考图,可直接提交生成", o.RefImages.size());
  return o;
}

// Looks the id up in the client's list before writing, so an unknown model leaves the node as it
// was. SetParams has no such lookup and needs no client for a model id.
Result<WriteOut> ImageTools::SetModel(const Context& ctx, SetModelIn in) {
  if (in.ModelID <= 0) return fail(Error("model_id 必须大于 0"));
  CV_NEEDS_CLIENT;
  auto ms = client_->ListImageModels();
  if (!ms) return fail(listFailed(ms.error()));
  if (!findModel(*ms, in.ModelID)) return fail(noSuchModel(in.ModelID));
  auto rev = updateNode(ctx, in.NodeID, json::Value::object({{"model_id", in.ModelID}}));
  if (!rev) return fail(rev.error());
  return WriteOut{*rev, in.NodeID, "已设置模型"};
}

// An empty prompt is an error here, whereas SetParams passes a supplied empty string on.
Result<WriteOut> ImageTools::SetPrompt(const Context& ctx, SetPromptIn in) {
  if (in.Prompt.empty()) return fail(Error("prompt 不能为空"));
  auto rev = updateNode(ctx, in.NodeID, json::Value::object({{"prompt", in.Prompt}}));
  if (!rev) return fail(rev.error());
  return WriteOut{*rev, in.NodeID, "已设置提示词"};
}

// Absent settings stay out of the object. A model id below 1 is left out silently: model_id 0 with
// num 2 writes num alone and reports one parameter, and model_id 0 by itself ends in the error of
// writeParams.
Result<WriteOut> ImageTools::SetParams(const Context& ctx, ImageSetParamsIn in) {
  json::Value f(json::Value::Object{});
  if (in.ModelID && *in.ModelID > 0) f.set("model_id", *in.ModelID);
  if (in.Prompt) f.set("prompt", *in.Prompt);
  if (in.Ratio) f.set("ratio", *in.Ratio);
  if (in.Quality) f.set("quality", *in.Quality);
  if (in.Num) f.set("num", *in.Num);
  return writeParams(ctx, in.NodeID, std::move(f), CV_UPDATER);
}

// ---- video ----

Result<VideoCapabilitiesOut> VideoTools::GetCapabilities(const Context& ctx, CapabilitiesIn<VideoKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto n = find(l->c, in.NodeID);
  if (!n) return fail(n.error());
  int64_t id = modelIdOf(in.ModelID, **n);
  // Names video_set_params because this kind has no separate tool for the model.
  if (id == 0) return fail(noModel("video_set_params"));
  CV_NEEDS_CLIENT;
  auto ms = client_->ListVideoModels();
  if (!ms) return fail(listFailed(ms.error()));
  const auto* m = findModel(*ms, id);
  if (!m) return fail(noSuchModel(id));
  const auto& c = m->capabilities;
  // Filled by position: five integers stand in a row, from min_seconds to ref_audio_num, and the
  // compiler would accept them in a wrong order.
  return VideoCapabilitiesOut{
      m->id,
      m->name,
      c.ratios,
      c.qualitys,
      c.gen_modes,
      c.min_seconds,
      c.max_seconds,
      c.ref_image_num,
      c.ref_video_num,
      c.ref_audio_num,
      c.support_draft,
      sprintf("模型 %s 支持 %d 种比例、%d 种画质、%d 种生成模式,时长 %d-%d 秒", m->name, c.ratios.size(),
              c.qualitys.size(), c.gen_modes.size(), c.min_seconds, c.max_seconds)};
}

Result<VideoConfigOut> VideoTools::GetConfig(const Context& ctx, ConfigIn<VideoKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto f = find(l->c, in.NodeID);
  if (!f) return fail(f.error());
  const canvas::Node& n = **f;
  VideoConfigOut o;
  o.ModelID = DataInt(n, "model_id");
  o.Prompt = DataStr(n, "prompt");
  o.Ratio = DataStr(n, "ratio");
  o.Quality = DataStr(n, "quality");
  o.GenMode = DataStr(n, "gen_mode");
  o.Seconds = DataInt(n, "seconds");
  o.Draft = DataBool(n, "draft");
  o.Status = n.Status;
  for (auto& r : referenced(n)) {
    if (r.Kind == "image") o.RefImages.push_back(r);
    if (r.Kind == "video") o.RefVideos.push_back(r);
    if (r.Kind == "audio") o.RefAudio.push_back(r);
  }
  // One pass over the edges sorts the upstream nodes into three lists, after the references kept
  // on the node itself.
  for (const auto& e : l->c.Edges) {
    if (e.Target != n.ID) continue;
    const canvas::Node* up = l->c.FindNode(e.Source);
    // An edge whose source is not on the canvas is passed over.
    if (!up) continue;
    // The kind stays blank until the node's type is known; an upstream node of another type, such
    // as text, enters no list.
    RefItem r{"edge", up->ID, DataStr(*up, "url"), DataStr(*up, "name"), ""};
    if (up->Type == "image") {
      r.Kind = "image";
      o.RefImages.push_back(r);
    } else if (up->Type == "video") {
      r.Kind = "video";
      o.RefVideos.push_back(r);
    } else if (up->Type == "audio" || up->Type == "tts") {
      r.Kind = "audio";
      o.RefAudio.push_back(r);
    }
  }
  // Once ready, the message gives all three counts, zeros included: two images and one audio read
  // as 2, 0 and 1.
  if (o.ModelID == 0)
    o.Message = "节点未设置模型,请先用 video_set_params 设置";
  else if (o.Prompt.empty())
    o.Message = "节点缺少提示词,请用 video_set_params 设置";
  else
    o.Message = sprintf(
        "配置已就绪,有 %s,可直接提交生成",
        sprintf("%d 张参考图、%d 个参考视频、%d 个音频", o.RefImages.size(), o.RefVideos.size(), o.RefAudio.size()));
  return o;
}

// Presence decides, not truth: a supplied draft of false is written as false, and only an absent
// one is left out.
Result<WriteOut> VideoTools::SetParams(const Context& ctx, VideoSetParamsIn in) {
  json::Value f(json::Value::Object{});
  if (in.ModelID && *in.ModelID > 0) f.set("model_id", *in.ModelID);
  if (in.Prompt) f.set("prompt", *in.Prompt);
  if (in.Ratio) f.set("ratio", *in.Ratio);
  if (in.Quality) f.set("quality", *in.Quality);
  if (in.GenMode) f.set("gen_mode", *in.GenMode);
  if (in.Seconds) f.set("seconds", *in.Seconds);
  if (in.Draft) f.set("draft", *in.Draft);
  return writeParams(ctx, in.NodeID, std::move(f), CV_UPDATER);
}

// ---- asr ----

Result<ASRCapabilitiesOut> ASRTools::GetCapabilities(const Context& ctx, CapabilitiesIn<ASRKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto n = find(l->c, in.NodeID);
  if (!n) return fail(n.error());
  int64_t id = modelIdOf(in.ModelID, **n);
  if (id == 0) return fail(noModel("asr_set_params"));
  CV_NEEDS_CLIENT;
  auto ms = client_->ListASRModels();
  if (!ms) return fail(listFailed(ms.error()));
  const auto* m = findModel(*ms, id);
  if (!m) return fail(noSuchModel(id));
  return ASRCapabilitiesOut{m->id, m->name, m->description, sprintf("模型 %s: %s", m->name, m->description)};
}

Result<ASRConfigOut> ASRTools::GetConfig(const Context& ctx, ConfigIn<ASRKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto f = find(l->c, in.NodeID);
  if (!f) return fail(f.error());
  const canvas::Node& n = **f;
  ASRConfigOut o;
  o.ModelID = DataInt(n, "model_id");
  o.AudioURL = DataStr(n, "audio_url");
  o.LanguageHints = hintsOf(n);
  o.Status = n.Status;
  // Only the first connected audio or tts node is reported, though more may be linked.
  if (auto in_ = incoming(l->c, n, {"audio", "tts"}, "audio"); !in_.empty()) o.AudioInput = in_.front();
  // A connected input is named ahead of a stored audio_url; the address is still returned in its
  // own field.
  if (o.ModelID == 0)
    o.Message = "节点未设置模型,请先用 asr_set_params 设置";
  else if (o.AudioInput)
    o.Message = sprintf("配置已就绪,音频输入来自节点 %s,可直接提交识别", o.AudioInput->NodeID);
  else if (!o.AudioURL.empty())
    o.Message = "配置已就绪,已设置音频地址,可直接提交识别";
  else
    o.Message = "节点缺少音频输入,请连接上游 audio/tts 节点,或用 asr_set_params 设置 audio_url";
  return o;
}

Result<WriteOut> ASRTools::SetParams(const Context& ctx, ASRSetParamsIn in) {
  json::Value f(json::Value::Object{});
  if (in.ModelID && *in.ModelID > 0) f.set("model_id", *in.ModelID);
  if (in.AudioURL) f.set("audio_url", *in.AudioURL);
  // A supplied empty list is written as an empty array and counts as one parameter.
  if (in.LanguageHints) f.set("language_hints", strings(*in.LanguageHints));
  return writeParams(ctx, in.NodeID, std::move(f), CV_UPDATER);
}

// ---- tts ----

Result<TTSCapabilitiesOut> TTSTools::GetCapabilities(const Context& ctx, CapabilitiesIn<TTSKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto n = find(l->c, in.NodeID);
  if (!n) return fail(n.error());
  int64_t id = modelIdOf(in.ModelID, **n);
  if (id == 0) return fail(noModel("tts_set_params"));
  CV_NEEDS_CLIENT;
  auto ms = client_->ListTTSModels();
  if (!ms) return fail(listFailed(ms.error()));
  const auto* m = findModel(*ms, id);
  if (!m) return fail(noSuchModel(id));
  // Voices belong to a model, so this second request waits until the model has been found.
  auto voices = client_->ListAllVoices(m->id);
  if (!voices) return fail(errorf("查询音色列表失败: %w", voices.error()));
  TTSCapabilitiesOut o{in.NodeID, m->id, m->name, m->description, {}, ""};
  for (const auto& v : *voices) o.Voices.push_back({v.id, v.name, v.gender, v.description, v.demo_url});
  o.Message = sprintf("模型 %s 有 %d 个可用音色", m->name, o.Voices.size());
  return o;
}

Result<TTSConfigOut> TTSTools::GetConfig(const Context& ctx, ConfigIn<TTSKind> in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto f = find(l->c, in.NodeID);
  if (!f) return fail(f.error());
  const canvas::Node& n = **f;
  TTSConfigOut o;
  o.ModelID = DataInt(n, "model_id");
  o.VoiceID = DataInt(n, "voice_id");
  o.Text = DataStr(n, "text");
  o.Rate = DataFloat(n, "rate");
  o.Pitch = DataFloat(n, "pitch");
  o.Volume = DataInt(n, "volume");
  // Zero is taken as unset and shown as the default, 1.0 for rate and pitch and 100 for volume.
  // Only the report changes; the node is not written.
  if (o.Rate == 0) o.Rate = 1.0;
  if (o.Pitch == 0) o.Pitch = 1.0;
  if (o.Volume == 0) o.Volume = 100;
  o.Status = n.Status;
  // The first edge from an existing text node wins and ends the search.
  for (const auto& e : l->c.Edges) {
    if (e.Target != n.ID) continue;
    const canvas::Node* up = l->c.FindNode(e.Source);
    if (!up || up->Type != "text") continue;
    o.TextInput = RefItem{"edge", up->ID, "", DataStr(*up, "name"), "text"};
    break;
  }
  // The voice is asked for after the model because the voice list depends on it; a connected text
  // node then takes precedence over stored text.
  if (o.ModelID == 0)
    o.Message = "节点未设置模型,请先用 tts_set_params 设置";
  else if (o.VoiceID == 0)
    o.Message = "节点尚未设置音色,请先调 tts_get_capabilities 查看音色列表,再用 tts_set_params 设置 voice_id";
  else if (o.TextInput)
    o.Message = sprintf("配置已就绪,文本输入来自节点 %s,可直接提交合成", o.TextInput->NodeID);
  else if (!o.Text.empty())
    o.Message = "配置已就绪,已设置合成文本,可直接提交合成";
  else
    o.Message = "节点缺少文本输入,请连接上游 text 节点,或用 tts_set_params 设置 text";
  return o;
}

Result<WriteOut> TTSTools::SetParams(const Context& ctx, TTSSetParamsIn in) {
  json::Value f(json::Value::Object{});
  if (in.ModelID && *in.ModelID > 0) f.set("model_id", *in.ModelID);
  // Like the model id, a voice id below 1 is dropped and not counted.
  if (in.VoiceID && *in.VoiceID > 0) f.set("voice_id", *in.VoiceID);
  if (in.Text) f.set("text", *in.Text);
  if (in.Rate) f.set("rate", *in.Rate);
  if (in.Pitch) f.set("pitch", *in.Pitch);
  if (in.Volume) f.set("volume", *in.Volume);
  return writeParams(ctx, in.NodeID, std::move(f), CV_UPDATER);
}

#undef CV_NEEDS_CLIENT
#undef CV_UPDATER

}  // namespace corvanta::gentools
