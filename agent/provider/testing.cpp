/*
 * Drives a devcloud backend over HTTP for tests of model clients. The constructor logs in and
 * keeps the token, options() passes that token on to clients, and the other calls script, force or
 * inspect the backend through its /admin endpoints. The script and the request log live in the
 * backend, so they carry over between calls; reset() sends a delete for those two and none for
 * answers set by force().
 */
#include "agent/provider/testing.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace agent::provider::testing {

namespace json = corvanta::json;
namespace http = corvanta::http;
namespace modelapi = corvanta::modelapi;
namespace testkit = corvanta::testkit;

ModelCloud::ModelCloud() {
  EXPECT_TRUE(dc_.ok()) << dc_.error();
  auto r = http_.PostJSON({}, dc_.url() + "/api/login", R"({"phone":"13800000000","password":"corvanta-demo"})");
  EXPECT_TRUE(r);
  // EXPECT_ does not stop the test, so after a failed request the token stays empty and the object
  // is still built.
  if (r) token_ = testkit::ParseJSON(r->body).find("data")->get_string("token");
}

void ModelCloud::script(std::string_view turns) {
  // `turns` is pasted in unescaped, so it must already be JSON: [] becomes {"turns":[]}.
  auto r = http_.PostJSON({}, url() + "/admin/model/script", "{\"turns\":" + std::string(turns) + "}");
  // A failed ASSERT_ leaves only this function; the calling test goes on.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
}

void ModelCloud::reset() {
  http_.Do(http::Request{"DELETE", url() + "/admin/model/script", {}, {}, {}});
  http_.Do(http::Request{"DELETE", url() + "/admin/requests", {}, {}, {}});
}

std::vector<json::Value> ModelCloud::requests(std::string_view prefix) {
  std::vector<json::Value> out;
  json::Value listed = testkit::ParseJSON(http_.Get({}, url() + "/admin/requests")->body);
  for (const json::Value& r : listed.find("requests")->as_array())
    if (r.get_string("path").starts_with(prefix)) out.push_back(r);
  return out;
}

void ModelCloud::force(std::string_view path, int status, int times, std::string_view body) {
  http_.PostJSON({}, url() + "/admin/force",
                 json::Value::object({{"path", std::string(path)},
                                      {"status", status},
                                      {"times", times},
                                      {"body", std::string(body)},
                                      {"content_type", "application/json"}})
                     .dump());
}

int64_t ModelCloud::disconnects() {
  return testkit::ParseJSON(http_.Get({}, url() + "/admin/model")->body).find("disconnects")->as_int().value_or(0);
}

modelapi::ClientOptions ModelCloud::options(std::string_view path) const {
  modelapi::ClientOptions o;
  o.base_url = url() + std::string(path);
  o.api_key = token_;
  // Without retries a single forced failure reaches the caller instead of being hidden by a second
  // try.
  o.max_retries = 0;
  return o;
}

}  // namespace agent::provider::testing
