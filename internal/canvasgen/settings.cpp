/*
 * Builds one settings value from a node's stored data and a submission's overrides, checks it, and
 * turns it back into node-data entries. merge comes first: it trims the text fields, so validate
 * can test them for emptiness alone. settings::fields then chooses the keys to record by kind.
 * specOf stands apart from that path and maps a node type to its kind and accepted references.
 */
#include "internal/canvasgen/settings.h"

#include "base/utf8.h"

namespace corvanta::canvasgen {

namespace {

// A missing entry and one that is not a string both give "", the same as blank text.
std::string dataText(const json::Value& d, const char* key) {
  const json::Value* v = d.find(key);
  return v && v->is_string() ? std::string(utf8::trim_space(v->as_string())) : std::string();
}

std::optional<double> dataNumber(const json::Value& d, const char* key) { return canvas::detail::toFloat(d.find(key)); }

// No hints become null rather than an empty array, so that the written entry removes the key.
json::Value hintsValue(const std::vector<std::string>& hints) {
  if (hints.empty()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& h : hints) a.push_back(h);
  return a;
}

}  // namespace

// The match is exact. An empty refKinds, as for tts, means the type takes no references.
std::optional<Spec> specOf(const std::string& node_type) {
  if (node_type == "image") return Spec{"image", {"image"}};
  if (node_type == "video") return Spec{"video", {"image", "video", "audio"}};
  if (node_type == "asr") return Spec{"asr", {"audio"}};
  if (node_type == "tts") return Spec{"tts", {}};
  return std::nullopt;
}

settings merge(const canvas::Node& n, const Params& p) {
  settings s;
  const json::Value& d = n.Data;
  s.modelID = canvas::DataInt(d, "model_id");
  s.num = static_cast<int>(canvas::DataInt(d, "num"));
  s.seconds = static_cast<int>(canvas::DataInt(d, "seconds"));
  s.voiceID = canvas::DataInt(d, "voice_id");
  s.prompt = dataText(d, "prompt");
  s.ratio = dataText(d, "ratio");
  s.quality = dataText(d, "quality");
  s.genMode = dataText(d, "gen_mode");
  s.audioURL = dataText(d, "audio_url");
  s.text = dataText(d, "text");
  if (const json::Value* v = d.find("draft"); v && v->is_bool()) s.draft = v->as_bool();
  s.rate = dataNumber(d, "rate").value_or(0);
  s.pitch = dataNumber(d, "pitch").value_or(0);
  // Read as a floating number first, so 80 and 80.0 both give 80; the cast drops a fraction.
  s.volume = static_cast<int>(dataNumber(d, "volume").value_or(0));
  // Entries that are not strings or are empty are skipped: ["zh","",3] gives ["zh"].
  if (const json::Value* v = d.find("language_hints"); v && v->is_array())
    for (const auto& h : v->as_array())
      if (h.is_string() && !h.as_string().empty()) s.languageHints.push_back(h.as_string());
  s.refMedia = canvasref::MediaOf(&n);

  if (p.ModelID) s.modelID = *p.ModelID;
  // A given "   " trims to "" and so clears the node's prompt, which validate then refuses for
  // image and video.
  if (p.Prompt) s.prompt = std::string(utf8::trim_space(*p.Prompt));
  if (p.Ratio) s.ratio = std::string(utf8::trim_space(*p.Ratio));
  if (p.Quality) s.quality = std::string(utf8::trim_space(*p.Quality));
  if (p.Num) s.num = *p.Num;
  if (p.GenMode) s.genMode = std::string(utf8::trim_space(*p.GenMode));
  if (p.Seconds) s.seconds = *p.Seconds;
  if (p.Draft) s.draft = *p.Draft;
  // The given list replaces the node's hints whole; the two are not joined.
  if (p.LanguageHints) s.languageHints = *p.LanguageHints;
  if (p.AudioURL) s.audioURL = std::string(utf8::trim_space(*p.AudioURL));
  if (p.VoiceID) s.voiceID = *p.VoiceID;
  if (p.Text) s.text = std::string(utf8::trim_space(*p.Text));
  if (p.Rate) s.rate = *p.Rate;
  if (p.Pitch) s.pitch = *p.Pitch;
  if (p.Volume) s.volume = *p.Volume;
  if (p.RefMedia) s.refMedia = canvasref::Normalize(*p.RefMedia);
  return s;
}

// The model is checked first for every kind, so a node lacking several settings reports the model.
Result<void> validate(const settings& s, const std::string& kind) {
  if (s.modelID <= 0) return fail("请先选择生成模型");
  if (kind == "asr") {
    if (s.audioURL.empty()) return fail("请提供音频输入");
    return {};
  }
  if (kind == "tts") {
    if (s.text.empty()) return fail("请输入待合成文本");
    if (s.voiceID <= 0) return fail("请选择音色");
    return {};
  }
  if (s.prompt.empty()) return fail("请输入生成内容描述");
  return {};
}

json::Value settings::fields(const std::string& kind) const {
  json::Value f = json::Value::object({{"model_id", modelID},
                                       {"prompt", prompt},
                                       {"ratio", ratio},
                                       {"quality", quality},
                                       {"ref_media", canvasref::Value(refMedia)}});
  if (kind == "asr") {
    f.set("language_hints", hintsValue(languageHints));
    f.set("audio_url", audioURL);
  } else if (kind == "tts") {
    f.set("voice_id", voiceID);
    f.set("text", text);
    f.set("rate", rate);
    f.set("pitch", pitch);
    f.set("volume", volume);
  } else if (kind == "video") {
    f.set("gen_mode", genMode);
    f.set("seconds", seconds);
    f.set("draft", draft);
  } else {
    // Image lands here, as does any kind without a branch of its own.
    f.set("num", num);
  }
  return f;
}

}  // namespace corvanta::canvasgen
