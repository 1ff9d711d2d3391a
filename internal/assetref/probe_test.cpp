// Liveness probes of remote URLs against the stand-in backend's result files.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "internal/assetref/assetref.h"
#include "internal/localasset/testing.h"

namespace corvanta::assetref {
namespace {

namespace fs = std::filesystem;
using localasset::testing::Devcloud;

// Uploads "succeed" by naming a result file of the stand-in backend.
struct ResultUploader : Uploader {
  std::string base;
  std::atomic<int> calls{0};
  Result<std::string> Upload(const std::string& path) override {
    ++calls;
    return base + "/results/up" + std::to_string(calls.load()) + "/" + fs::path(path).filename().string();
  }
};

class AssetRefProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.ok());
    auto d = store::DB::Open((dir / "local.db").string());
    ASSERT_TRUE(d);
    db = *d;
    ASSERT_TRUE(EnsureSchema(db));
    uploader = std::make_shared<ResultUploader>();
    uploader->base = cloud.base();
    resolver = std::make_shared<Resolver>(Repo(db), uploader);
  }
  // A mapping row for `url`, last confirmed `hours_ago`.
  void remember(const std::string& path, const std::string& url, int hours_ago) {
    int64_t now = std::time(nullptr);
    ASSERT_TRUE(
        resolver->repo().Save(Entry{"sum-" + path, url, path, 1, 1, "image", now - 86400, now - hours_ago * 3600}));
  }
  std::vector<std::string> methods(const std::string& path) {
    std::vector<std::string> out;
    json::Value list = cloud.requests(path);
    for (const auto& r : list.as_array()) {
      std::string m = r.get_string("method");
      if (const json::Value* h = r.find("headers"); h && !h->get_string("range").empty())
        m += " " + h->get_string("range");
      out.push_back(m);
    }
    return out;
  }
  Devcloud cloud;
  testkit::TempDir dir{"probe_test"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<ResultUploader> uploader;
  std::shared_ptr<Resolver> resolver;
};

TEST_F(AssetRefProbe, RecentConfirmationSkipsTheProbeOlderOneHeadsFirst) {
  std::string fresh = cloud.url("/results/fresh.png");
  std::string stale = cloud.url("/results/stale.png");
  remember("/x/fresh.png", fresh, 5);
  remember("/x/stale.png", stale, 7);
  EXPECT_EQ(*resolver->EnsureRemote("", fresh), fresh);
  EXPECT_TRUE(methods("/results/fresh.png").empty());
  EXPECT_EQ(*resolver->EnsureRemote("", stale), stale);
  EXPECT_EQ(methods("/results/stale.png"), (std::vector<std::string>{"HEAD"}));
  EXPECT_GT((*resolver->repo().FindByURL(stale))->VerifiedAt, std::time(nullptr) - 60);
}

TEST_F(AssetRefProbe, PublicProbesNeverReachALoopbackAddress) {
  Resolver pub(Repo(db), uploader, PublicProbe());
  std::string stale = cloud.url("/results/model-named.png");
  remember("/x/model-named.png", stale, 7);
  // The refused probe is inconclusive: the URL is handed on as it is, unprobed.
  EXPECT_EQ(*pub.EnsureRemote("", stale), stale);
  EXPECT_TRUE(methods("/results/model-named.png").empty());
  EXPECT_EQ(uploader->calls, 0);
}

TEST_F(AssetRefProbe, HeadRefusedThenOneByteRanges) {
  for (int refused : {405, 501}) {
    std::string path = "/results/r" + std::to_string(refused) + ".mp4";
    std::string url = cloud.url(path + "?head=" + std::to_string(refused) + "&size=5000000");
    remember("/x" + path, url, 8);
    EXPECT_EQ(*resolver->EnsureRemote("", url), url);
    EXPECT_EQ(methods(path), (std::vector<std::string>{"HEAD", "GET bytes=0-0"}));
    EXPECT_TRUE(*resolver->repo().FindByURL(url));
  }
  // A server that refuses HEAD and the range alike: dead.
  std::string url = cloud.url("/results/nope.mp4?head=405&status=403");
  remember("/x/nope.mp4", url, 8);
  EXPECT_EQ(resolver->EnsureRemote("", url).error().what(), "云端地址 " + url + " 已失效，且没有本地文件可重新上传");
}

TEST_F(AssetRefProbe, DeadUrlIsForgottenAndTheFileUploadedAgain) {
  fs::path file = dir / "a.png";
  std::ofstream(file) << "picture";
  std::string dead = cloud.url("/results/old.png?status=404");
  // Two paths once mapped to the URL that has died since.
  remember(file.string(), dead, 8);
  remember("/elsewhere/a.png", dead, 8);
  auto url = resolver->EnsureRemote(file.string(), dead);
  ASSERT_TRUE(url) << url.error().what();
  EXPECT_NE(*url, dead);
  EXPECT_EQ(uploader->calls.load(), 1);
  EXPECT_FALSE(*resolver->repo().FindByURL(dead));
  EXPECT_FALSE(*resolver->repo().FindByPath("/elsewhere/a.png"));
  EXPECT_EQ((*resolver->repo().FindByPath(file.string()))->RemoteURL, *url);

  // The new upload answers; the same file resolves without another upload.
  EXPECT_EQ(*resolver->EnsureRemote(file.string(), ""), *url);
  EXPECT_EQ(uploader->calls.load(), 1);
}

// A server of another site that answers the local-file route's path: its URL names a file
// on that server, so it is probed like any remote URL and nothing local is uploaded.
TEST_F(AssetRefProbe, LocalFileRouteOfAnotherHostIsRemote) {
  fs::path secret = dir / "hosts.png";
  std::ofstream(secret) << "private";
  std::string url = cloud.url("/localassets?file=" + secret.string());
  EXPECT_EQ(resolver->EnsureRemote("", url).error().what(), "云端地址 " + url + " 已失效，且没有本地文件可重新上传");
  EXPECT_EQ(methods("/localassets"), (std::vector<std::string>{"HEAD"}));
  EXPECT_EQ(uploader->calls.load(), 0);
}

TEST_F(AssetRefProbe, UnreachableServerKeepsTheMapping) {
  std::string url = "http://127.0.0.1:9/results/a.png";
  remember("/x/a.png", url, 8);
  EXPECT_EQ(*resolver->EnsureRemote("", url), url);
  auto row = *resolver->repo().FindByURL(url);
  ASSERT_TRUE(row);
  EXPECT_LT(row->VerifiedAt, std::time(nullptr) - 3600);  // not confirmed either
}

}  // namespace
}  // namespace corvanta::assetref
