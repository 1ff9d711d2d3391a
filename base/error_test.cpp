/*
 * Pins down how errors nest: wrapping and joining keep causes that can be found by identity, and
 * payloads that can be found by type, while formatting only the text loses both.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace corvanta {
namespace {

const Error kNotFound = Error::sentinel("not found");

struct HttpStatus {
  int code;
};

TEST(Error, WrapKeepsCauseAndTextLikeGo) {
  Error base = errorf("open %s: %w", "a.txt", kNotFound);
  Error outer = errorf("读取配置文件失败: %w", base);
  EXPECT_EQ(outer.message(), "读取配置文件失败: open a.txt: not found");
  EXPECT_TRUE(outer.is(kNotFound));
  // An ordinary error can be searched for like a sentinel, because each newly built one has an
  // identity of its own.
  EXPECT_TRUE(outer.is(base));
  EXPECT_FALSE(Error("not found").is(kNotFound)) << "identity, not text, decides";
  // %v formats the text but does not keep the cause.
  EXPECT_FALSE(errorf("x: %v", kNotFound).is(kNotFound));
}

TEST(Error, PayloadsAndJoin) {
  Error api = Error::with_payload("server said no", HttpStatus{502});
  Error wrapped = errorf("call: %w", api);
  ASSERT_NE(wrapped.as<HttpStatus>(), nullptr);
  EXPECT_EQ(wrapped.as<HttpStatus>()->code, 502);
  EXPECT_EQ(Error("plain").as<HttpStatus>(), nullptr);

  Error joined = Error::join({Error("a"), kNotFound});
  EXPECT_EQ(joined.message(), "a\nnot found");
  EXPECT_TRUE(joined.is(kNotFound));
  // Two %w verbs keep both causes, as Go 1.20 does.
  Error two = errorf("%w; %w", api, kNotFound);
  // The sentinel is the second cause and the payload belongs to the first, so the two checks
  // together show that neither was lost.
  EXPECT_TRUE(two.is(kNotFound));
  EXPECT_NE(two.as<HttpStatus>(), nullptr);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail(kNotFound);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(is(f(false), kNotFound));
}

}  // namespace
}  // namespace corvanta
