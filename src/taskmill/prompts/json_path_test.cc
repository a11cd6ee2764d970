/*
 * Checks JsonPath through tables of cases. Each Evaluates case parses a path, applies it to a JSON
 * text and compares the result with an expected JSON text. Each ParseErrors case expects parsing
 * to fail with an exact message. ParsesSteps compares the step list of one path that uses every
 * step kind. LongPathsOnDeepValues runs a 100000-step path over a value nested 100000 arrays deep,
 * so any recursion on the path or the value would exhaust the stack.
 */
#include "taskmill/prompts/json_path.h"

#include <gtest/gtest.h>

#include <string>

namespace taskmill::prompts {
namespace {

Json json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  // A bad case text is already recorded as a failure above; the default Json lets the comparison
  // still run instead of crashing.
  return value ? *value : Json();
}

TEST(JsonPath, Evaluates) {
  constexpr std::string_view kNested = R"({"a": {"b": [10, 20, 30]}})";
  struct Case {
    // All three are texts. The expected text is parsed as JSON, so "null" means JSON null and "[]"
    // means an empty array.
    std::string_view path, value, expected;
  } cases[] = {
      {"a.b[1]", kNested, "20"},
      {"a.b[-1]", kNested, "30"},
      {"a.b[-3]", kNested, "10"},
      {"a.b[-4]", kNested, "null"},
      {"a.b[3]", kNested, "null"},
      {"a", kNested, R"({"b": [10, 20, 30]})"},
      {"  a.b[0]\n", kNested, "10"},  // surrounding white space is ignored
      // Slices follow Python.
      {"a.b[::-1]", kNested, "[30, 20, 10]"},
      {"a.b[1:]", kNested, "[20, 30]"},
      {"a.b[:-1]", kNested, "[10, 20]"},
      {"a.b[5:9]", kNested, "[]"},
      {"a.b[:]", kNested, "[10, 20, 30]"},
      {"a.b[::2]", kNested, "[10, 30]"},
      {"a.b[-100:100]", kNested, "[10, 20, 30]"},
      {"a.b[2:0:-1]", kNested, "[30, 20]"},
      {"a.b[:0:-1]", kNested, "[30, 20]"},
      {"a.b[-1::-2]", kNested, "[30, 10]"},
      {"a.b[5::-1]", kNested, "[30, 20, 10]"},
      {"a.b[-5::-1]", kNested, "[]"},
      {"a.b[:-5:-1]", kNested, "[30, 20, 10]"},
      {"a.b[2:-1:-1]", kNested, "[]"},  // an explicit -1 end is the last element
      {"a.b[::9223372036854775807]", kNested, "[10]"},
      {"a.b[::-9223372036854775808]", kNested, "[30]"},
      {"a.b[-9223372036854775808:9223372036854775807]", kNested, "[10, 20, 30]"},
      {"a.b[1:2].x", kNested, "[]"},
      {"[1:3][0]", "[[1, 2], [3, 4], [5]]", "[3, 5]"},
      // Steps that do not apply give null.
      {"a.x", kNested, "null"},
      {"a[0]", kNested, "null"},
      {"*", "[1, 2]", "null"},
      {"[*]", R"({"a": 1})", "null"},
      {"[]", R"({"a": 1})", "null"},
      {"[0:1]", R"({"a": 1})", "null"},
      {"a.b", R"({"a": "text"})", "null"},
      // Selecting steps: the last one keeps nulls, earlier ones drop null results.
      {"[*].id", R"([{"id": "t-1"}, {"x": 1}])", R"(["t-1"])"},
      {"[*]", "[1, null]", "[1, null]"},
      {"[*]", "[]", "[]"},
      {"[*].a", "[]", "[]"},
      {"*", R"({"b": 1, "a": 2})", "[2, 1]"},  // key order
      {"a.*", R"({"a": {"y": [1], "x": null}})", "[null, [1]]"},
      {"*.v", R"({"a": {"v": 1}, "b": {}, "c": {"v": 3}})", "[1, 3]"},
      {"[]", "[[1, 2], 3, [[4]]]", "[1, 2, 3, [4]]"},
      {"[][]", "[[1, [2, 3]], [[4]], 5]", "[[2, 3], [4]]"},
      {"[*][*]", "[[1, 2], [3], 4]", "[[1, 2], [3]]"},
      {"[*][0]", "[[1, 2], [], [3]]", "[1, 3]"},
      {"[*].a[*].b", R"([{"a": [{"b": 1}, {"c": 2}]}, {"a": 5}])", "[[1]]"},
      // Quoted fields address members that are not identifiers.
      {R"("odd key".v)", R"({"odd key": {"v": 7}})", "7"},
      {R"(a."x.y")", R"({"a": {"x.y": true}})", "true"},
      {R"("a\"b\u00e9")", R"({"a\"bé": 1})", "1"},
      {R"("[*]")", R"({"[*]": 2})", "2"},
      {"_x1.Y_2", R"({"_x1": {"Y_2": "ok"}})", R"("ok")"},
  };
  // ASSERT stops the test at the first path that fails to parse and prints that parse error, since
  // evaluating a failed Result would be meaningless.
  for (const auto& c : cases) {
    auto path = JsonPath::parse(c.path);
    ASSERT_TRUE(path.has_value()) << c.path << ": " << path.error().display();
    // The message names both the path and the input, which tells apart cases that share kNested.
    EXPECT_EQ(path->evaluate(json(c.value)), json(c.expected)) << c.path << " on " << c.value;
  }
}

TEST(JsonPath, ParseErrors) {
  struct Case {
    // The error text must match display() exactly, byte offsets included, so a change to any
    // message wording breaks these cases.
    std::string_view path, error;
  } cases[] = {
      {"", "JSON path cannot be empty"},
      {" \t\n", "JSON path cannot be empty"},
      {R"("")", "quoted JSON path fields cannot be empty"},
      {R"(a."")", "quoted JSON path fields cannot be empty"},
      {R"("abc)", "unclosed quoted JSON path field"},
      {R"("abc\")", "unclosed quoted JSON path field"},
      {R"("a\qb")", "invalid quoted JSON path field"},
      {"\"a\tb\"", "invalid quoted JSON path field"},  // raw control character
      {"\"\xff\"", "invalid quoted JSON path field"},  // invalid UTF-8
      {"[ 1 ]", "invalid JSON path array index"},
      {"[+1]", "invalid JSON path array index"},
      {"[-]", "invalid JSON path array index"},
      {"[1a]", "invalid JSON path array index"},
      {"[**]", "invalid JSON path array index"},
      {"[\"a\"]", "invalid JSON path array index"},
      {"[99999999999999999999]", "JSON path array index is outside the supported range"},
      {"[-9223372036854775809]", "JSON path array index is outside the supported range"},
      {"[1:2:0]", "JSON path slice step cannot be zero"},
      {"[1:2:-0]", "JSON path slice step cannot be zero"},
      {"[1:2:3:4]", "invalid JSON path slice"},
      {"[::::]", "invalid JSON path slice"},
      {"[x:1]", "invalid JSON path slice bound"},
      {"[1: 2]", "invalid JSON path slice bound"},
      {"[1:2:s]", "invalid JSON path slice step"},
      {"[1:99999999999999999999]", "JSON path slice bound is outside the supported range"},
      {"[::99999999999999999999]", "JSON path slice step is outside the supported range"},
      {"[1", "unclosed JSON path bracket"},
      {"a[", "unclosed JSON path bracket"},
      {"a..b", "expected a JSON path field at byte 2"},
      {"a.", "expected a JSON path field at byte 2"},
      {"a.1", "expected a JSON path field at byte 2"},
      {"a.[0]", "expected a JSON path field at byte 2"},
      {"  a.", "expected a JSON path field at byte 2"},  // offsets count in the trimmed text
      {"a b", "unsupported JSON path syntax at byte 1"},
      {"-1", "unsupported JSON path syntax at byte 0"},
      {"1", "unsupported JSON path syntax at byte 0"},
      {".a", "unsupported JSON path syntax at byte 0"},
      {"a[0]b", "unsupported JSON path syntax at byte 4"},
      {"a*", "unsupported JSON path syntax at byte 1"},
      {"\xc3\xa9", "unsupported JSON path syntax at byte 0"},
      {"ab\xc3\xa9", "unsupported JSON path syntax at byte 2"},
  };
  for (const auto& c : cases) {
    auto path = JsonPath::parse(c.path);
    // ASSERT_FALSE guards the next line, which reads error() and is only valid on a failed parse.
    ASSERT_FALSE(path.has_value()) << c.path;
    EXPECT_EQ(path.error().display(), c.error) << c.path;
  }
}

TEST(JsonPath, ParsesSteps) {
  using namespace path_step;
  // Eight steps in total. `[-1:]` becomes start -1 with no end and the default step 1, and
  // `[::-2]` becomes no bounds with step -2.
  auto path = JsonPath::parse(R"(a."b c".*[3][-1:][::-2][*][])");
  ASSERT_TRUE(path.has_value());
  std::vector<JsonPathStep> expected = {Field{"a"},
                                        Field{"b c"},
                                        ObjectWildcard{},
                                        Index{3},
                                        Slice{-1, std::nullopt, 1},
                                        Slice{std::nullopt, std::nullopt, -2},
                                        ArrayWildcard{},
                                        Flatten{}};
  // Comparison goes through std::variant equality and each step's defaulted operator==, so a wrong
  // step kind or a wrong field value both fail.
  EXPECT_EQ(path->steps(), expected);
}

// Neither parsing nor evaluation recurses on the path or the value.
TEST(JsonPath, LongPathsOnDeepValues) {
  // Large enough that one stack frame per step or per nesting level would overflow the stack.
  constexpr int kDepth = 100000;
  std::string text;
  // Each `[*]` parses as one ArrayWildcard step, so the path has exactly kDepth steps.
  for (int i = 0; i < kDepth; ++i) text += "[*]";
  auto path = JsonPath::parse(text);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->steps().size(), static_cast<std::size_t>(kDepth));

  Json deep = 7;
  // Each pass moves the value built so far into a new one-element array, giving 7 inside kDepth
  // arrays.
  for (int i = 0; i < kDepth; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  // kDepth wildcards over kDepth arrays select the innermost 7, wrapped once per step.
  Json result = path->evaluate(deep);
  // Walked with a pointer loop rather than recursion, for the same stack reason. Each non-final
  // wildcard wraps the rest of the path's result for its single element in a new array, and the
  // last wildcard returns the selected element itself, so the result has kDepth levels around 7.
  const Json* inner = &result;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(inner->is_array() && inner->size() == 1) << "at depth " << i;
    inner = &(*inner)[0];
  }
  EXPECT_EQ(*inner, 7);

  std::string fields;
  // Builds "a.a.a…" with kDepth Field steps.
  for (int i = 0; i < kDepth; ++i) fields += i == 0 ? "a" : ".a";
  auto field_path = JsonPath::parse(fields);
  ASSERT_TRUE(field_path.has_value());
  // The value has only two levels of "a", so the third step meets the number 1 and gives null.
  // Every later step then keeps null, which checks a long path over a shallow value.
  EXPECT_TRUE(field_path->evaluate(json(R"({"a": {"a": 1}})")).is_null());
}

}  // namespace
}  // namespace taskmill::prompts
