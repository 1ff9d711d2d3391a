/*
 * Carries out the client calls for balance, dashboard, help, version, asset counts and the skill
 * market. A call builds its query if it has one, sends it through get, getAuth or postAuth,
 * returns early on an error, and decodes the data into a record from extras.h. Listings go through
 * decode_lists with the names of their array members, while the balance calls and the single help
 * article decode by themselves. Some results are then completed here, with is_video, a default
 * skill version or the page numbers. Nothing is kept between calls in this file.
 */
#include "base/ascii.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

namespace corvanta::apiclient {

namespace {

using detail::decode_lists;

// The balance calls decode the data themselves: an absent data member fails as well.
template <class T>
Result<T> decode_balance(const Data& data) {
  // Starts zeroed, so data that is present but null passes the check below and comes back as a
  // zero record.
  T out{};
  if (data.empty()) return fail(Error("解析响应失败: 服务器未返回余额数据"));
  if (auto r = json::from_value(data.value, out); !r) return fail(errorf("解析响应失败: %w", r.error()));
  return out;
}

void mark_video(HelpItemBrief& h) { h.is_video = !ascii::trim_space(h.video_url).empty(); }

// The trimmed text is used only for the test; a version that is not blank is stored as it came,
// blanks around it included.
void normalize_skill(MarketSkill& s) {
  if (ascii::trim_space(s.version).empty()) s.version = "1.0.0";
}

// Matches the object around the categories; ListSkillCategories hands out the inner vector alone.
struct categoryList {
  std::vector<SkillCategory> list;
};
inline auto json_fields(const categoryList*) { return json::fields(CV_F(categoryList, list)); }

struct installAnswer {
  int64_t installs = 0;
};
inline auto json_fields(const installAnswer*) { return json::fields(CV_F(installAnswer, installs)); }

// Leaves out every filter that is not set, so a default query gives an empty map. For example
// CategoryID 3, Keyword " ai " and Page 0 give category_id=3 and keyword=ai, with no page.
Query values(const MarketSkillQuery& q) {
  Query out;
  if (q.CategoryID > 0) out["category_id"] = {std::to_string(q.CategoryID)};
  if (auto v = std::string(ascii::trim_space(q.Keyword)); !v.empty()) out["keyword"] = {v};
  if (q.Recommended) out["recommended"] = {"1"};
  if (q.Page > 0) out["page"] = {std::to_string(q.Page)};
  if (q.Size > 0) out["size"] = {std::to_string(q.Size)};
  return out;
}

}  // namespace

Result<BalanceSummary> Client::GetBalance() {
  auto data = get("/api/balance", nullptr);
  if (!data) return fail(data.error());
  return decode_balance<BalanceSummary>(*data);
}

Result<BalanceLogsResponse> Client::GetBalanceLogs(const std::string& filter, int64_t page, int64_t size) {
  // The filter and both numbers are sent as given; no defaults are put in here, unlike in
  // ListHelpItems.
  Query q{{"filter", {filter}}, {"page", {std::to_string(page)}}, {"size", {std::to_string(size)}}};
  auto data = get("/api/balance/logs", &q);
  if (!data) return fail(data.error());
  return decode_balance<BalanceLogsResponse>(*data);
}

Result<DashboardOverview> Client::GetDashboardOverview(const std::string& range) {
  Query q;
  if (!range.empty()) q["range"] = {range};
  auto data = getAuth("/api/dashboard/overview", &q);
  if (!data) return fail(data.error());
  // Both task lists are named, so that null entries in them are dropped and a null list becomes
  // empty.
  return decode_lists<DashboardOverview>(*data, {"recent", "running"});
}

Result<HelpList> Client::ListHelpItems(int64_t page, int64_t size) {
  // Replaced before the query is built, because the same values also stand in below when the
  // answer lacks its page or size.
  if (page <= 0) page = 1;
  if (size <= 0) size = 12;
  Query q{{"page", {std::to_string(page)}}, {"size", {std::to_string(size)}}};
  auto data = get("/api/help/items", &q);
  if (!data) return fail(data.error());
  auto r = decode_lists<HelpList>(*data, {"list"});
  if (!r) return r;
  for (auto& h : r->list) mark_video(h);
  if (r->page <= 0) r->page = page;
  if (r->size <= 0) r->size = size;
  return r;
}

Result<std::optional<HelpItemDetail>> Client::GetHelpItem(int64_t id) {
  if (id <= 0) return fail(Error("教程ID无效"));
  auto data = get("/api/help/item/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  std::optional<HelpItemDetail> out;
  // Missing data means no article. Null data gets past this line, and decoding it into the
  // optional leaves it empty too, so callers see one case.
  if (data->empty()) return out;
  if (auto r = json::from_value(data->value, out); !r) return fail(errorf("解析数据失败: %w", r.error()));
  if (out) mark_video(*out);
  return out;
}

Result<ClientVersionInfo> Client::GetClientVersion() {
  auto data = get("/api/system/client-ver", nullptr);
  if (!data) return fail(errorf("获取版本信息失败: %w", data.error()));
  auto r = decode<ClientVersionInfo>(*data);
  if (!r) return r;
  // Trimmed before the check, so a version of blanks counts as missing and a successful result has
  // a version with no blanks around it.
  r->version = std::string(ascii::trim_space(r->version));
  if (r->version.empty()) return fail(Error("服务端未配置版本信息"));
  return r;
}

Result<AssetCounts> Client::GetAssetCounts() {
  auto data = getAuth("/api/asset/counts", nullptr);
  if (!data) return fail(data.error());
  return decode<AssetCounts>(*data);
}

Result<std::vector<SkillCategory>> Client::ListSkillCategories() {
  auto data = getAuth("/api/skill/categories", nullptr);
  if (!data) return fail(data.error());
  auto r = decode_lists<categoryList>(*data, {"list"});
  if (!r) return fail(r.error());
  // The list is a member of r, so it would be copied without the explicit move.
  return std::move(r->list);
}

Result<MarketSkillList> Client::ListMarketSkills(const MarketSkillQuery* q) {
  // A null pointer stands for a query with no filters.
  Query query = values(q ? *q : MarketSkillQuery{});
  auto data = getAuth("/api/skills", &query);
  if (!data) return fail(data.error());
  auto r = decode_lists<MarketSkillList>(*data, {"list"});
  if (!r) return r;
  for (auto& s : r->list) normalize_skill(s);
  return r;
}

Result<MarketSkillDetail> Client::GetMarketSkill(int64_t id) {
  auto data = getAuth("/api/skill/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  auto r = decode<MarketSkillDetail>(*data);
  if (!r) return r;
  normalize_skill(*r);
  return r;
}

Result<int64_t> Client::InstallMarketSkill(int64_t id) {
  auto data = postAuth("/api/skill/" + std::to_string(id) + "/install", Body());
  if (!data) return fail(data.error());
  auto r = decode<installAnswer>(*data);
  if (!r) return fail(r.error());
  // An answer without the installs member gives 0, the record's starting value.
  return r->installs;
}

}  // namespace corvanta::apiclient
