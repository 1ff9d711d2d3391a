/*
 * Checks the three outcomes of a load against a fake backend: no identity, a fetched brand, and a
 * failure that falls back to the default.
 */
#include "internal/brand/brand.h"

#include <gtest/gtest.h>

#include "internal/apiclient/testing.h"

namespace corvanta::brand {
namespace {

using apiclient::testing::CloudTest;

class Brand : public CloudTest {
 protected:
  std::unique_ptr<Manager> withIdentity(std::optional<credential::Credential> id) {
    return std::make_unique<Manager>(new_client(), [id] { return id; });
  }
};

TEST_F(Brand, NoChannelIdentityKeepsTheDefaultBrandWithoutAsking) {
  auto m = withIdentity(std::nullopt);
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->Current(), (Config{"Tarnbridge", "", true, "#1890ff"}));
  // Id 0 is the path that an empty credential would have produced.
  EXPECT_TRUE(cloud().requests("/system/brand-config/0").empty());
}

TEST_F(Brand, LoadsTheBrandOfTheChannelPackage) {
  auto m = withIdentity(credential::Credential{3, 7, "s"});
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->Current().BrandName, "品牌 7");
  EXPECT_EQ(cloud().requests("/system/brand-config/7").size(), 1u);
}

TEST_F(Brand, FailuresFallBackToTheDefaultBrand) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* prefix;
  };
  // Both replies carry HTTP status 200. The first is refused through its code field and fails in
  // the fetch; the second passes that stage but holds an array, so decoding fails.
  for (const Case& c : {
           Case{"refused", 200, R"({"code":1004,"msg":"品牌配置不存在","data":null})", "加载品牌配置失败: "},
           Case{"not a brand object", 200, R"({"code":0,"msg":"ok","data":[1,2]})", "解析品牌配置失败: "},
       }) {
    SCOPED_TRACE(c.name);
    auto m = withIdentity(credential::Credential{3, 9, "s"});
    cloud().force("/system/brand-config/9", c.status, c.body);
    auto r = m->Load();
    // Lifted first, because a failing ASSERT leaves the test at once.
    cloud().unforce();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_EQ(m->Current(), DefaultConfig());
  }
}

}  // namespace
}  // namespace corvanta::brand
