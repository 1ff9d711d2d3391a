/*
 * Fetches the server's generic model entries and turns them into typed models. The per-kind lists
 * go through listModelBriefs, which filters by biz_type; script models have an endpoint of their
 * own. Each entry's basic fields are copied, and for image, video and LLM models the capabilities
 * text is parsed as a second JSON document. A failed request or an undecodable list is returned as
 * an error, whereas bad capability text is tolerated.
 */
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

namespace corvanta::apiclient {

namespace {

struct briefList {
  std::vector<modelBrief> list;
};
inline auto json_fields(const briefList*) { return json::fields(CV_F(briefList, list)); }

// A malformed capability text is no failure: whatever decoded stays, the rest keeps defaults.
template <class T>
void parseCapabilities(const std::string& text, T& out) {
  // Having no capabilities is normal; out then keeps the defaults it came with.
  if (text.empty()) return;
  (void)json::unmarshal(text, out);
}

}  // namespace

// An empty biz_type sends no such parameter, leaving the list unfiltered by kind.
Result<std::vector<modelBrief>> Client::listModelBriefs(const std::string& biz_type) {
  Query q;
  if (!biz_type.empty()) q["biz_type"] = {biz_type};
  auto data = getAuth("/api/models", &q);
  if (!data) return fail(data.error());
  auto r = detail::decode_lists<briefList>(*data, {"list"});
  if (!r) return fail(r.error());
  return std::move(r->list);
}

// Shared by ListLLMModels and ListScriptModels. The output has one model for each brief, in the
// same order.
Result<std::vector<LLMModel>> Client::toLLMModels(const std::vector<modelBrief>& briefs) {
  std::vector<LLMModel> out;
  out.reserve(briefs.size());
  for (const auto& b : briefs) {
    // Filled by position, so this must follow the member order of LLMModel; capabilities start at
    // their defaults and are parsed next.
    LLMModel m{b.id, b.name, b.description, b.formats, {}};
    parseCapabilities(b.capabilities, m.capabilities);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<ImageModel>> Client::ListImageModels() {
  auto briefs = listModelBriefs("image");
  if (!briefs) return fail(briefs.error());
  std::vector<ImageModel> out;
  for (const auto& b : *briefs) {
    ImageModel m{b.id, b.name, b.description, {}};
    parseCapabilities(b.capabilities, m.capabilities);
    // Has to come after parsing: a missing, zero or negative limit becomes 4, while a parsed 2
    // stays 2.
    if (m.capabilities.max_gen_num <= 0) m.capabilities.max_gen_num = 4;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<VideoModel>> Client::ListVideoModels() {
  auto briefs = listModelBriefs("video");
  if (!briefs) return fail(briefs.error());
  std::vector<VideoModel> out;
  for (const auto& b : *briefs) {
    VideoModel m{b.id, b.name, b.description, {}};
    parseCapabilities(b.capabilities, m.capabilities);
    // The same fallback as for image models, so callers see a limit of at least 1.
    if (m.capabilities.max_gen_num <= 0) m.capabilities.max_gen_num = 4;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<LLMModel>> Client::ListLLMModels() {
  auto briefs = listModelBriefs("llm");
  if (!briefs) return fail(briefs.error());
  return toLLMModels(*briefs);
}

Result<std::vector<ASRModel>> Client::ListASRModels() {
  auto briefs = listModelBriefs("asr");
  if (!briefs) return fail(briefs.error());
  std::vector<ASRModel> out;
  // ASRCapabilities has no fields, so the brief's capability text is not parsed.
  for (const auto& b : *briefs) out.push_back(ASRModel{b.id, b.name, b.description, {}});
  return out;
}

Result<std::vector<TTSModel>> Client::ListTTSModels() {
  auto briefs = listModelBriefs("tts");
  if (!briefs) return fail(briefs.error());
  std::vector<TTSModel> out;
  for (const auto& b : *briefs) out.push_back(TTSModel{b.id, b.name, b.description, {}});
  return out;
}

// Takes no biz_type; the endpoint itself determines the selection, and the entries have the same
// shape as in the general list.
Result<std::vector<LLMModel>> Client::ListScriptModels() {
  auto data = getAuth("/api/models/script", nullptr);
  if (!data) return fail(data.error());
  auto r = detail::decode_lists<briefList>(*data, {"list"});
  if (!r) return fail(r.error());
  return toLLMModels(r->list);
}

}  // namespace corvanta::apiclient
