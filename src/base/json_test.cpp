/*
 * Tests Parse, typed decoding through Fields, and Dump. The parse tests run every file of the
 * shared JSON test-suite directory, where the file-name prefix says whether the file must be
 * accepted. They also check trailing bytes, NUL bytes and the depth boundary. A small Rec record
 * checks decoding of present, null, missing, unknown and wrongly typed keys. The Dump tests check
 * insertion order, indentation, invalid UTF-8 replacement and HTML escaping.
 */
#include "base/json.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/testsupport.h"

namespace tavrin::json {
namespace {

TEST(JsonParse, TestSuiteCases) {
  TAVRIN_REQUIRE_SHARED(shared);
  std::string dir = shared + "/vectors/jsontestsuite/test_parsing";
  int seen = 0;
  // What our reader does with the implementation-defined cases, pinned so a
  // library update that changes it is noticed.
  std::map<std::string, bool> acceptedImplDefined;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = testing::ReadFile(entry.path().string());
    bool ok = Parse(text).has_value();
    ++seen;
    // Files named y_ must parse and n_ must fail. Every other file is implementation-defined, and
    // its outcome is recorded for the checks below.
    if (name.rfind("y_", 0) == 0) {
      EXPECT_TRUE(ok) << name;
    } else if (name.rfind("n_", 0) == 0) {
      EXPECT_FALSE(ok) << name;
    } else {
      acceptedImplDefined[name] = ok;
    }
  }
  // Keeps an empty or misnamed directory from passing silently.
  EXPECT_GT(seen, 0);
  // Invalid UTF-8, lone surrogates and numbers beyond a double are refused.
  EXPECT_FALSE(acceptedImplDefined["i_string_UTF-8_invalid_sequence.json"]);
  EXPECT_FALSE(acceptedImplDefined["i_string_1st_surrogate_but_2nd_missing.json"]);
  EXPECT_FALSE(acceptedImplDefined["i_number_huge_exp.json"]);  // overflows a double
  // Refused because 500 levels exceed kMaxDepth.
  EXPECT_FALSE(acceptedImplDefined["i_structure_500_nested_arrays.json"]);
  EXPECT_FALSE(acceptedImplDefined["i_string_UTF-16LE_with_BOM.json"]);
}

TEST(JsonParse, RefusesTrailingBytesAndDeepNesting) {
  EXPECT_TRUE(Parse("{\"a\":1}").has_value());
  EXPECT_TRUE(Parse(" {\"a\":1}\n ").has_value());
  // The explicit length keeps the NUL byte. This input fails through the NUL check in parse.
  EXPECT_FALSE(Parse(std::string("{\"a\":1}\0", 8)).has_value());
  EXPECT_FALSE(Parse(std::string("{\"a\":1}\0garbage", 15)).has_value());
  EXPECT_FALSE(Parse("{\"a\":1}{}").has_value());
  EXPECT_FALSE(Parse("").has_value());
  std::string deep(100000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("nesting deeper than"), std::string::npos);
  // Exactly kMaxDepth levels parse, and one more fails. This pins the depth >= maxDepth test in
  // the callback.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  EXPECT_FALSE(Parse("[" + ok + "]").has_value());
}

struct Rec {
  std::string name;
  int64_t n = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<int> opt;
};

// Each call returns the same Fields object, so the first failing key's error is the one status()
// reports.
Status Decode(const Json& j, Rec& r) {
  return Fields(j, "Rec")("name", r.name)("n", r.n)("flag", r.flag)("tags", r.tags)("opt", r.opt)
      .status();
}

TEST(JsonDecode, TypedFieldsMissingAndUnknownKeys) {
  Rec r;
  ASSERT_TRUE(Unmarshal(R"({"name":"x","n":7,"flag":true,"tags":["a"],"opt":3,"extra":{}})", r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.n, 7);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(r.opt, 3);

  Rec empty;
  // A null value counts as missing, so name keeps its empty default.
  ASSERT_TRUE(Unmarshal(R"({"name":null})", empty));
  EXPECT_EQ(empty.name, "");
  EXPECT_FALSE(empty.opt.has_value());

  // The values cover a wrong type, a quoted number (not coerced), a fraction, a value above int64,
  // and a bad element type. The last two are non-object top-level values, which fail in the Fields
  // constructor.
  for (const char* bad : {R"({"name":1})", R"({"n":"7"})", R"({"n":1.5})", R"({"flag":"true"})",
                          R"({"tags":"a"})", R"({"tags":[1]})", R"({"n":9223372036854775808})",
                          R"([])", R"("x")"}) {
    Rec x;
    EXPECT_FALSE(Unmarshal(bad, x).has_value()) << bad;
  }
}

TEST(JsonDump, OrderIndentReplacementAndEscaping) {
  OJson j = OJson::object();
  j["z"] = "<a&b>";
  j["a"] = 1;
  j["bad"] = std::string("x\xffy");
  EXPECT_EQ(Dump(j), "{\"z\":\"<a&b>\",\"a\":1,\"bad\":\"x\xef\xbf\xbdy\"}");
  EXPECT_EQ(Dump(j, {.escapeHTML = true}),
            "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":1,\"bad\":\"x\xef\xbf\xbdy\"}");
  OJson small = OJson::object();
  small["a"] = 1;
  small["b"] = OJson::array();
  // Indent 2 puts each member on its own line, while an empty array stays "[]".
  EXPECT_EQ(DumpIndent(small), "{\n  \"a\": 1,\n  \"b\": []\n}");
}

}  // namespace
}  // namespace tavrin::json
