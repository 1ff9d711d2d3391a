/*
 * Exercises the conversion through strictSchemaToMap: accepted rewrites, refusals with their exact
 * messages, caching and concurrent use. The first two tests are tables of JSON texts run through
 * one loop each. The last two rely on the process-wide cache, which tests running in the same
 * process share, so their schemas and counts are chosen to hold whatever earlier tests left in it.
 */
#include "agent/provider/openaiprovider/strict_schema.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.h"

namespace agent::openaiprovider {
namespace {

using corvanta::testkit::ParseJSON;

using corvanta::json::Value;

TEST(OpenAIProviderStrictSchema, RewritesIntoTheStrictForm) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"defaults move into the description and every property is required",
       R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer","default":3}}})",
       R"({"additionalProperties":false,"properties":{"a":{"description":"Default value: 3","type":"integer"},"b":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      {"listed names keep their order, the rest follow sorted",
       R"({"type":"object","required":["b"],"properties":{"c":{},"a":{},"b":{}}})",
       R"({"additionalProperties":false,"properties":{"a":{},"b":{},"c":{}},"required":["b","a","c"],"type":"object"})"},
      {"a default beside a description",
       R"({"type":"object","properties":{"n":{"type":"number","description":"D","default":10.0}}})",
       R"j({"additionalProperties":false,"properties":{"n":{"description":"D (Default value: 10)","type":"number"}},"required":["n"],"type":"object"})j"},
      {"a null default, and a null description",
       R"({"type":"object","properties":{"n":{"default":null,"description":null}}})",
       R"({"additionalProperties":false,"properties":{"n":{"description":"Default value: null"}},"required":["n"],"type":"object"})"},
      {"a nested object closed without properties gets no required list",
       R"({"type":"object","properties":{"o":{"type":"object","additionalProperties":false}}})",
       R"({"additionalProperties":false,"properties":{"o":{"additionalProperties":false,"type":"object"}},"required":["o"],"type":"object"})"},
      {"a one-element type list at the root becomes the text", R"({"type":["object"],"properties":{"a":{}}})",
       R"({"additionalProperties":false,"properties":{"a":{}},"required":["a"],"type":"object"})"},
      {"a nullable object below the root passes",
       R"({"type":"object","properties":{"o":{"type":["object","null"],"properties":{"x":{"type":"string","default":"<&>"}}}}})",
       R"({"additionalProperties":false,"properties":{"o":{"additionalProperties":false,"properties":{"x":{"description":"Default value: \"\\u003c\\u0026\\u003e\"","type":"string"}},"required":["x"],"type":["object","null"]}},"required":["o"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    auto got = strictSchemaToMap(ParseJSON(c.in));
    // Asserts instead of expecting, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // The expected text is parsed and dumped too, so its spacing and number style don't matter,
    // while the order inside required still does.
    EXPECT_EQ(got->dump(), ParseJSON(c.want).dump()) << c.name;
  }
}

// Covers the root checks, the checks on a single node and the paths reported for nested nodes.
TEST(OpenAIProviderStrictSchema, RefusesWhatStrictModeCannotTake) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Several rows depend on the order of checks. A root with an empty anyOf is refused for anyOf
  // before its lack of properties is noticed, and a node with both "not" and "allOf" reports
  // "allOf", which comes first in the keyword table. Under items, false gets the boolean message,
  // while the number 3 under definitions gets the general one.
  const Case cases[] = {
      {R"([1])", "strict JSON schema at <root>: root schema must have type object"},
      {R"({"type":["object","null"],"properties":{}})",
       "strict JSON schema at <root>: root schema must have type object"},
      {R"({"properties":{}})", "strict JSON schema at <root>: root schema must have type object"},
      {R"({"type":"object","anyOf":[]})", "strict JSON schema at <root>: root schema must not use anyOf"},
      {R"({"type":"object","properties":{},"not":{},"allOf":[]})",
       "strict JSON schema at <root>: unsupported keyword \"allOf\""},
      {R"({"type":"object","properties":[]})", "strict JSON schema at <root>: properties must be an object"},
      {R"({"type":"object","properties":{},"required":"a"})",
       "strict JSON schema at <root>: required must be an array of property names"},
      {R"({"type":"object","properties":{},"required":[1]})",
       "strict JSON schema at <root>: required must contain only property names"},
      {R"({"type":"object","properties":{"a":{}},"required":["a","z"]})",
       "strict JSON schema at <root>: required property \"z\" is not declared in properties"},
      {R"({"type":"object","properties":{},"additionalProperties":true})",
       "strict JSON schema at <root>: additionalProperties must be false"},
      {R"({"type":"object"})",
       "strict JSON schema at <root>: object schema must declare properties or set additionalProperties to false"},
      {R"({"type":"object","properties":{"p":{"type":"object"}}})",
       "strict JSON schema at properties/p: object schema must declare properties or set additionalProperties to "
       "false"},
      {R"({"type":"object","properties":{"l":{"type":"array","items":false}}})",
       "strict JSON schema at properties/l/items: boolean schemas are not supported"},
      {R"({"type":"object","properties":{"u":{"anyOf":[{},true]}}})",
       "strict JSON schema at properties/u/anyOf/[1]: boolean schemas are not supported"},
      {R"({"type":"object","properties":{"u":{"oneOf":{}}}})",
       "strict JSON schema at properties/u/oneOf: must be an array of schemas"},
      {R"({"type":"object","additionalProperties":false,"$defs":[]})",
       "strict JSON schema at $defs: must be an object of schemas"},
      {R"({"type":"object","additionalProperties":false,"definitions":{"d":3}})",
       "strict JSON schema at definitions/d: schema must be an object or boolean"},
      {R"({"type":"object","properties":{"x":{"default":1,"description":5}}})",
       "strict JSON schema at properties/x: description must be a string"},
  };
  for (const auto& c : cases) {
    auto got = strictSchemaToMap(ParseJSON(c.in));
    ASSERT_FALSE(got) << c.in;
    // Compares the whole message, so the path prefix is checked together with the reason.
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(OpenAIProviderStrictSchema, CachesConversionsUpToTheLimitAndHandsOutSeparateObjects) {
  Value schema = ParseJSON(R"({"type":"object","properties":{"k":{"type":"string"}}})");
  auto first = strictSchemaToMap(schema);
  // Same encoding as the first call, so this one is answered from the cache.
  auto second = strictSchemaToMap(schema);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->dump(), second->dump());
  // Changes one returned value to prove that neither the cached conversion nor the first result
  // shares storage with it.
  second->set("changed", true);
  EXPECT_EQ(strictSchemaToMap(schema)->dump(), first->dump());
  EXPECT_EQ(schema.find("required"), nullptr) << "the caller's schema stays as it was";

  // Each title gives a different encoding and so a new cache entry. With 257 of them, one more
  // than the limit, the cache must fill and evict at least once, however many entries it held
  // before.
  for (int i = 0; i < 257; ++i) {
    // Setting additionalProperties to false lets a schema without properties pass.
    Value s = ParseJSON(R"({"type":"object","additionalProperties":false})");
    s.set("title", "schema " + std::to_string(i));
    ASSERT_TRUE(strictSchemaToMap(s));
  }
  // Exactly 256: once full, each store removes one entry and adds one.
  EXPECT_EQ(detail::strictSchemaCacheSize(), 256u);
}

TEST(OpenAIProviderStrictSchema, ConcurrentConversionsOfOneSchemaAgree) {
  // The title keeps this schema apart from those in the other tests, so the threads can meet a
  // cache miss together.
  Value schema = ParseJSON(R"({"type":"object","title":"concurrent","properties":{"b":{"default":2},"a":{}}})");
  // Sized up front so each thread writes only its own element and the vector never reallocates; no
  // lock is needed.
  std::vector<std::string> got(8);
  {
    // The inner block matters: each jthread joins when the vector is destroyed at its end, so all
    // results are written before they are compared.
    std::vector<std::jthread> threads;
    // The index is captured by value, because the loop changes it while threads are running.
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = strictSchemaToMap(schema)->dump(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // The input declares b before a and has no required list, so this also checks that the added
  // names are sorted.
  EXPECT_NE(got[0].find(R"("required":["a","b"])"), std::string::npos);
}

}  // namespace
}  // namespace agent::openaiprovider
