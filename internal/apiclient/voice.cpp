/*
 * Client calls for browsing voices, cloning them, and managing the user's clones and clone
 * materials. Each makes an authenticated request and decodes the data part of the answer, passing
 * a failure of either step on to the caller; ListAllVoices instead builds on ListVoices, page by
 * page. Lists go through decode_lists, so callers see no null entries. Ids are checked before a
 * request is made, while paging values out of range are replaced by defaults.
 */
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

namespace corvanta::apiclient {

namespace {

using detail::decode_lists;

// The models arrive wrapped in an object; ListCloneModels unwraps them, so this type stays private
// to the file.
struct cloneModelsData {
  std::vector<CloneModel> list;
};
inline auto json_fields(const cloneModelsData*) { return json::fields(CV_F(cloneModelsData, list)); }

}  // namespace

Result<std::vector<VoiceCategory>> Client::ListVoiceCategories() {
  auto data = getAuth("/api/voice/categories", nullptr);
  if (!data) return fail(data.error());
  // The empty key means that the data itself is the array, not a member of it.
  return decode_lists<std::vector<VoiceCategory>>(*data, {""});
}

Result<VoiceListResult> Client::ListVoices(int64_t category_id, int64_t model_id, const std::string& gender,
                                           const std::string& keyword, int64_t page, int64_t size) {
  Query q;
  // Zero or less means no filter, so the parameter is left out; the same goes for an empty gender
  // or keyword.
  if (category_id > 0) q["category_id"] = {std::to_string(category_id)};
  if (model_id > 0) q["model_id"] = {std::to_string(model_id)};
  if (!gender.empty()) q["gender"] = {gender};
  if (!keyword.empty()) q["keyword"] = {keyword};
  q["page"] = {std::to_string(page > 0 ? page : 1)};
  // A size of 0 becomes 20 and 500 becomes 200. ListAllVoices relies on 200 getting through
  // unchanged, since it compares page lengths with that number.
  q["size"] = {std::to_string(size <= 0 ? 20 : std::min<int64_t>(size, 200))};
  auto data = getAuth("/api/voices", &q);
  if (!data) return fail(data.error());
  return decode_lists<VoiceListResult>(*data, {"list"});
}

Result<Voice> Client::GetVoice(int64_t id) {
  if (id <= 0) return fail(Error("音色 ID 无效"));
  auto data = getAuth("/api/voice/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  return decode<Voice>(*data);
}

Result<std::vector<Voice>> Client::ListAllVoices(int64_t model_id) {
  std::vector<Voice> all;
  // At most 50 pages of 200, so 10000 voices, which bounds the loop whatever total the server
  // reports. A failed page fails the whole call and drops the pages already collected.
  for (int64_t page = 1; page <= 50; ++page) {
    auto r = ListVoices(0, model_id, "", "", page, 200);
    if (!r) return fail(r.error());
    size_t got = r->list.size();
    for (auto& v : r->list) all.push_back(std::move(v));
    // With a total of 450 the pages hold 200, 200 and 50, and the short third one ends the loop;
    // with 400 the total ends it after the second, saving a request for an empty page.
    if (got < 200 || static_cast<int64_t>(all.size()) >= r->total) break;
  }
  return all;
}

Result<UserVoice> Client::CloneVoice(const CloneVoiceRequest& req) {
  auto data = postAuth("/api/voice/clone", Body::of(req));
  if (!data) return fail(data.error());
  return decode<UserVoice>(*data);
}

Result<UserVoiceListResult> Client::ListMyVoices(int64_t model_id, int64_t page, int64_t size) {
  Query q;
  if (model_id > 0) q["model_id"] = {std::to_string(model_id)};
  q["page"] = {std::to_string(page > 0 ? page : 1)};
  // Only a missing size is replaced here; unlike in ListVoices, a large one is passed on as given.
  q["size"] = {std::to_string(size > 0 ? size : 12)};
  auto data = getAuth("/api/voice/clones", &q);
  if (!data) return fail(data.error());
  return decode_lists<UserVoiceListResult>(*data, {"list"});
}

Result<UserVoice> Client::GetMyVoice(int64_t id) {
  if (id <= 0) return fail(Error("音色 ID 无效"));
  auto data = getAuth("/api/voice/clone/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  return decode<UserVoice>(*data);
}

Result<void> Client::DeleteMyVoice(int64_t id) {
  if (id <= 0) return fail(Error("音色 ID 无效"));
  auto data = postAuth("/api/voice/clone/" + std::to_string(id) + "/delete", Body());
  if (!data) return fail(data.error());
  return {};
}

Result<std::vector<CloneModel>> Client::ListCloneModels() {
  auto data = getAuth("/api/voice/clone/models", nullptr);
  if (!data) return fail(data.error());
  auto r = decode_lists<cloneModelsData>(*data, {"list"});
  if (!r) return fail(r.error());
  // The list is a member of the result, so without the move it would be copied.
  return std::move(r->list);
}

Result<CloneMaterialListResult> Client::ListCloneMaterials(const std::string& keyword, int64_t page, int64_t size) {
  Query q;
  if (!keyword.empty()) q["keyword"] = {keyword};
  q["page"] = {std::to_string(page > 0 ? page : 1)};
  q["size"] = {std::to_string(size > 0 ? size : 8)};
  auto data = getAuth("/api/voice/clone/materials", &q);
  if (!data) return fail(data.error());
  return decode_lists<CloneMaterialListResult>(*data, {"list"});
}

Result<CloneMaterialSegments> Client::GetCloneMaterialSegments(int64_t material_id) {
  if (material_id <= 0) return fail(Error("素材 ID 无效"));
  auto data = getAuth("/api/voice/clone/material/" + std::to_string(material_id) + "/segments", nullptr);
  if (!data) return fail(data.error());
  return decode_lists<CloneMaterialSegments>(*data, {"sentences"});
}

}  // namespace corvanta::apiclient
