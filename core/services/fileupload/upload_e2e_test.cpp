// Uploads through the real backend client to the stand-in backend's upload server, with
// the upload mapping in the database the configuration names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "core/services/fileupload/fileupload.h"
#include "internal/credential/credential.h"
#include "internal/localasset/testing.h"
#include "internal/mediaserver/mediaserver.h"

namespace corvanta::services::fileupload {
namespace {

namespace fs = std::filesystem;
using localasset::testing::Devcloud;

// The login lives in memory only: nothing is written to a home folder.
struct MemoryStore : credential::Store {
  std::optional<credential::UserCredential> c;
  Expected<void> Clear() override {
    c.reset();
    return {};
  }
  std::optional<credential::UserCredential> Load() override { return c; }
  Expected<void> Save(const std::optional<credential::UserCredential>& v) override {
    c = v;
    return {};
  }
};

TEST(FileUploadE2E, SameFileIsUploadedOnce) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  testkit::TempDir tmp("upload_e2e");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "data");
  std::ofstream(dir / "config.json") << R"({"storage":{"database":")" << (dir / "data" / "local.db").string()
                                     << R"("}})";
  testkit::ScopedCwd cwd(dir);
  fs::path file = dir / "voice.gif";
  std::ofstream(file) << std::string(10000, 'g');

  // Before the service has installed its uploader, a needed upload cannot happen.
  EXPECT_EQ(assetref::EnsureRemote(file.string(), "").error().what(), "上传服务未就绪");

  auto login = httptest::post(cloud.url("/api/login"), R"({"phone":"13800000000","password":"corvanta-demo"})",
                              {"Content-Type: application/json"});
  auto body = json::parse(login.body);
  ASSERT_TRUE(body) << login.body;
  const json::Value* data = body->find("data");
  ASSERT_TRUE(data) << login.body;
  auto client = apiclient::Client::New(cloud.base(), std::make_shared<MemoryStore>());
  credential::UserCredential cred;
  cred.Token = data->get_string("token");
  client->SetCredential(cred);
  auto svc = std::make_shared<Service>(client);

  cloud.clear_requests();
  mediaserver::SetAssetChannelURL("http://127.0.0.1:1");  // this run's UI, for the local-file URL below
  auto first = svc->Upload(" http://127.0.0.1:1/localassets?file=" + file.string() + " ");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->Name, "voice.gif");
  EXPECT_EQ(first->LocalPath, file.string());
  EXPECT_EQ(first->Kind, "");  // this service's table has no .gif
  EXPECT_TRUE(first->URL.starts_with(cloud.base())) << first->URL;

  auto second = svc->EnsureRemote(file.string(), "");
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(*second, first->URL);
  auto batch = svc->EnsureRemoteBatch({file.string(), first->URL});
  ASSERT_TRUE(batch) << batch.error().what();
  EXPECT_EQ(*batch, (std::vector<std::string>{first->URL, first->URL}));
  EXPECT_EQ(cloud.requests("/api/file/upload").size(), 1u);
  EXPECT_EQ(cloud.requests("/api/file/upload-token").size(), 1u);

  // The stored copy is the file's content.
  EXPECT_EQ(httptest::get(first->URL).body, std::string(10000, 'g'));

  // Without a login the backend refuses the upload token.
  auto anon = std::make_shared<Service>(apiclient::Client::New(cloud.base(), std::make_shared<MemoryStore>()));
  fs::path other = dir / "other.mp3";
  std::ofstream(other) << "other";
  auto refused = anon->Upload(other.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("获取上传凭证失败: ")) << refused.error().what();
}

}  // namespace
}  // namespace corvanta::services::fileupload
