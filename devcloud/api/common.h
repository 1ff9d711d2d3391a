// Helpers shared by the endpoint families: JSON members, path ids, paging, the folder of
// stored files, and running the media tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"  // base64_encode
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"  // random_hex
#include "devcloud/reply.h"
#include "devcloud/state.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

int64_t now_seconds();
// "2006-01-02 15:04:05" in local time.
std::string now_text();

// Members of a JSON object with a fallback.
int64_t int_of(const json::Value& v, std::string_view key, int64_t fallback = 0);
double num_of(const json::Value& v, std::string_view key, double fallback = 0);
std::string str_of(const json::Value& v, std::string_view key);
bool bool_of(const json::Value& v, std::string_view key);
// A list of texts / integers (anything else is skipped).
std::vector<std::string> strings_of(const json::Value& v, std::string_view key);
std::vector<int64_t> ints_of(const json::Value& v, std::string_view key);
json::Value to_array(const std::vector<std::string>& items);
json::Value to_array(const std::vector<int64_t>& items);

// A stored JSON record, or none.
std::optional<json::Value> load(const State& s, const std::string& key);
void save(State& s, const std::string& key, const json::Value& v);
// The stored records under a prefix, in key order.
std::vector<json::Value> load_all(const State& s, const std::string& prefix);

// A query parameter as an integer; `fallback` when missing or not a number.
int64_t query_int(const hs::Request& req, std::string_view name, int64_t fallback = 0);

// The path below `prefix` split at "/" ("/api/clip/task/" + "5/delete" → {"5", "delete"}).
std::vector<std::string> segments(std::string_view path, std::string_view prefix);
std::optional<int64_t> parse_id(std::string_view text);
// The pieces of a text between separators ("a,,b" → {"a", "", "b"}; "" → {}).
std::vector<std::string> split(std::string_view text, char sep);

// The address this server was reached at ("http://127.0.0.1:port"), from the Host header.
std::string base_url(const hs::Request& req);

// The folder of uploaded and generated files (created on first use; removed when the
// program ends unless a state file keeps the state).
const std::string& files_dir(const State& s);
// Removes the temporary files folders of earlier devcloud runs that were killed (their
// cleanup never ran) and whose process is gone.
void remove_stale_files_dirs();
// The public address of a stored file name.
std::string file_url(const hs::Request& req, const std::string& name);

// Runs a program with arguments (no shell), output discarded; an error when it cannot be
// started or does not exit with 0.
Result<void> run_tool(const std::vector<std::string>& argv);

hs::Response method_not_allowed();
hs::Response not_found_reply(const std::string& what);

// A movement of the user's points (positive adds): the profile's balance, a ledger entry
// ("balancelog:<user>:<id>") and a "balance.changed" event. False when the points do not suffice.
bool change_balance(State& s, int64_t user_id, double amount, int64_t type, const std::string& type_name,
                    const std::string& biz_type, const std::string& task_id, const std::string& remark);

// The model catalogue: entries {id, biz_type, name, description, capabilities (text), formats}.
const std::vector<json::Value>& model_catalog();
std::string model_name(int64_t id);

// A page of a list: items [offset, offset+size).
json::Value page_of(const std::vector<json::Value>& all, int64_t page, int64_t size);

}  // namespace corvanta::devcloud::api
