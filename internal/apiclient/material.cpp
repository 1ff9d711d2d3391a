/*
 * Implements the material and material-class calls of Client. A call builds its path, adds a Query
 * or a Body made from one of the small structs below, and goes out through the getAuth or postAuth
 * family. A failed request returns its error unchanged through fail; otherwise the payload is
 * decoded into a record from the header. Where the answer wraps a list in an object, a local
 * struct receives it and the vector is moved out to the caller. Calls without a useful payload end
 * in done. Nothing is cached, so the calls can be made in any order.
 */
#include "base/ascii.h"
#include "base/strings.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

namespace corvanta::apiclient {

namespace {

using detail::decode_lists;

// The tail must bring its own slash: material_path(7, "/audio") gives "/api/material/7/audio",
// while the empty default addresses the record itself. The id is not checked here.
std::string material_path(int64_t id, std::string_view tail = {}) {
  return "/api/material/" + std::to_string(id) + std::string(tail);
}

// Works like material_path but on the plural collection: class_path(3, "/rename") gives
// "/api/material-classes/3/rename".
std::string class_path(int64_t id, std::string_view tail) {
  return "/api/material-classes/" + std::to_string(id) + std::string(tail);
}

// Only filters that are set become parameters. With Keyword " cat ", ParseStatus -1, Page 2 and
// the rest at their defaults, the result is keyword=cat and page=2.
Query values(const MaterialQuery& q) {
  Query out;
  if (q.ClassID > 0) out["class_id"] = {std::to_string(q.ClassID)};
  // Trimming comes before the emptiness test, so a keyword of blanks alone sends no parameter.
  if (auto v = std::string(ascii::trim_space(q.Keyword)); !v.empty()) out["keyword"] = {v};
  // Zero is a status of its own, hence >= 0 where the other numbers need > 0; a negative value
  // switches the filter off.
  if (q.ParseStatus >= 0) out["parse_status"] = {std::to_string(q.ParseStatus)};
  if (!q.Duration.empty()) out["duration"] = {q.Duration};
  if (!q.Sort.empty()) out["sort"] = {q.Sort};
  if (q.Page > 0) out["page"] = {std::to_string(q.Page)};
  if (q.Size > 0) out["size"] = {std::to_string(q.Size)};
  return out;
}

// The member names of these local structs are the JSON keys, so renaming a member changes the
// request or breaks the decoding.
struct pathsBody {
  std::vector<std::string> paths;
};
inline auto json_fields(const pathsBody*) { return json::fields(CV_F(pathsBody, paths)); }

// Receives the answer of CheckMaterials; the member must keep the same name as the key given to
// decode_lists there.
struct existedData {
  std::vector<MaterialExisted> existed;
};
inline auto json_fields(const existedData*) { return json::fields(CV_F(existedData, existed)); }

// Shared by GetMaterials and CreateMaterials, whose answers both carry their records under "list".
struct materialListData {
  std::vector<Material> list;
};
inline auto json_fields(const materialListData*) { return json::fields(CV_F(materialListData, list)); }

struct itemsBody {
  std::vector<MaterialCreateItem> items;
};
inline auto json_fields(const itemsBody*) { return json::fields(CV_F(itemsBody, items)); }

struct titleBody {
  std::string title;
};
inline auto json_fields(const titleBody*) { return json::fields(CV_F(titleBody, title)); }

struct nameBody {
  std::string name;
};
inline auto json_fields(const nameBody*) { return json::fields(CV_F(nameBody, name)); }

struct parseAnswer {
  bool queued = false;
  std::string message;
};
inline auto json_fields(const parseAnswer*) {
  return json::fields(CV_F(parseAnswer, queued), CV_F(parseAnswer, message));
}

struct classListData {
  std::vector<MaterialClass> list;
};
inline auto json_fields(const classListData*) { return json::fields(CV_F(classListData, list)); }

// Drops the payload and keeps the error, for calls where the caller only needs to know whether
// they succeeded.
Result<void> done(const Result<Data>& r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// An empty input is answered locally with an empty list, without a request.
Result<std::vector<MaterialExisted>> Client::CheckMaterials(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<MaterialExisted>{};
  auto data = postAuth("/api/materials/check", Body::of(pathsBody{paths}));
  if (!data) return fail(data.error());
  auto r = decode_lists<existedData>(*data, {"existed"});
  if (!r) return fail(r.error());
  // The vector is a member of a local, which return would copy; the explicit move avoids that.
  return std::move(r->existed);
}

// A null q lists everything. The stand-by filter needs ParseStatus set to -1, because its default
// of 0 would restrict the listing to status 0.
Result<MaterialList> Client::ListMaterials(const MaterialQuery* q) {
  MaterialQuery any;
  any.ParseStatus = -1;
  Query query = values(q ? *q : any);
  // A listing runs to thousands of records: read from the answer's text, not a tree of it.
  auto answer = getAuthAnswer("/api/materials", &query);
  if (!answer) return fail(answer.error());
  // The whole MaterialList is returned here, so paging numbers and stats reach the caller along
  // with the records.
  return detail::decode_answer_lists<MaterialList>(*answer, {"list"});
}

// Ids of zero or below are dropped and the others joined in order, duplicates included: {5, 0, -2,
// 9} is sent as ids=5,9.
Result<std::vector<Material>> Client::GetMaterials(const std::vector<int64_t>& ids) {
  std::vector<std::string> kept;
  for (int64_t id : ids)
    if (id > 0) kept.push_back(std::to_string(id));
  // With no usable id left the answer is an empty list, and no request with a blank ids parameter
  // goes out.
  if (kept.empty()) return std::vector<Material>{};
  Query query{{"ids", {strings::join(kept, ",")}}};
  auto data = getAuth("/api/materials/batch", &query);
  if (!data) return fail(data.error());
  auto r = decode_lists<materialListData>(*data, {"list"});
  if (!r) return fail(r.error());
  return std::move(r->list);
}

Result<MaterialDetail> Client::GetMaterial(int64_t id) {
  auto data = getAuth(material_path(id), nullptr);
  if (!data) return fail(data.error());
  return decode<MaterialDetail>(*data);
}

Result<MaterialAudioResult> Client::GetMaterialAudio(int64_t id) { return GetMaterialAudioContext(Context(), id); }

Result<MaterialAudioResult> Client::GetMaterialAudioContext(const Context& ctx, int64_t id) {
  // Refused before any request is made, so the caller gets this message instead of a server
  // answer.
  if (id <= 0) return fail(Error("素材 ID 无效"));
  auto data = getAuthCtx(ctx, material_path(id, "/audio"), nullptr);
  if (!data) return fail(data.error());
  return decode_lists<MaterialAudioResult>(*data, {"audio"});
}

// Unlike CheckMaterials, an empty list of items is still posted. The returned records come from
// the server's answer, not from the items passed in.
Result<std::vector<Material>> Client::CreateMaterials(const std::vector<MaterialCreateItem>& items) {
  auto data = postAuth("/api/materials", Body::of(itemsBody{items}));
  if (!data) return fail(data.error());
  auto r = decode_lists<materialListData>(*data, {"list"});
  if (!r) return fail(r.error());
  return std::move(r->list);
}

Result<void> Client::RenameMaterial(int64_t id, const std::string& title) {
  return done(postAuth(material_path(id, "/rename"), Body::of(titleBody{title})));
}

// The arguments fill MaterialClearRequest by position, so their order must follow its fields. A
// parse_status holding 0 selects status 0; only an empty optional means any status.
Result<MaterialClearResult> Client::ClearMaterials(int64_t class_id, std::optional<int64_t> parse_status,
                                                   bool clear_tasks) {
  auto data = postAuth("/api/materials/clear", Body::of(MaterialClearRequest{class_id, parse_status, clear_tasks}));
  if (!data) return fail(data.error());
  return decode<MaterialClearResult>(*data);
}

Result<MaterialDeleteResult> Client::DeleteMaterial(int64_t id) {
  auto data = postAuth(material_path(id, "/delete"), Body());
  if (!data) return fail(data.error());
  return decode<MaterialDeleteResult>(*data);
}

// Returns the message of the server's answer. A null files posts the same body as a
// MaterialCdnFiles with two empty lists.
Result<std::string> Client::SubmitMaterialParse(int64_t id, const MaterialCdnFiles* files) {
  MaterialCdnFiles body;  // both lists always sent, empty by default
  if (files) body = *files;
  auto data = postAuth(material_path(id, "/parse"), Body::of(body));
  if (!data) return fail(data.error());
  auto r = decode<parseAnswer>(*data);
  if (!r) return fail(r.error());
  return r->message;
}

Result<std::vector<MaterialClass>> Client::ListMaterialClasses() {
  auto data = getAuth("/api/material-classes", nullptr);
  if (!data) return fail(data.error());
  auto r = decode_lists<classListData>(*data, {"list"});
  if (!r) return fail(r.error());
  return std::move(r->list);
}

// The name is sent as given, without trimming or an emptiness check; the returned record is the
// one decoded from the answer.
Result<MaterialClass> Client::CreateMaterialClass(const std::string& name) {
  auto data = postAuth("/api/material-classes", Body::of(nameBody{name}));
  if (!data) return fail(data.error());
  return decode<MaterialClass>(*data);
}

Result<void> Client::RenameMaterialClass(int64_t id, const std::string& name) {
  return done(postAuth(class_path(id, "/rename"), Body::of(nameBody{name})));
}

Result<void> Client::DeleteMaterialClass(int64_t id) { return done(postAuth(class_path(id, "/delete"), Body())); }

}  // namespace corvanta::apiclient
