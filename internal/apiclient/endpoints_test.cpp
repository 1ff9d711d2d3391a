// Endpoint methods: request bodies, result normalisation (never a null list or map), local
// refusals, and the captcha-required login, with the server's answers forced where the
// case needs an unusual one.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/apiclient/testing.h"
#include "internal/apiclient/util.h"
#include "platform/http/testing.h"

namespace corvanta::apiclient {
namespace {

using testing::CloudTest;
using testing::kDemoPassword;
using testing::kDemoPhone;
namespace fs = std::filesystem;

// Pastes data in as raw JSON text, without quoting: ok_data("null") gives a null data member, and
// a string must bring its own quotes.
std::string ok_data(const std::string& data) { return R"({"code":0,"msg":"ok","data":)" + data + "}"; }

// Gives each test a client that is already logged in, and short ways to force an answer and to
// look at what was sent.
class ApiClientEndpoints : public CloudTest {
 protected:
  void SetUp() override {
    // The base must run first: it points HOME and XDG_CONFIG_HOME at the fresh folder and resets
    // devcloud, and the login relies on both.
    CloudTest::SetUp();
    c = logged_in();
  }
  // By default the answer is used up by one call, so a later call to the same path is answered by
  // devcloud itself or by the next forced answer.
  void answer(const std::string& path, const std::string& data, int times = 1) {
    cloud().force(path, 200, ok_data(data), "application/json", times);
  }
  std::string last_body(const std::string& path) {
    auto sent = cloud().requests(path);
    return sent.empty() ? std::string("<none>") : sent.back().get_string("body");
  }
  std::shared_ptr<Client> c;
};

// Compares the exact text of each body, so member order, omitted members and escaping are all part
// of what is checked.
TEST_F(ApiClientEndpoints, RequestBodiesAsTheServerReadsThem) {
  struct Case {
    std::string name, path;
    std::function<void(Client&)> call;
    std::string body;
  };
  Object empty;
  Object post{{"subtitle", json::Value(true)}};
  Object results{{"frames", json::Value(3)}};
  const Case cases[] = {
      {"project without post", "/api/clip/task/1/project",
       [&](Client& k) { (void)k.SaveClipProjectWithPost(1, 3, json::Raw{"{\"a\": [1, 2]}"}, &empty, false); },
       R"({"version":3,"project":{"a":[1,2]},"continue_export":false})"},
      {"project with post", "/api/clip/task/1/project",
       [&](Client& k) { (void)k.SaveClipProjectWithPost(1, 4, json::Raw{"{}"}, &post, true); },
       R"({"version":4,"project":{},"continue_export":true,"config_post":{"subtitle":true}})"},
      {"progress with empty path", "/api/clip/task/1/progress",
       [](Client& k) { (void)k.ReportClipProgress(1, "CLIP", "剪辑中", 40, "", 0); },
       R"({"status":"CLIP","msg":"剪辑中","progress":40,"path":"","duration":0})"},
      {"post progress, three members", "/api/clip/post/5/progress",
       [&](Client& k) { (void)k.ReportClipPostProgress(5, "RUNNING", "", 10, "", "", 0, empty, empty); },
       R"({"status":"RUNNING","msg":"","progress":10})"},
      {"post success", "/api/clip/post/5/progress",
       [&](Client& k) {
         (void)k.ReportClipPostProgress(5, "SUCCESS", "后期包装完成", 100, "finalize", "/o.mp4", 12, empty, results);
       },
       R"({"status":"SUCCESS","msg":"后期包装完成","progress":100,"stage":"finalize","output_path":"/o.mp4","output_duration":12,"module_results":{"frames":3}})"},
      {"post config absent", "/api/clip/task/2/post-config", [](Client& k) { (void)k.SaveClipPostConfig(2, nullptr); },
       R"({"post":null})"},
      {"tts defaults left out", "/api/tts/synthesize",
       [](Client& k) {
         (void)k.SynthesizeText(TTSSynthesizeRequest{7, 0, "你好", 0, 0, 0});
       },
       R"({"voice_id":7,"text":"你好"})"},
      {"settle zero", "/api/tts/settle", [](Client& k) { (void)k.SettleTTS(0); }, R"({"biz_task_id":0})"},
      {"clone without model", "/api/voice/clone",
       [](Client& k) {
         (void)k.CloneVoice(CloneVoiceRequest{"我的", "female", "AAAA", "wav", 0});
       },
       R"({"name":"我的","gender":"female","audio_base64":"AAAA","format":"wav"})"},
      {"parse without files", "/api/material/3/parse", [](Client& k) { (void)k.SubmitMaterialParse(3, nullptr); },
       R"({"video_files":[],"audio_file":[]})"},
      {"clear any status", "/api/materials/clear", [](Client& k) { (void)k.ClearMaterials(0, std::nullopt, true); },
       R"({"class_id":0,"parse_status":null,"clear_tasks":true})"},
      {"send code, all members", "/api/send-code",
       [](Client& k) { (void)k.SendCode("13800000000", "register", "", ""); },
       R"({"phone":"13800000000","scene":"register","captcha_key":"","pass_token":""})"},
      {"image request", "/api/image/generate",
       [](Client& k) {
         (void)k.GenerateImage(ImageGenerateRequest{101, "猫 & <狗>", "", "1:1", "", 2, {}, {}});
       },
       R"({"model_id":101,"prompt":"猫 \u0026 \u003c狗\u003e","ratio":"1:1","count":2})"},
  };
  for (const auto& k : cases) {
    // Several rows share a path, so without clearing the log a call that sent nothing would be
    // judged by the body of the row before it.
    cloud().admin("DELETE", "/admin/requests");
    // The outcome of the call is ignored: the task and post ids need not exist in devcloud, since
    // the request is what counts.
    k.call(*c);
    EXPECT_EQ(last_body(k.path), k.body) << k.name;
  }
}

// Each answer is forced just before the call that uses it up, so the order of these pairs matters
// where a path is used twice.
TEST_F(ApiClientEndpoints, ResultsNeverCarryNullLists) {
  answer("/api/clip/tasks", R"({"list":null,"total":0})");
  auto none = c->ListClipTasks(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->list.empty());

  // Of the two items the null one is dropped, so one remains. Null members inside the other become
  // an empty object or an empty list.
  answer("/api/clip/tasks", R"({"list":[null,{"id":3,"config":null,"material_ids":null,"prev_task_ids":null}]})");
  auto tasks = c->ListClipTasks(nullptr);
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->list.size(), 1u);
  EXPECT_EQ(tasks->list[0].id, 3);
  EXPECT_EQ(json::marshal(tasks->list[0].config).value(), "{}");
  EXPECT_EQ(json::marshal(tasks->list[0].material_ids).value(), "[]");

  // The listings above used the same path, so the log is cleared first. Submitting no tasks must
  // then succeed without any request reaching the server.
  cloud().admin("DELETE", "/admin/requests");
  auto submitted = c->SubmitClipTasks({});
  ASSERT_TRUE(submitted);
  EXPECT_TRUE(submitted->tasks.empty());
  EXPECT_TRUE(cloud().requests("/api/clip/tasks").empty());

  answer("/api/image/task/4",
         R"({"id":4,"created_at":null,"finished_at":null,"result_urls":null,"route_ids":null,"status":2})");
  auto img = c->GetImageTask(4);
  ASSERT_TRUE(img);
  // Searching the whole marshalled record for "null" covers every member at once, the two times
  // and both lists included.
  EXPECT_EQ(json::marshal(*img).value().find("null"), std::string::npos);

  answer("/api/clip/task/8/posts", "null");
  EXPECT_TRUE(c->ListClipPosts(8).value().empty());
  // The ids come as 2 then 1 to show that the server's order is kept and not sorted. A post
  // without artifacts leaves that member out when written.
  answer("/api/clip/task/8/posts", R"([{"id":2,"task_id":8},{"id":1,"task_id":8}])");
  auto posts = c->ListClipPosts(8);
  ASSERT_EQ(posts->size(), 2u);
  EXPECT_EQ((*posts)[0].id, 2);
  EXPECT_EQ(json::marshal((*posts)[0]).value().find("artifacts"), std::string::npos);

  // A null stats object leaves the zero record, so callers can read its counts without a check.
  answer("/api/materials", R"({"list":[{"id":1,"tags":null}],"stats":null})");
  auto mats = c->ListMaterials(nullptr);
  ASSERT_TRUE(mats);
  EXPECT_EQ(mats->stats.total, 0);
  EXPECT_TRUE(mats->list[0].tags.empty());

  answer("/api/dashboard/overview", R"({"running":[null,{"id":5}],"recent":null})");
  auto dash = c->GetDashboardOverview("7d");
  ASSERT_TRUE(dash);
  ASSERT_EQ(dash->running.size(), 1u);
  EXPECT_EQ(dash->running[0].id, 5);

  // The first item's video_url is only blanks and does not count as a video; the last one has a
  // leading blank and does. The null between them is dropped, leaving two items.
  answer("/api/help/items", R"({"list":[{"id":1,"video_url":"   "},null,{"id":2,"video_url":" /v.mp4"}]})");
  auto help = c->ListHelpItems(0, 0);
  ASSERT_TRUE(help);
  ASSERT_EQ(help->list.size(), 2u);
  EXPECT_FALSE(help->list[0].is_video);
  EXPECT_TRUE(help->list[1].is_video);
  // The call asked for page 0 and size 0, which become 1 and 12. The answer names neither, so the
  // values that were sent are reported.
  EXPECT_EQ(help->page, 1);
  EXPECT_EQ(help->size, 12);

  // Trimming only decides whether a version is blank: "  " becomes "1.0.0", while " 2.0 " keeps
  // its blanks.
  answer("/api/skills", R"({"list":[{"id":1,"version":"  "},{"id":2,"version":" 2.0 ","tags":["a"]}]})");
  auto skills = c->ListMarketSkills(nullptr);
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->list[0].version, "1.0.0");
  EXPECT_TRUE(skills->list[0].tags.empty());
  EXPECT_EQ(skills->list[1].version, " 2.0 ");
}

// A listing is read from the answer's text where nothing in it is in doubt, and otherwise as
// every other answer is read: either way the outcome is the tree's, error texts included.
TEST_F(ApiClientEndpoints, ListingFromTheAnswerTextIsTheTreesListing) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Whether decode_answer_text is expected to give a value. False means it declines and the tree
    // decides, which may still end in a success or in an error.
    bool from_text;
  };
  const std::string item =
      R"({"id":3,"title":"素材 \u003c3\u003e","tags":["口播"],"managed":true,"file_size":1048579})";
  // The table does not state the final result of a row, only which way it is read. Rows read from
  // the text cover null items, other letter cases, unknown members and missing data. The declined
  // rows hold failures, repeated members, wrong types, broken JSON and numbers such as 1e3.
  const Case cases[] = {
      {"a listing", 200,
       ok_data(R"({"list":[)" + item + "," + item + R"(],"total":2,"page":1,"size":20,)" +
               R"("stats":{"total":2,"parsed":1}})"),
       true},
      {"null items dropped", 200, ok_data(R"({"list":[null,)" + item + R"(,null]})"), true},
      {"null items of a list spelled otherwise kept as zero records", 200, ok_data(R"({"List":[null,)" + item + "]}"),
       true},
      {"members matched without regard to case", 200,
       R"({"CODE":0,"Msg":"ok","DATA":{"LIST":[{"ID":4,"Tags":null}],"Total":1}})", true},
      {"unknown members", 200, R"({"code":0,"trace":{"id":[1,2]},"data":{"list":[],"cursor":"x"}})", true},
      {"null data", 200, R"({"code":0,"msg":"ok","data":null})", true},
      {"no data", 200, R"({"code":0,"msg":"ok"})", true},
      {"code 0 on a 500", 500, ok_data(R"({"list":[]})"), true},
      {"failure envelope", 200, R"({"code":1001,"msg":"素材不存在","data":{"id":9}})", false},
      {"data twice", 200, R"({"code":0,"data":{"total":1},"Data":{"total":2}})", false},
      {"code twice", 200, R"({"code":1,"Code":0,"data":{"total":1}})", false},
      {"null body", 200, "null", false},
      {"no envelope", 200, "[]", false},
      {"not JSON", 502, "<html/>", false},
      {"text after the envelope", 200, ok_data("{}") + "x", false},
      {"code of another type", 200, R"({"code":"0","data":{}})", false},
      {"msg of another type", 200, R"({"code":0,"msg":1,"data":{}})", false},
      {"data of another type", 200, ok_data(R"({"list":{}})"), false},
      {"total with an exponent", 200, ok_data(R"({"total":1e3})"), false},
      {"a field twice", 200, ok_data(R"({"list":[{"id":1,"id":null}]})"), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(detail::decode_answer_text<MaterialList>(k.body, {"list"}).has_value(), k.from_text);
    // Builds the expected result by the tree route, from the same status and body: first the
    // envelope, then the data. An envelope error is carried over as the result's error.
    auto data = detail::readAnswer(k.status, k.body);
    Result<MaterialList> tree =
        data ? detail::decode_lists<MaterialList>(*data, {"list"}) : Result<MaterialList>(fail(data.error()));
    // The same bytes are now served once over HTTP, so the public call is compared with the tree
    // result and not just the inner helper.
    cloud().force("/api/materials", k.status, k.body, "application/json", 1);
    auto listed = c->ListMaterials(nullptr);
    ASSERT_EQ(listed.has_value(), tree.has_value());
    if (!listed) {
      EXPECT_EQ(listed.error().message(), tree.error().message());
      const APIError* api = listed.error().as<APIError>();
      const APIError* tree_api = tree.error().as<APIError>();
      // Both errors must be APIError or neither, and this has to stop the test, because the next
      // lines read through both pointers.
      ASSERT_EQ(api != nullptr, tree_api != nullptr);
      if (api) {
        EXPECT_EQ(api->Code, tree_api->Code);
        EXPECT_EQ(api->Data, tree_api->Data);
      }
      continue;
    }
    // Comparing the marshalled texts compares every member that is written as JSON, without naming
    // them one by one.
    EXPECT_EQ(json::marshal(*listed).value(), json::marshal(*tree).value());
  }
}

// The capabilities member is a string that itself holds JSON, so it is decoded a second time. A
// bad inner text must not fail the list.
TEST_F(ApiClientEndpoints, ModelCapabilitiesAndDefaults) {
  answer("/api/models",
         R"({"list":[{"id":1,"name":"a","capabilities":""},{"id":2,"capabilities":"{\"max_gen_num\":0}"},)"
         R"({"id":3,"capabilities":"{\"max_gen_num\":2,\"ratios\":[\"1:1\"]}"},{"id":4,"capabilities":"not json"},)"
         R"({"id":5,"capabilities":"{\"max_gen_num\":\"x\",\"ref_image_num\":3}"}]})");
  auto images = c->ListImageModels();
  ASSERT_TRUE(images) << images.error().message();
  std::vector<int64_t> gen;
  for (const auto& m : *images) gen.push_back(m.capabilities.max_gen_num);
  // Expected per model: an empty text gives 4, an explicit 0 gives 4, a 2 stays 2, text that is
  // not JSON gives 4, and a value of the wrong type gives 4.
  EXPECT_EQ(gen, (std::vector<int64_t>{4, 4, 2, 4, 4}));
  EXPECT_EQ((*images)[4].capabilities.ref_image_num, 3);  // what decoded stays
  // A model with no capabilities still writes every member, with the lists as [] and not null.
  EXPECT_EQ(json::marshal((*images)[0].capabilities).value(),
            R"({"ref_image_num":0,"max_gen_num":4,"ratios":[],"gen_modes":[],"qualitys":[]})");

  answer("/api/models", R"({"list":[{"id":9,"name":"m","capabilities":"{\"support_reasoning\":true}"}]})");
  auto llm = c->ListLLMModels();
  ASSERT_TRUE(llm);
  EXPECT_TRUE((*llm)[0].formats.empty());
  EXPECT_TRUE((*llm)[0].capabilities.support_reasoning);
  // With no capabilities member at all, the record is written with an empty object for it.
  answer("/api/models", R"({"list":[{"id":7,"name":"asr"}]})");
  EXPECT_EQ(json::marshal(c->ListASRModels().value()).value(),
            R"([{"id":7,"name":"asr","description":"","capabilities":{}}])");
  answer("/api/models", R"({"list":null})");
  EXPECT_TRUE(c->ListVideoModels().value().empty());
}

// Calls error() straight away, as each of these results must be a failure. The log is cleared
// first because the login in SetUp has already sent a request.
TEST_F(ApiClientEndpoints, LocalRefusalsSendNothing) {
  cloud().admin("DELETE", "/admin/requests");
  struct Case {
    std::string name;
    std::function<Error(Client&)> call;
    std::string error;
  };
  const Case cases[] = {
      {"help 0", [](Client& k) { return k.GetHelpItem(0).error(); }, "教程ID无效"},
      {"audio 0", [](Client& k) { return k.GetMaterialAudio(0).error(); }, "素材 ID 无效"},
      {"voice 0", [](Client& k) { return k.GetVoice(0).error(); }, "音色 ID 无效"},
      {"my voice -1", [](Client& k) { return k.GetMyVoice(-1).error(); }, "音色 ID 无效"},
      {"delete voice 0", [](Client& k) { return k.DeleteMyVoice(0).error(); }, "音色 ID 无效"},
      {"segments 0", [](Client& k) { return k.GetCloneMaterialSegments(0).error(); }, "素材 ID 无效"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.call(*c).message(), k.error) << k.name;
  // Reading the log does not add to it: the same check is made again below and must still find it
  // empty.
  EXPECT_TRUE(cloud().admin("GET", "/admin/requests")["requests"].as_array().empty());
  // Unlike the cases above these are successes: no names, or ids that are all 0 or negative, give
  // an empty result, again without a request.
  EXPECT_TRUE(c->CheckMaterials({}).value().empty());
  EXPECT_TRUE(c->GetMaterials({0, -3}).value().empty());
  EXPECT_TRUE(cloud().admin("GET", "/admin/requests")["requests"].as_array().empty());
}

TEST_F(ApiClientEndpoints, OptionalAndOwnDecodings) {
  answer("/api/help/item/99", "null");
  auto none = c->GetHelpItem(99);
  // Two levels are checked: the call succeeded, and the optional inside it is empty. A null
  // article is thus an answer, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto article = c->GetHelpItem(2);  // devcloud's own article with a video
  ASSERT_TRUE(article && *article);
  EXPECT_TRUE((*article)->is_video);
  EXPECT_FALSE((*article)->content.empty());

  // Here the data member is missing, which the balance calls report as an error. Further down,
  // data that is present but null gives a zero balance.
  cloud().force("/api/balance", 200, R"({"code":0,"msg":""})", "application/json", 1);
  auto nodata = c->GetBalance();
  ASSERT_FALSE(nodata);
  EXPECT_EQ(nodata.error().message(), "解析响应失败: 服务器未返回余额数据");
  cloud().force("/api/balance/logs", 200, R"({"code":0,"msg":""})", "application/json", 1);
  EXPECT_EQ(c->GetBalanceLogs("all", 1, 25).error().message(), "解析响应失败: 服务器未返回余额数据");
  answer("/api/balance", "null");
  auto zero = c->GetBalance();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->balance, 0);
  EXPECT_TRUE(zero->buckets.empty());
  answer("/api/balance", R"({"balance":"x"})");
  EXPECT_EQ(c->GetBalance().error().message(), "解析响应失败: 字段 balance 应为数字，实际是字符串");
  answer("/api/skill/4/install", R"({"installs":12})");
  EXPECT_EQ(c->InstallMarketSkill(4).value(), 12);
  // The answer has no member that the call returns, so the result is an empty string and not a
  // failure.
  answer("/api/material/3/parse", R"({"queued":true})");
  EXPECT_EQ(c->SubmitMaterialParse(3, nullptr).value(), "");
  answer("/api/clip/task/3", R"({"id":"x"})");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(c->GetClipTask(3).error().message().rfind("解析数据失败: ", 0), 0u);
}

// A wrong kind in an answer names the field and both kinds in the user's words, and a login
// that cannot be read holds nothing.
TEST_F(ApiClientEndpoints, DataOfTheWrongKindIsToldInChinese) {
  // Kept so that the end of the test can show that none of the failed logins replaced the
  // credential from SetUp.
  const auto before = c->Credential();
  struct Case {
    std::string data, want;
  };
  // Each token is readable, but a later member is not, and the whole login must fail. A nested
  // member is named by its path, as in user_info.user_id; a fraction is quoted with its value;
  // data that is itself of the wrong kind has no field to name.
  const Case cases[] = {
      {R"({"token":"t","expires_at":{}})", "解析数据失败: 字段 expires_at 应为整数，实际是对象"},
      {R"({"token":"t","expires_in":7200.5})", "解析数据失败: 字段 expires_in 应为整数，实际是数字 7200.5"},
      {R"({"token":"t","user_info":{"user_id":"1"}})", "解析数据失败: 字段 user_info.user_id 应为整数，实际是字符串"},
      {R"({"token":"t","user_info":[]})", "解析数据失败: 字段 user_info 应为对象，实际是数组"},
      {R"("t")", "解析数据失败: 应为对象，实际是字符串"},
  };
  for (const auto& k : cases) {
    answer("/api/login", k.data);
    auto r = c->Login(kDemoPhone, kDemoPassword, "", "");
    ASSERT_FALSE(r) << k.data;
    EXPECT_EQ(r.error().message(), k.want);
  }
  EXPECT_EQ(c->Credential(), before);
}

// The catalogue is answered by a small server that pages a list of the wanted length.
TEST(ApiClientVoices, PagedUntilShortPageOrTotal) {
  struct Case {
    int voices, total;
    int fail_page;  // 0: none
    // How many requests the server should see, and how many voices should be returned. The second
    // is not checked for the failing row.
    size_t calls, got;
    bool ok;
  };
  // Pages hold 200 voices. 450 takes three calls (200, 200, 50). 400 takes two, as the total is
  // reached and no empty third page is asked for. With 600 and a failing second page, the 200
  // voices already read are not returned; the error is.
  const Case cases[] = {
      {450, 450, 0, 3, 450, true},
      {400, 400, 0, 2, 400, true},
      {250, 0, 0, 1, 200, true},  // a total of 0 stops after the first page
      {600, 600, 2, 2, 0, false},
  };
  for (const auto& k : cases) {
    http::testing::TestServer srv([&](const http::testing::SeenRequest& r) {
      auto q = r.target.substr(r.target.find('?') + 1);
      // Only the page number varies between requests, so it alone is read from the query. In
      // "model_id=301&page=2&size=200" the search lands on page, and atoi stops at the next &.
      int page = std::atoi(q.c_str() + q.find("page=") + 5);
      if (page == k.fail_page) return http::testing::Reply{200, {}, R"({"code":5001,"msg":"音色服务繁忙"})", 0};
      std::string list;
      // Voices are numbered from 1. For 450 voices, page 3 runs i from 400 to 449 and lists ids
      // 401 to 450.
      for (int i = (page - 1) * 200; i < std::min(k.voices, page * 200); ++i)
        list += (list.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(i + 1) + "}";
      return http::testing::Reply{
          200, {}, ok_data(R"({"list":[)" + list + R"(],"total":)" + std::to_string(k.total) + "}"), 0};
    });
    auto c = Client::New(srv.url(), nullptr);
    // This server has no login, so a token is set by hand; the client was created without a store.
    c->SetCredential(credential::UserCredential{"tok", 0, {}});
    auto all = c->ListAllVoices(301);
    ASSERT_EQ(all.has_value(), k.ok) << k.voices;
    if (k.ok)
      EXPECT_EQ(all->size(), k.got) << k.voices;
    else
      EXPECT_EQ(all.error().message(), "音色服务繁忙");
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), k.calls) << k.voices;
    // Fixes the first request in full: the model id is passed on, paging starts at 1 and the page
    // size is 200.
    EXPECT_EQ(seen[0].target, "/api/voices?model_id=301&page=1&size=200");
  }
}

// The same code and message come with different data. Only need_captcha set to true turns the
// failure into a CaptchaRequiredError; false, null and missing data leave it an APIError.
TEST_F(ApiClientEndpoints, CaptchaRequiredLogin) {
  struct Case {
    std::string data;
    bool captcha;
  };
  for (const Case& k : {Case{R"({"need_captcha":true,"fail_count":3})", true}, Case{R"({"need_captcha":false})", false},
                        Case{"null", false}, Case{"", false}}) {
    // An empty k.data leaves the data member out, which is a different answer from "data":null.
    std::string body = R"({"code":1002,"msg":"请先完成安全验证")" + (k.data.empty() ? "" : ",\"data\":" + k.data) + "}";
    cloud().force("/api/login", 200, body, "application/json", 1);
    auto r = c->Login(kDemoPhone, "x", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "请先完成安全验证");
    const auto* cr = r.error().as<CaptchaRequiredError>();
    EXPECT_EQ(cr != nullptr, k.captcha) << k.data;
    // The two error types exclude each other, so code that looks for an APIError does not also
    // pick up the captcha case.
    EXPECT_EQ(r.error().as<APIError>() != nullptr, !k.captcha) << k.data;
    if (cr) {
      EXPECT_EQ(cr->FailCount, 3);
    }
  }
}

TEST_F(ApiClientEndpoints, ProfileRefreshRewritesOnlyOnChange) {
  // The emptied file serves as a marker: any write of the credential would give it a size above 0.
  auto file = credential_file();
  auto before = c->Credential().value();
  // Same profile: the file is not written.
  ::truncate(file.c_str(), 0);
  // Asks for a profile equal to the one held since login, so the file must stay at the length it
  // was cut to.
  ASSERT_TRUE(c->GetUserInfo());
  EXPECT_EQ(fs::file_size(file), 0u);
  // A changed nickname rewrites it with token and expiry unchanged.
  auto p = c->UpdateProfile("新名字", "a3");
  ASSERT_TRUE(p) << p.error().message();
  // A new store reads the file again, so the checks below see what was written and not what the
  // client holds in memory.
  auto stored = credential::NewStore("tarnbridge")->Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->User.Nickname, "新名字");
  EXPECT_EQ(stored->User.Avatar, "a3");
  EXPECT_EQ(stored->Token, before.Token);
  EXPECT_EQ(stored->ExpiresAt, before.ExpiresAt);
  ASSERT_TRUE(c->UpdateProfile("演示用户", ""));  // leave the demo account as it was
}

}  // namespace
}  // namespace corvanta::apiclient
