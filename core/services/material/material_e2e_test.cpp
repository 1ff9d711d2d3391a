// Deleting, clearing and importing against the real stand-in backend through the real
// client: files the backend names are removed only inside the materials folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/services/material/material.h"
#include "internal/localasset/testing.h"
#include "internal/material/testing.h"

namespace corvanta::services::material {
namespace {

namespace fs = std::filesystem;
using localasset::testing::Devcloud;

// Fills MaterialCreateItem by position, so a new or reordered member there changes what these
// literals mean without an error wherever the types still convert. The path goes into two
// neighbouring members, which makes a record's stored file and its source the same file. Leaving
// out class_id gives 0, a record in no class made here.
apiclient::MaterialCreateItem item(const std::string& title, const std::string& path, bool managed,
                                   int64_t class_id = 0) {
  return {title, class_id, 1, "", {}, path, path, managed, 1, 0, 0, 1, false, 1};
}

// Sends an outside and an inside file through both ways of removal: DeleteMaterial for the two
// records without a class, ClearMaterials for the two in a class. The managed flag is true on all
// four, so the flag cannot be what decides; the location of the file has to.
TEST(MaterialServiceE2E, FilesNamedOutsideTheMaterialsFolderAreNeverDeleted) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg;
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  // Both trees hang under the same temporary directory and are equally deletable by the process.
  // What separates them is that one lies below materials/ and the other beside it.
  std::string outside = cfg.dir().write("home/user/keep.mp4", "precious");
  std::string outside2 = cfg.dir().write("home/user/keep2.mp4", "precious");
  std::string inside = cfg.dir().write("materials/2026/01/02/copy.mp4", "copy");
  std::string inside2 = cfg.dir().write("materials/2026/01/02/copy2.mp4", "copy");
  // A faulty server calls the user's own files managed copies.
  auto cls = client->CreateMaterialClass("清理");
  ASSERT_TRUE(cls);
  // The answer is indexed by position below: 0 is outside and 1 inside, both without a class,
  // while 2 and 3 repeat the pair inside the new class and are left for the clear.
  auto created =
      client->CreateMaterials({item("外部", outside, true), item("托管", inside, true),
                               item("外部2", outside2, true, cls->id), item("托管2", inside2, true, cls->id)});
  ASSERT_TRUE(created && created->size() == 4);
  Service svc(client, nullptr);

  // Capturing has to begin before the delete, or the skip message would be missed.
  testkit::LogCapture logs;
  // Skipping the file does not fail the call: the delete still succeeds, and the log line is the
  // sign that the file was left on purpose.
  ASSERT_TRUE(svc.DeleteMaterial((*created)[0].id));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(logs.contains("已跳过删除"));
  ASSERT_TRUE(svc.DeleteMaterial((*created)[1].id));
  EXPECT_FALSE(fs::exists(inside));

  struct Canceller : clipCanceller {
    std::vector<int64_t> got;
    void CancelMany(const std::vector<int64_t>& ids) override { got = ids; }
  };
  auto canceller = std::make_shared<Canceller>();
  // The canceller is handed over at construction, so the clear gets a second service on the same
  // client and sees the records created above.
  Service withRunner(client, canceller);
  auto cleared = withRunner.ClearMaterials({cls->id, std::nullopt, false});
  ASSERT_TRUE(cleared) << cleared.error().what();
  // Counts records, not files: two materials go although just one of their files is removed from
  // disk.
  EXPECT_EQ(cleared->deleted, 2);
  EXPECT_EQ(cleared->files_failed, 0);  // the skipped file is not a failure
  EXPECT_TRUE(fs::exists(outside2));
  EXPECT_FALSE(fs::exists(inside2));
}

// The first import sets up a known path and the second repeats it with a leading space. The path
// has to be trimmed before it is compared, otherwise " /…/a.mp4" would count as a new file.
TEST(MaterialServiceE2E, ReimportingAKnownPathIsReportedAndCreatesNothing) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg;
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  Service svc(client, nullptr);
  // The text is 18 bytes long, which is the file_size expected below. An import therefore accepts
  // a file that cannot be probed as a video.
  std::string a = cfg.dir().write("v/a.mp4", "not really a video");
  // The second entry has an empty path. It must land in failed by itself, without stopping the
  // entry beside it.
  auto first = svc.AddMaterials({0, 1, "", {}, false, 1, {{a, "a.mp4"}, {"", "empty"}}});
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_EQ(first->list.size(), 1u);
  // The title comes from the given name with its extension taken off: "a.mp4" becomes "a".
  EXPECT_EQ(first->list[0].title, "a");
  EXPECT_EQ(first->list[0].file_size, 18);
  ASSERT_EQ(first->failed.size(), 1u);
  EXPECT_EQ(first->failed[0].reason, "文件路径为空");

  // Empties the request log, so that the count at the end leaves out the creation made by the
  // first import.
  cloud.clear_requests();
  auto again = svc.AddMaterials({0, 1, "", {}, false, 1, {{" " + a, "a.mp4"}}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->existed.size(), 1u);
  // The report carries the trimmed path, equal to a, and not the text that was submitted.
  EXPECT_EQ(again->existed[0].file, a);
  EXPECT_EQ(again->existed[0].reason, "素材已入库，请勿重复提交");
  // An empty log for this path shows that the duplicate was settled without sending a creation.
  EXPECT_EQ(cloud.requests("/api/materials").as_array().size(), 0u);
}

// A merge is written into the materials folder whatever the storage mode; imported by
// reference, it used to stay on disk (and in the folder's usage) after its material was gone.
TEST(MaterialServiceE2E, AMergedFileIsRemovedWithItsMaterialInReferenceMode) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  // The raw string is a bare JSON member without braces, a piece of the configuration and not a
  // document of its own.
  corvanta::material::testing::ConfigDir cfg(R"("storage_mode":"reference")");
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  // The sources lie in the temporary directory but outside materials/, where a user's own files
  // would be.
  std::string a = (cfg.dir() / "a.mp4").string(), b = (cfg.dir() / "b.mp4").string();
  // Both clips have the same size, rate, codec and pixel format. A failed ffmpeg run stops the
  // test here, not later inside the merge.
  for (const auto& p : {a, b})
    ASSERT_EQ(testkit::run_shell("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 "
                                 "-pix_fmt yuv420p " +
                                 p)
                  .status,
              0);
  Service svc(client, nullptr);
  auto merged = svc.MergeMaterials({{a, b}, "merged.mp4"});
  ASSERT_TRUE(merged) << merged.error().what();
  // The merge output and one of its sources are imported in the same call and deleted in the same
  // loop. With the mode and the request alike for both, the different outcome has to come from
  // what the program knows about each file.
  auto added = svc.AddMaterials({0, 1, "", {}, false, 1, {{merged->Path, merged->Name}, {a, "a.mp4"}}});
  ASSERT_TRUE(added && added->list.size() == 2u);
  for (const auto& m : added->list) ASSERT_TRUE(svc.DeleteMaterial(m.id));
  EXPECT_FALSE(fs::exists(merged->Path));
  EXPECT_TRUE(fs::exists(a));  // the user's own file, imported by reference, stays
}

// In managed mode an import copies the file before it asks the backend to create the record. When
// the backend refuses, that copy has to be taken back, while a file that already lay in the
// materials folder must be left alone.
TEST(MaterialServiceE2E, ARefusedCreationLeavesNoManagedCopies) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg(R"("storage_mode":"managed")");
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  Service svc(client, nullptr);
  // The refusal comes with HTTP status 200 and a non-zero code in the envelope, so a check of the
  // status alone would take it for success. It is forced one time, for the creation below.
  httptest::post(
      cloud.url("/admin/force"),
      R"({"method":"POST","path":"/api/materials","status":200,"body":"{\"code\":1,\"msg\":\"素材库已满\"}","times":1})",
      {"Content-Type: application/json"});
  std::string a = cfg.dir().write("v/a.mp4", "x");
  // This file is already under materials/ and is no copy made by this import. A cleanup that
  // removed whatever the request named inside the folder would destroy it.
  std::string inside = cfg.dir().write("materials/keep/b.mp4", "y");
  auto r = svc.AddMaterials({0, 1, "", {}, false, 1, {{a, ""}, {inside, ""}}});
  ASSERT_FALSE(r);
  // The backend's msg reaches the caller unchanged, with nothing put in front of it.
  EXPECT_EQ(r.error().what(), "素材库已满");
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  // The copy of v/a.mp4 would carry its base name in today's folder.
  EXPECT_FALSE(fs::exists(day + "/a.mp4"));
  EXPECT_TRUE(fs::exists(inside));
}

// Builds the state a killed import leaves behind by calling the storing step directly, without the
// rest of the import. The settling then has to tell the two copies apart by asking whether the
// library knows their paths.
TEST(MaterialServiceE2E, CopiesOfAnImportKilledBeforeTheLibraryAnsweredAreSettledAtStart) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg(R"("storage_mode":"managed")");
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  // One copy the library registered before the program died, one it never heard of.
  auto kept = corvanta::material::storeManagedPending(cfg.dir().write("v/kept.mp4", "k"));
  auto lost = corvanta::material::storeManagedPending(cfg.dir().write("v/lost.mp4", "l"));
  ASSERT_TRUE(kept && lost);
  // Creating the record through the client goes round the service, so nothing marks the kept copy
  // as finished. It is still pending when recoverImports runs.
  ASSERT_TRUE(client->CreateMaterials({item("kept", kept->Path, true)}));

  Service svc(client, nullptr);
  svc.recoverImports();
  // An import waits for the settling, then runs as usual.
  auto r = svc.AddMaterials({0, 1, "", {}, false, 1, {{cfg.dir().write("v/new.mp4", "n"), ""}}});
  ASSERT_TRUE(r) << r.error().what();
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(day)) names.insert(e.path().filename().string());
  // Comparing the whole set of names checks three things at once: lost.mp4 is gone, kept.mp4
  // survived, and no helper file stays in the day's folder.
  EXPECT_EQ(names, (std::set<std::string>{"kept.mp4", "new.mp4"}));
}

// The listing as the page received it when the answer's data was written back to text and
// read again: the envelope with its data as raw text, that text decoded into the list (null
// entries of the list dropped) and encoded as the bridge encodes results; or the failure's text.
struct textEnvelope {
  // A missing code counts as 0, that is as success, because decoding leaves absent members at
  // their defaults.
  int64_t code = 0;
  std::string msg;
  // Kept as undecoded text, and empty when the envelope has no such member; listingViaText relies
  // on that to tell absence from content.
  json::Raw data;
};
// The pointer is never read. Its type alone selects this overload when the JSON code looks up the
// fields of the struct.
inline auto json_fields(const textEnvelope*) {
  return json::fields(json::field(&textEnvelope::code, "code"), json::field(&textEnvelope::msg, "msg"),
                      json::field(&textEnvelope::data, "data"));
}
// The yardstick for the bound method: it takes the slow way through text and folds both outcomes
// into one string, the encoded list on success or the failure's sentence otherwise.
std::string listingViaText(const std::string& body) {
  textEnvelope env;
  // A syntax error gives the bare sentence, while another decoding error adds its own message. The
  // bound method has to keep the same distinction to match.
  if (auto r = json::unmarshal(body, env); !r)
    return is(r.error(), json::ErrSyntax()) ? "解析响应失败(HTTP 200)"
                                            : "解析响应失败(HTTP 200): " + r.error().message();
  // A failure code ends here before data is looked at, so the empty list in the 1001 case plays no
  // part.
  if (env.code != 0) return env.msg;
  apiclient::MaterialList out;
  // Without data the default list is encoded, so a missing member still yields a complete record
  // and not an error.
  if (!env.data.empty()) {
    // The text is first read into a tree because null entries can be told from objects only there.
    // A list of a material, null and a material reaches the decoder with two entries.
    auto v = json::parse(env.data.text);
    if (!v) return "(no data)";
    if (json::Value* list = v->find("list"); list && list->is_array())
      std::erase_if(list->as_array(), [](const json::Value& x) { return x.is_null(); });
    if (auto r = json::from_value(*v, out); !r) return "解析数据失败: " + r.error().message();
  }
  return json::marshal(out).value();
}

// Forces one answer after another on the backend and compares what the bound ListMaterials returns
// with the result of listingViaText for the same body. That proves the two agree; the literal at
// the end then pins down the actual bytes, which two equally wrong decoders could not satisfy.
TEST(MaterialServiceE2E, TheBoundListingSendsThePageTheSameBytesAsDecodingTheDataAsText) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  auto svc = std::make_shared<Service>(client, nullptr);
  shell::BoundService bound = bind(svc);
  // The method is looked up by the name the page calls, so the comparison includes the bridge's
  // encoding of the result, which a direct call on the service would miss.
  auto list = std::find_if(bound.methods.begin(), bound.methods.end(),
                           [](const shell::BoundMethod& m) { return m.method == "ListMaterials"; });
  ASSERT_NE(list, bound.methods.end());

  // devcloud writes keys sorted; a backend may write them in any order, with other members,
  // other letter case, escapes, invalid UTF-8, nulls and members missing.
  const std::string kMaterial =
      R"({"class":"口播","class_id":3,"created_at":"2026-01-02 03:04:05","duration":61,"extra":{"a":[1,2.5e3,null]},)"
      R"("file_size":9007199254740993,"height":1080,"id":7,"managed":true,"parse_msg":"","parse_progress":-1,)"
      R"("parse_status":2,"parse_type":1,"path":"/home/u/视频/a <b> & c.mp4","remarks":"line\nbreak \u2028 \"q\"",)"
      R"("source_path":"/x","summary":"\u00e9\ud83d\ude00 \ud800 )"
      "\xff"
      R"(","tags":["口播",""],"Title":"素材 <1>","total":0,"type":1,"width":1920})";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a full answer",
       R"({"code":0,"msg":"ok","data":{"list":[)" + kMaterial +
           R"(,null,{"id":8,"tags":null}],"page":1,"size":20,"stats":{"failed":1,"parsed":2,"parsing":0,)"
           R"("pending":0,"total":3},"total":2}})"},
      {"members in declaration order, one repeated",
       R"({"data":{"total":1,"list":[{"id":1,"title":"a","title":"b","tags":[]}],"stats":null},"msg":"","code":0})"},
      {"the data member in other letters", R"({"code":0,"DATA":{"total":5,"list":null}})"},
      {"no data member", R"({"code":0,"msg":"ok"})"},
      {"null data", R"({"code":0,"data":null})"},
      {"a member of the wrong type", R"({"code":0,"data":{"list":[{"id":1,"width":"wide"}],"total":1}})"},
      {"a failure envelope", R"({"code":1001,"msg":"列表不可用","data":{"list":[]}})"},
      {"not an envelope", R"([1,2])"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the assertions in the loop are the same for the
    // whole table.
    SCOPED_TRACE(c.what);
    // The body is a string inside another JSON document, so dump has to do the escaping. One use
    // per forced answer keeps a case from answering the next one's request.
    json::Value force = json::Value::object(
        {{"method", "GET"}, {"path", "/api/materials"}, {"status", 200}, {"body", c.body}, {"times", 1}});
    ASSERT_EQ(httptest::post(cloud.url("/admin/force"), force.dump(), {"Content-Type: application/json"}).status, 200);
    auto got = list->invoke({json::parse(R"({"ParseStatus":-1,"Page":1,"Size":20})").value()});
    // Value and error are compared as plain text, since listingViaText returns both in that form.
    EXPECT_EQ(got ? *got : got.error().message(), listingViaText(c.body));
  }
  // The first case's bytes in full: the page's record form (declaration order, every
  // field, HTML characters escaped, numbers as they came).
  ASSERT_TRUE(
      httptest::post(
          cloud.url("/admin/force"),
          json::Value::object(
              {{"method", "GET"}, {"path", "/api/materials"}, {"status", 200}, {"body", cases[0].body}, {"times", 1}})
              .dump(),
          {"Content-Type: application/json"})
          .status == 200);
  auto got = list->invoke({json::parse(R"({"ParseStatus":-1})").value()});
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      R"({"list":[{"id":7,"title":"素材 \u003c1\u003e","class_id":3,"class":"口播","type":1,)"
      R"("remarks":"line\nbreak \u2028 \"q\"","tags":["口播",""],"path":"/home/u/视频/a \u003cb\u003e \u0026 c.mp4",)"
      R"("managed":true,"file_size":9007199254740993,"width":1920,"height":1080,"duration":61,"parse_type":1,)"
      R"("parse_status":2,"parse_msg":"","parse_progress":-1,"summary":"é😀 � �","total":0,)"
      R"("created_at":"2026-01-02 03:04:05"},{"id":8,"title":"","class_id":0,"class":"","type":0,"remarks":"",)"
      R"("tags":[],"path":"","managed":false,"file_size":0,"width":0,"height":0,"duration":0,"parse_type":0,)"
      R"("parse_status":0,"parse_msg":"","parse_progress":0,"summary":"","total":0,"created_at":""}],"total":2,)"
      R"("page":1,"size":20,"stats":{"total":3,"parsed":2,"parsing":0,"pending":0,"failed":1}})");
}

// A material whose name is as long as a file name may be: its pieces upload under any name
// the program sends. An upload that fails for good leaves the material failed, with the
// reason, wherever it is listed, until it is parsed again.
TEST(MaterialServiceE2E, AFailedUploadLeavesAFailedMaterialWithItsReason) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg;
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  // 236 letters and ".mp4" make a name of 240 bytes, so a piece named by adding to it would be
  // longer still.
  const std::string video = (cfg.dir() / (std::string(236, 'a') + ".mp4")).string();
  auto gen = testkit::run_shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=5 -f lavfi -i sine=frequency=440 -t 2 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
      video + "'");
  ASSERT_EQ(gen.status, 0) << gen.out;
  Service svc(client, nullptr);
  std::mutex mu;  // guards ends
  std::map<int64_t, ParseProgressEvent> ends;
  // The fourth member is the event callback; the three before it are not needed here. It may run
  // on a parse thread, hence the mutex around ends.
  svc.setApp({nullptr, nullptr, nullptr, [&](const std::string&, const json::Value& v) {
                ParseProgressEvent e;
                // Progress events are dropped and just the two closing stages are kept, so an
                // entry in ends means that this parse is over.
                if (!json::from_value(v, e) || (e.stage != "done" && e.stage != "failed")) return;
                std::lock_guard lock(mu);
                ends[e.material_id] = e;
              }});
  // Waits up to 120 seconds for the end of a parse and gives nullopt if none came. The entry is
  // taken out of the map, otherwise the wait for the second parse would be met at once by the end
  // of the first.
  auto ended = [&](int64_t id) -> std::optional<ParseProgressEvent> {
    std::optional<ParseProgressEvent> got;
    testkit::eventually(
        [&] {
          std::lock_guard lock(mu);
          // The lock is held for one look at a time, which lets the callback store its event
          // between two polls.
          if (auto it = ends.find(id); it != ends.end()) got = it->second, ends.erase(it);
          return got.has_value();
        },
        std::chrono::seconds(120));
    return got;
  };
  auto added = svc.AddMaterials({0, 1, "", {}, false, 1, {{video, ""}}});
  ASSERT_TRUE(added && added->list.size() == 1) << (added ? "" : added.error().what());
  const int64_t id = added->list[0].id;

  // Object storage fails every upload of the first parse.
  httptest::post(cloud.url("/admin/force"),
                 R"({"path":"/oss/upload","status":500,"body":"<Error><Code>InternalError</Code></Error>",)"
                 R"("content_type":"application/xml","times":0})",
                 {"Content-Type: application/json"});
  ASSERT_TRUE(svc.StartMaterialParse(id));
  auto second = ended(id);
  // The forced failure has no use limit, so it has to be lifted before the material is parsed
  // again, and not before the first parse has ended.
  httptest::fetch({"DELETE", cloud.url("/admin/force"), {}, {}, {}, 20000});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->stage, "failed");
  EXPECT_TRUE(second->message.starts_with("上传视频切片失败: ")) << second->message;
  // The backend still lists it as waiting; the program shows what happened.
  auto detail = svc.GetMaterial(id);
  ASSERT_TRUE(detail) << detail.error().what();
  // Status 3 is the failed state. The three ways of reading a material are checked in turn, and
  // each must show the same message that the event carried.
  EXPECT_EQ(detail->parse_status, 3);
  EXPECT_EQ(detail->parse_msg, second->message);
  auto listed = svc.ListMaterials({});
  ASSERT_TRUE(listed) << listed.error().what();
  auto it = std::find_if(listed->list.begin(), listed->list.end(), [&](const auto& m) { return m.id == id; });
  ASSERT_NE(it, listed->list.end());
  EXPECT_EQ(it->parse_status, 3);
  EXPECT_EQ(it->parse_msg, second->message);
  auto batch = svc.GetMaterials({id});
  ASSERT_TRUE(batch && batch->size() == 1);
  EXPECT_EQ((*batch)[0].parse_msg, second->message);

  // Parsed again, it is no longer shown failed, and its long name uploads.
  ASSERT_TRUE(svc.StartMaterialParse(id));
  // Read right after the start, without waiting: the failure has to be forgotten when the parse is
  // accepted, not when it ends.
  EXPECT_NE(svc.GetMaterial(id)->parse_status, 3);
  auto third = ended(id);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->stage, "done") << third->message;
  EXPECT_NE(svc.GetMaterial(id)->parse_status, 3);
  // svc was declared before mu and ends and so is destroyed after them, while its callback refers
  // to both. It is shut down here, where they still exist.
  svc.shutdown();
}

}  // namespace
}  // namespace corvanta::services::material
