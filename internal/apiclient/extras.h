// Records of the balance, dashboard, help, client-version, asset-count and skill-market
// endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/apiclient/clip.h"

namespace corvanta::apiclient {

// ---- balance (amounts are points)

struct BucketBreakdown {
  int64_t type = 0;  // 1 = gift, 2 = membership period grant, 3 = recharge
  double balance = 0;
  double available = 0;
  double frozen = 0;
};
// The pointer has no name and is not read; its type alone picks the overload. The other
// json_fields functions here work the same way. A member added to a record must be listed in its
// function too, or it is neither read from nor written to JSON.
inline auto json_fields(const BucketBreakdown*) {
  using T = BucketBreakdown;
  return json::fields(CV_F(T, type), CV_F(T, balance), CV_F(T, available), CV_F(T, frozen));
}

// All zeros with no buckets when the server sends null data; a missing data member is an error in
// GetBalance instead. The sums come as sent and are not recomputed from the buckets.
struct BalanceSummary {
  int64_t user_id = 0;
  double balance = 0;
  double frozen = 0;
  double available = 0;
  std::vector<BucketBreakdown> buckets;
};
inline auto json_fields(const BalanceSummary*) {
  using T = BalanceSummary;
  return json::fields(CV_F(T, user_id), CV_F(T, balance), CV_F(T, frozen), CV_F(T, available), CV_F(T, buckets));
}

// One entry of the balance history. The time and the task id are kept as the server's text,
// without parsing.
struct BalanceLog {
  int64_t id = 0;
  double amount = 0;
  double original_fee = 0;
  double before_amt = 0;
  double after_amt = 0;
  int64_t type = 0;
  std::string type_name;
  std::string biz_type;
  std::string task_id;
  std::string remark;
  std::string created_at;
};
inline auto json_fields(const BalanceLog*) {
  using T = BalanceLog;
  return json::fields(CV_F(T, id), CV_F(T, amount), CV_F(T, original_fee), CV_F(T, before_amt), CV_F(T, after_amt),
                      CV_F(T, type), CV_F(T, type_name), CV_F(T, biz_type), CV_F(T, task_id), CV_F(T, remark),
                      CV_F(T, created_at));
}

// One page of entries. GetBalanceLogs does not fill in page and size, so they stay 0 if the answer
// leaves them out.
struct BalanceLogsResponse {
  std::vector<BalanceLog> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const BalanceLogsResponse*) {
  using T = BalanceLogsResponse;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

// ---- dashboard

struct DashboardMaterialStats {
  int64_t total = 0;
  int64_t parsed = 0;
  // Taken from the answer, not worked out from parsed and total, so the three need not agree to
  // the last digit.
  double parsed_rate = 0;
  int64_t bytes = 0;
};
inline auto json_fields(const DashboardMaterialStats*) {
  using T = DashboardMaterialStats;
  return json::fields(CV_F(T, total), CV_F(T, parsed), CV_F(T, parsed_rate), CV_F(T, bytes));
}

struct DashboardClipStats {
  int64_t total = 0;
  // A type the server does not send has no entry at all. Look it up with find, as operator[] would
  // add a 0 entry.
  std::map<std::string, int64_t> by_type;
  int64_t duration_seconds = 0;
  int64_t avg_seconds = 0;
  double week_growth = 0;
};
inline auto json_fields(const DashboardClipStats*) {
  using T = DashboardClipStats;
  return json::fields(CV_F(T, total), CV_F(T, by_type), CV_F(T, duration_seconds), CV_F(T, avg_seconds),
                      CV_F(T, week_growth));
}

struct DashboardTaskStats {
  int64_t total = 0;
  int64_t running = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  // Also the server's own figure; nothing here derives it from the completed and failed counts.
  double success_rate = 0;
};
inline auto json_fields(const DashboardTaskStats*) {
  using T = DashboardTaskStats;
  return json::fields(CV_F(T, total), CV_F(T, running), CV_F(T, completed), CV_F(T, failed), CV_F(T, success_rate));
}

// Three separate arrays meant to be read side by side. Decoding does not compare their lengths, so
// check the size before using one index on all of them.
struct DashboardTrend {
  std::string range;
  std::vector<std::string> labels;
  std::vector<int64_t> current;
  std::vector<int64_t> previous;
};
inline auto json_fields(const DashboardTrend*) {
  using T = DashboardTrend;
  return json::fields(CV_F(T, range), CV_F(T, labels), CV_F(T, current), CV_F(T, previous));
}

// Four independent series; any of them may be empty or differ in length from the others.
struct DashboardSparks {
  std::vector<int64_t> materials;
  std::vector<int64_t> clips;
  std::vector<int64_t> duration;
  std::vector<int64_t> tasks;
};
inline auto json_fields(const DashboardSparks*) {
  using T = DashboardSparks;
  return json::fields(CV_F(T, materials), CV_F(T, clips), CV_F(T, duration), CV_F(T, tasks));
}

// Everything in one answer of GetDashboardOverview. A section the answer leaves out keeps its zero
// values.
struct DashboardOverview {
  DashboardMaterialStats material;
  DashboardClipStats clip;
  DashboardTaskStats task;
  DashboardTrend trend;
  DashboardSparks sparks;
  // Both lists hold full ClipTask records from clip.h. Null entries are dropped while decoding, so
  // a list may be shorter than the one sent.
  std::vector<ClipTask> recent;
  std::vector<ClipTask> running;
};
inline auto json_fields(const DashboardOverview*) {
  using T = DashboardOverview;
  return json::fields(CV_F(T, material), CV_F(T, clip), CV_F(T, task), CV_F(T, trend), CV_F(T, sparks), CV_F(T, recent),
                      CV_F(T, running));
}

// ---- help

struct HelpItemBrief {
  int64_t id = 0;
  std::string title;
  std::string summary;
  std::string cover_url;
  std::string video_url;
  // It is listed among the JSON fields, so it is written out with the record. A value sent by the
  // server is overwritten after decoding.
  bool is_video = false;  // computed here: the trimmed video_url is not empty
  int64_t sort = 0;
  std::string created_at;
  std::string updated_at;
};
// Kept apart from json_fields so that the brief and the detail record share one list; a field
// added here reaches both.
inline auto help_item_fields() {
  using T = HelpItemBrief;
  return json::fields(CV_F(T, id), CV_F(T, title), CV_F(T, summary), CV_F(T, cover_url), CV_F(T, video_url),
                      CV_F(T, is_video), CV_F(T, sort), CV_F(T, created_at), CV_F(T, updated_at));
}
inline auto json_fields(const HelpItemBrief*) { return help_item_fields(); }

// Derives from the brief record, which lets the same mark_video call set is_video on a single
// article.
struct HelpItemDetail : HelpItemBrief {
  std::string content;
};
inline auto json_fields(const HelpItemDetail*) {
  // json::fields gives a tuple, so the shared fields and the extra one are joined into a single
  // list, with content last.
  return std::tuple_cat(help_item_fields(), json::fields(CV_F(HelpItemDetail, content)));
}

// ListHelpItems fills page and size with the requested values when the answer has none or sends 0
// or less. The total is left as sent.
struct HelpList {
  std::vector<HelpItemBrief> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const HelpList*) {
  using T = HelpList;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

// ---- client version

struct ClientVersionInfo {
  // In a successful GetClientVersion this is trimmed and not empty; a blank version is turned into
  // an error there.
  std::string version;
  std::string update_files;
  std::string description;
  std::string date;
};
inline auto json_fields(const ClientVersionInfo*) {
  using T = ClientVersionInfo;
  return json::fields(CV_F(T, version), CV_F(T, update_files), CV_F(T, description), CV_F(T, date));
}

// ---- cloud asset counts

struct AssetCounts {
  int64_t total = 0;
  int64_t image = 0;
  int64_t video = 0;
  int64_t asr = 0;
  int64_t audio = 0;
};
inline auto json_fields(const AssetCounts*) {
  using T = AssetCounts;
  return json::fields(CV_F(T, total), CV_F(T, image), CV_F(T, video), CV_F(T, asr), CV_F(T, audio));
}

// ---- skill market

struct SkillCategory {
  int64_t id = 0;
  std::string name;
  int64_t skill_count = 0;
};
inline auto json_fields(const SkillCategory*) {
  return json::fields(CV_F(SkillCategory, id), CV_F(SkillCategory, name), CV_F(SkillCategory, skill_count));
}

struct MarketSkill {
  // This number is what the detail and install paths are built from; skill_id is a separate text
  // and is not used in those requests.
  int64_t id = 0;
  std::string skill_id;
  // Not blank once it has come through the client's list or detail call, which put "1.0.0" in
  // place of a blank version.
  std::string version;
  std::string title;
  std::string intro;
  std::vector<std::string> tags;
  std::string developer;
  int64_t installs = 0;
  int64_t category_id = 0;
  std::string category;
  std::string cover_url;
  std::string video_url;
  bool recommended = false;
  std::string purchase_type;
  int64_t price = 0;
};
// Shared by the list record and the detail record, in the same way as the help fields above.
inline auto market_skill_fields() {
  using T = MarketSkill;
  return json::fields(CV_F(T, id), CV_F(T, skill_id), CV_F(T, version), CV_F(T, title), CV_F(T, intro), CV_F(T, tags),
                      CV_F(T, developer), CV_F(T, installs), CV_F(T, category_id), CV_F(T, category),
                      CV_F(T, cover_url), CV_F(T, video_url), CV_F(T, recommended), CV_F(T, purchase_type),
                      CV_F(T, price));
}
inline auto json_fields(const MarketSkill*) { return market_skill_fields(); }

// What GetMarketSkill returns: the list record plus the members below. As a MarketSkill it gets
// the same default version.
struct MarketSkillDetail : MarketSkill {
  std::vector<std::string> sample_images;
  std::string usage_example;
  // Held as text; nothing in this record parses it or checks that it is valid.
  std::string config_schema;
  std::string download_url;
};
inline auto json_fields(const MarketSkillDetail*) {
  using T = MarketSkillDetail;
  return std::tuple_cat(market_skill_fields(), json::fields(CV_F(T, sample_images), CV_F(T, usage_example),
                                                            CV_F(T, config_schema), CV_F(T, download_url)));
}

// One page of the market. Unlike HelpList, page and size stay as the server sent them, or 0 when
// missing.
struct MarketSkillList {
  std::vector<MarketSkill> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const MarketSkillList*) {
  using T = MarketSkillList;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

// The market filter; as JSON its keys are lower case, each left out when empty, 0 or false.
struct MarketSkillQuery {
  // The query sent to the server uses this only when it is above 0. The JSON form leaves out just
  // 0, so -1 would be written there but not sent as a filter.
  int64_t CategoryID = 0;
  std::string Keyword;
  bool Recommended = false;
  int64_t Page = 0;
  int64_t Size = 0;
};
inline auto json_fields(const MarketSkillQuery*) {
  using T = MarketSkillQuery;
  // The keys are spelled out because these members are capitalised, unlike those of the records
  // above, whose names serve as keys directly.
  return json::fields(json::field(&T::CategoryID, "category_id").omitempty(),
                      json::field(&T::Keyword, "keyword").omitempty(),
                      json::field(&T::Recommended, "recommended").omitempty(),
                      json::field(&T::Page, "page").omitempty(), json::field(&T::Size, "size").omitempty());
}

}  // namespace corvanta::apiclient
