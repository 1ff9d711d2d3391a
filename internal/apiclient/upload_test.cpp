// Uploads: the form's exact layout on the wire (a recording server on 127.0.0.1), the upload
// server and object storage of devcloud, and the failure texts.
#include <fstream>

#include "internal/apiclient/testing.h"
#include "platform/http/testing.h"

namespace corvanta::apiclient {
namespace {

using http::testing::Reply;
using http::testing::SeenRequest;
using http::testing::TestServer;
using ApiClient = testing::CloudTest;
namespace fs = std::filesystem;

using testkit::write_file;

// The ACL and overwrite values are empty in the first upload, so the exact body comparison also
// proves that no empty parts are sent for them.
TEST_F(ApiClient, ObjectStorageFormHasThePartsFieldsOnly) {
  TestServer oss([](const SeenRequest&) { return Reply{200, {}, "", 0}; });
  write_file(home() / "clip one.mp4", "VIDEO-BYTES");
  OSSUploadPolicy p{oss.url("/bucket"), "materials/9", "AKID", "SIG", "POLICY", "", ""};
  // The object name is padded with blanks and a tab, and differs from the local name, to show that
  // the trimmed object name ends up in both the key and the file part.
  auto ref = UploadFileToOSS(Context(), &p, (home() / "clip one.mp4").string(), "  piece 1.mp4\t");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, "oss://materials/9/piece 1.mp4");
  auto seen = oss.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  std::string ct = r.header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
  // The boundary is chosen by the sender, so it is taken from the header and the expected body is
  // rebuilt around it.
  std::string b = ct.substr(std::string("multipart/form-data; boundary=").size());
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  EXPECT_EQ(r.body, field("OSSAccessKeyId", "AKID") + field("Signature", "SIG") + field("policy", "POLICY") +
                        field("key", "materials/9/piece 1.mp4") + field("success_action_status", "200") + "--" + b +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"piece 1.mp4\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nVIDEO-BYTES\r\n--" +
                        b + "--\r\n");
  // The length was computed before the file was read; equality here shows that head, file and tail
  // add up to what was really sent.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  // The whole header list is compared, in order, so an Authorization or Token header added by the
  // transport or by postToOSS would fail the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));

  // With both optional fields set they follow "policy"; an empty object name falls back to
  // the file's own name.
  p.XOSSObjectACL = "private";
  p.XOSSForbidOverwrite = "true";
  ASSERT_TRUE(UploadFileToOSS(Context(), &p, (home() / "clip one.mp4").string(), ""));
  const std::string& body2 = oss.seen()[1].body;
  // find gives npos for a missing part, the largest size_t, so a missing ACL or overwrite part
  // fails one of the less-than checks below.
  size_t acl = body2.find("name=\"x-oss-object-acl\""), ow = body2.find("name=\"x-oss-forbid-overwrite\"");
  EXPECT_LT(body2.find("name=\"policy\""), acl);
  EXPECT_LT(acl, ow);
  EXPECT_LT(ow, body2.find("name=\"key\""));
  EXPECT_NE(body2.find("materials/9/clip one.mp4"), std::string::npos);
}

TEST_F(ApiClient, ObjectStorageFailures) {
  // Longer than the 2048 bytes postToOSS keeps, so the cut is visible in the error text.
  std::string long_answer(5000, 'x');
  // The path picks the answer: "/204" is a success status other than 200, and everything else is
  // refused with the long body.
  TestServer oss([&](const SeenRequest& r) {
    if (r.target == "/204") return Reply{204, {}, "", 0};
    return Reply{403, {}, long_answer, 0};
  });
  write_file(home() / "a.bin", "abc");
  const std::string file = (home() / "a.bin").string();
  OSSUploadPolicy ok{oss.url("/204"), "d", "", "", "", "", ""};
  OSSUploadPolicy denied{oss.url("/403"), "d", "", "", "", "", ""};
  OSSUploadPolicy nohost{"", "d", "", "", "", "", ""};
  struct Case {
    std::string name;
    const OSSUploadPolicy* policy;
    std::string path, object;
    std::string error;
  };
  // The rows follow the order of the checks in UploadFileToOSS: policy, opening, folder, name,
  // then the answer. The folder row passes the valid name "x" so that only the folder check can
  // refuse it, and the dot row uses " . ", which becomes "." once trimmed.
  const Case cases[] = {
      {"no policy", nullptr, file, "", "上传凭证无效"},
      {"no host", &nohost, file, "", "上传凭证无效"},
      {"missing file", &ok, (home() / "none").string(), "",
       "打开本地文件失败: open " + (home() / "none").string() + ": no such file or directory"},
      {"folder", &ok, home().string(), "x", "选中的是目录，不是文件"},
      {"dot name", &ok, file, " . ", "无效的文件名: " + file},
      {"204 is a failure", &ok, file, "", "上传文件失败，状态码: 204, 响应: "},
      {"answer cut to 2048 bytes", &denied, file, "", "上传文件失败，状态码: 403, 响应: " + std::string(2048, 'x')},
  };
  for (const auto& k : cases) {
    auto r = UploadFileToOSS(Context(), k.policy, k.path, k.object);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.error) << k.name;
  }
  EXPECT_EQ(oss.seen().size(), 2u);  // only the two that reached the sending step
}

TEST_F(ApiClient, UploadServerRoundTrip) {
  auto c = logged_in();
  std::string content = "hello upload server\n";
  // The digits of 0 to 1999 take 10 + 180 + 2700 + 4000 = 6890 bytes, which with the 20 of the
  // first line makes 6910. The text keeps changing, so a lost or repeated stretch shows in the
  // comparison.
  for (int i = 0; i < 2000; ++i) content += std::to_string(i);
  write_file(home() / "素材 1.txt", content);
  // Any number of trailing slashes on the server address must lead to the same upload path. Each
  // round asks for a token of its own.
  for (std::string suffix : {"", "/", "//"}) {
    auto tok = c->RequestUploadToken("素材 1.txt", static_cast<int64_t>(content.size()));
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->ServerURL, cloud().url());
    auto url = UploadFileToCDN(tok->ServerURL + suffix, tok->Token, (home() / "素材 1.txt").string());
    ASSERT_TRUE(url) << url.error().message();
    // Fetched with a plain client without a login: the returned address must work by itself and
    // give back the same bytes.
    auto got = http::Client().Get(Context(), *url);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, content);
  }
  auto sent = cloud().requests("/api/file/upload");
  // SetUp cleared the recorded requests, so these are the three uploads above; the refused one
  // below comes after this list was taken.
  ASSERT_EQ(sent.size(), 3u);
  for (auto& r : sent) {
    // The client that asked for the token is logged in, yet its bearer token must not reach the
    // upload server; only the upload token is sent.
    EXPECT_EQ(r["headers"].find("authorization"), nullptr);
    EXPECT_EQ(r["headers"].get_string("token").size(), 32u);
  }
  auto refused = UploadFileToCDN(cloud().url(), "not-a-token", (home() / "素材 1.txt").string());
  ASSERT_FALSE(refused);
  // The text carries no status code, so the refusal came as a 200 answer whose JSON status was not
  // "success".
  EXPECT_EQ(refused.error().message(), "上传失败: 上传凭证无效或已过期");
}

// One server gives three answers by path: success without an address, a plain error status, and a
// 200 that is not JSON. Each must end in its own error text.
TEST_F(ApiClient, UploadServerAnswers) {
  TestServer srv([](const SeenRequest& r) {
    if (r.target == "/a/api/file/upload") return Reply{200, {}, R"({"status":"success","url":""})", 0};
    if (r.target == "/b/api/file/upload") return Reply{413, {}, "too large", 0};
    return Reply{200, {}, "not json", 0};
  });
  write_file(home() / "f.bin", "x");
  const std::string f = (home() / "f.bin").string();
  EXPECT_EQ(UploadFileToCDN(srv.url("/a"), "t", f).error().message(), "上传成功但未返回文件地址");
  // The address ends in a slash here, and the server only gives the 413 if that slash was removed
  // before the path was added.
  EXPECT_EQ(UploadFileToCDN(srv.url("/b/"), "t", f).error().message(), "上传失败，状态码: 413, 响应: too large");
  // Only the start is compared, as the rest is the JSON parser's own wording.
  EXPECT_EQ(UploadFileToCDN(srv.url("/c"), "t", f).error().message().rfind("解析上传响应失败: ", 0), 0u);
  EXPECT_EQ(srv.seen()[0].header("Token"), "t");
  EXPECT_FALSE(srv.seen()[0].has("Authorization"));
}

// Nothing listens where the upload goes: one sentence, for both kinds of upload.
TEST_F(ApiClient, UploadToAServerOutOfReachSaysSoInOneSentence) {
  const std::string f = (home() / "f.bin").string();
  std::ofstream(f) << "bytes";
  OSSUploadPolicy policy;
  policy.UploadHost = "http://127.0.0.1:1/oss";
  policy.UploadDir = "m";
  // Compared whole: both routes put the same prefix before the sentence from networkFailure, and
  // the technical cause must not show in the message.
  const std::string want = "上传文件失败: 无法连接服务器，请确认网络或稍后重试";
  EXPECT_EQ(UploadFileToCDN("http://127.0.0.1:1", "t", f).error().message(), want);
  EXPECT_EQ(UploadFileToOSS(Context(), &policy, f, "f.bin").error().message(), want);
}

// The server hands out the upload server's address: one it cannot be is said in words,
// with what it was (control characters escaped), and nothing is sent.
TEST_F(ApiClient, UploadToABadServerAddressSaysWhatIsWrong) {
  const std::string f = (home() / "f.bin").string();
  std::ofstream(f) << "bytes";
  // The entries fail at different steps of badServerAddress: no http or https scheme, nothing
  // after the scheme, or a blank or control character further on.
  const std::string addresses[] = {"",
                                   "/",
                                   "file:///etc",
                                   "ftp://127.0.0.1/x",
                                   "http://",
                                   "127.0.0.1:8080",
                                   "http://a\nb",
                                   "http://h/\x01",
                                   "http://h /x",
                                   "javascript:alert(1)"};
  for (const auto& a : addresses) {
    auto r = UploadFileToCDN(a, "t", f);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().message(), "上传服务器地址无效: " + quote(a)) << a;
    OSSUploadPolicy policy;
    policy.UploadHost = a;
    policy.UploadDir = "m";
    auto o = UploadFileToOSS(Context(), &policy, f, "f.bin");
    ASSERT_FALSE(o) << a;
    // An empty host is caught by the policy check in UploadFileToOSS before the address is looked
    // at, hence the other text for that one entry.
    EXPECT_EQ(o.error().message(), a.empty() ? "上传凭证无效" : "上传服务器地址无效: " + quote(a)) << a;
  }
}

TEST_F(ApiClient, PolicyWithoutDirectoryIsRefused) {
  auto c = logged_in();
  // A well-formed success envelope with a host but an empty directory: decoding succeeds, so the
  // refusal can only come from the check in RequestOSSUploadPolicy.
  cloud().force("/api/file/oss-upload-policy", 200,
                R"({"code":0,"msg":"ok","data":{"upload_host":"http://127.0.0.1:1/x","upload_dir":""}})",
                "application/json", 1);
  auto p = c->RequestOSSUploadPolicy("audio");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "上传凭证无效，请稍后重试");
  auto sent = cloud().requests("/api/file/oss-upload-policy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_string("body"), R"({"kind":"audio"})");
}

}  // namespace
}  // namespace corvanta::apiclient
