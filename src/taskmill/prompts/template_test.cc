/*
 * Tests the template engine through its public entry points: the full renderer of Prompt, the
 * plain renderers, result_text, expression_end and function_expression. Most tests are tables of
 * cases checked in a loop, with the input streamed into each failure message so a failing case
 * names itself. Later tests cover how function calls are counted, host overrides of built-in
 * texts, template inheritance, renders that overlap with changes, and megabyte-sized inputs. Every
 * Prompt is built per test, and functions are registered through add_test_functions before
 * rendering.
 */
#include "taskmill/prompts/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "taskmill/prompts/builtin.h"

namespace taskmill::prompts {
namespace {

// Functions of the tests' own: `echo` returns its argument text as a JSON string, `json`
// parses it as JSON, `nothing` returns no value, `broken` fails.
void add_test_functions(Prompt& prompt, std::atomic<int>* calls = nullptr) {
  // Only `echo` and `json` bump the optional counter, so `nothing` and `broken` never show up in a
  // call count. `echo` receives the trimmed argument text with its quotes kept, so `echo("}}")`
  // yields the JSON string `"}}"` with quotes, and result_text then prints it without outer
  // quotes.
  prompt.set_template_function("echo",
                               [calls](std::string_view args) -> Result<std::optional<Json>> {
                                 if (calls) ++*calls;
                                 return Json(std::string(args));
                               });
  prompt.set_template_function("json",
                               [calls](std::string_view args) -> Result<std::optional<Json>> {
                                 if (calls) ++*calls;
                                 // A parse failure becomes the function's error, which leaves the
                                 // whole expression unrendered, as the `json(nope)` case checks.
                                 auto value = parse_json(args);
                                 if (!value) return fail(value.error());
                                 return std::optional<Json>(std::move(*value));
                               });
  prompt.set_template_function(
      "nothing", [](std::string_view) -> Result<std::optional<Json>> { return std::nullopt; });
  prompt.set_template_function("broken", [](std::string_view) -> Result<std::optional<Json>> {
    return fail(Error::message("broken on purpose"));
  });
}

// One table row: text and expected are views of string literals, while values owns its pairs.
struct RenderCase {
  std::string_view text;
  TemplateValues values;
  std::string_view expected;
};

// `greeting` holds an expression of its own so the table can show that a template is inserted as
// raw text and not rendered. `pad` has surrounding spaces so the table can show that substituted
// arguments are trimmed.
TEST(Template, FullRender) {
  Prompt prompt;
  add_test_functions(prompt);
  prompt.set_template("greeting", "Hello {{ name }}");
  prompt.set_template("pad", "  x  ");
  const TemplateValues ann = {{"name", "Ann"}};
  RenderCase cases[] = {
      // Values, templates and what stays as written.
      {"  Hello {{ name }}  ", ann, "Hello Ann"},
      {"\u00a0{{ name }}\u3000\n", ann, "Ann"},
      {"{{name}}{{   name\t}}", ann, "AnnAnn"},
      {"{{ unknown }}", ann, "{{ unknown }}"},
      {"{{unknown}}", ann, "{{unknown}}"},
      {"{{ Name }}", ann, "{{ Name }}"},
      {"{{}} {{ }}", ann, "{{}} {{ }}"},
      {"x {{ nope }} y {{ name }}", ann, "x {{ nope }} y Ann"},
      {"{{ a }} {{ a }}", {{"a", "1"}, {"a", "2"}}, "1 1"},
      {"{{ name }}", {{"name", "{{ name }}"}}, "{{ name }}"},  // inserted text is not rendered
      {"{{ greeting }}", ann, "Hello {{ name }}"},             // a template's raw text
      {"{{ greeting }}", {{"greeting", "value"}}, "value"},    // values come first
      {"{{ a {{ b }} }}", {{"a", "1"}, {"b", "2"}}, "{{ a {{ b }} }}"},
      {"{{ a } }}", {{"a", "1"}}, "{{ a } }}"},
      {"{{ {\"a\": 1} }}", {}, "{{ {\"a\": 1} }}"},
      // Escapes.
      {"{{{{ name }}}}", ann, "{{ name }}"},
      {"{{{{}}}}", ann, "{{}}"},
      {"a {{{{ {{ name }} }}}} b", ann, "a {{ {{ name }} }} b"},
      {"{{{{ name", ann, "{{{{ name"},
      {"{{{{ name }} {{ name }}", ann, "{{{{ name }} {{ name }}"},
      {"{{{ name }}}", ann, "{{{ name }}}"},
      // An unclosed expression leaves the whole rest as written.
      {"a {{ x b {{ y }}", {{"x", "1"}, {"y", "2"}}, "a {{ x b {{ y }}"},
      {"{{ a }} {{ b", {{"a", "1"}, {"b", "2"}}, "1 {{ b"},
      {"{{ a }} {{ b {{ c {{ d }} }} {{ a }}", {{"a", "1"}}, "1 {{ b {{ c {{ d }} }} {{ a }}"},
      {"{{ a \"}} {{ a }}", {{"a", "1"}}, "{{ a \"}} {{ a }}"},
      // Function calls.
      {"{{ echo(\"}}\") }}", {}, "\"}}\""},
      {"{{ echo('}}') }}", {}, "'}}'"},
      {"{{ echo(\"a\\\"}}\") }}", {}, "\"a\\\"}}\""},
      {"{{ echo(\"{\") }}", {}, "\"{\""},
      {"{{ echo( \"a)b\" ) }}", {}, "\"a)b\""},
      {"{{ echo(f(x) (y)) }}", {}, "f(x) (y)"},
      {"{{ echo() }}", {}, ""},
      {"{{ json({\"b\": 1, \"a\": {\"c\": [2]}}) }}", {}, "{\"a\":{\"c\":[2]},\"b\":1}"},
      {"{{ json(\"x\") }} {{ json(3) }}", {}, "x 3"},
      {"{{ json(null) }}|{{ json([]) }}|{{ json([null, []]) }}|{{ nothing() }}", {}, "|||"},
      {"{{ json({\"id\": \"t-1\"}).id }}", {}, "t-1"},
      {"{{ json({\"id\": \"t-1\"}) . id }}", {}, "t-1"},
      {"{{ json({\"id\": 1}).\"id\" }}", {}, "1"},
      {"{{ json({\"id\": 1}).missing }}", {}, ""},
      {"{{ json([{\"id\": \"t-1\"}, {\"id\": \"t-2\"}, {}])[*].id }}", {}, "[\"t-1\",\"t-2\"]"},
      {"{{ json([10, 20, 30])[-1] }}", {}, "30"},
      {"{{ json([10, 20, 30]) [::-1] }}", {}, "[30,20,10]"},
      {"{{ json([[1, 2], 3])[] }}", {}, "[1,2,3]"},
      {"{{ json([{}, {}])[*].x }}", {}, ""},
      {"{{ echo(a).x }}", {}, ""},
      {"{{echo(a)}}{{ echo(b) }}", {}, "ab"},
      // Nested expressions in the arguments.
      {"{{ echo(id {{ name }}!) }}", ann, "id Ann!"},
      {"{{ echo({{name}}{{ name }}) }}", ann, "AnnAnn"},
      {"{{ echo({{ greeting }}) }}", ann, "Hello {{ name }}"},
      {"{{ echo({{ pad }}) }}", {}, "x"},  // the substituted arguments are trimmed
      {"{{ echo(\"{{ name }}\") }}", ann, "\"Ann\""},
      {"{{ json({{ doc }}).a }}", {{"doc", "{\"a\": \"in\"}"}}, "in"},
      // Calls that fail stay as written.
      {"{{ broken() }}", {}, "{{ broken() }}"},
      {"{{ missing(1) }}", {}, "{{ missing(1) }}"},
      {"{{ echo (1) }}", {}, "{{ echo (1) }}"},
      {"{{ json }}", {}, "{{ json }}"},
      {"{{ json(1 }}", {}, "{{ json(1 }}"},
      {"{{ echo(\"a) }}", {}, "{{ echo(\"a) }}"},
      {"{{ json(1) x }}", {}, "{{ json(1) x }}"},
      {"{{ json([1]).[0] }}", {}, "{{ json([1]).[0] }}"},
      {"{{ json([1]). }}", {}, "{{ json([1]). }}"},
      {"{{ json([1])[ }}", {}, "{{ json([1])[ }}"},
      {"{{ json([1])[0]x }}", {}, "{{ json([1])[0]x }}"},
      {"{{ json(nope) }}", {}, "{{ json(nope) }}"},
      {"{{ echo({{ unknown }}) }}", {}, "{{ echo({{ unknown }}) }}"},
      {"{{ echo({{ }}) }}", {}, "{{ echo({{ }}) }}"},
      {"{{ echo({{ echo(x) }}) }}", {}, "{{ echo({{ echo(x) }}) }}"},
      {"{{ echo({{ echo(x }}) }}", {}, "{{ echo({{ echo(x }}) }}"},
      {"x {{ echo({{ {{ a }} }}) }} {{ a }}", {{"a", "1"}}, "x {{ echo({{ {{ a }} }}) }} {{ a }}"},
      {"{{ echo({{ a ) }} {{ a }}", {{"a", "1"}}, "{{ echo({{ a ) }} {{ a }}"},
  };
  // The text after << is evaluated only when the expectation fails, so passing cases cost nothing
  // extra.
  for (const auto& c : cases) {
    EXPECT_EQ(prompt.render(c.text, c.values), c.expected) << c.text;
  }
}

// Unlike the full renderer, the plain one keeps surrounding white space and leaves function calls
// as written. The first pair of a name wins even when its value is empty, so `{"name", ""}` beats
// `"second"`. Bytes that are not valid UTF-8 (\xff) pass through unchanged.
TEST(Template, PlainRender) {
  const TemplateValues ann = {{"name", "Ann"}};
  RenderCase cases[] = {
      {"  Hello {{ name }}  ", ann, "  Hello Ann  "},
      {"{{ unknown }} {{name}}", ann, "{{ unknown }} Ann"},
      {"{{ name }}", {{"name", ""}, {"name", "second"}}, ""},
      {"{{ name }}", {{"name", "{{ name }}"}}, "{{ name }}"},
      {"{{{{ name }}}} {{ name }}", ann, "{{ name }} Ann"},
      {"{{{{ name", ann, "{{{{ name"},
      {"a {{ x b {{ y }}", {{"x", "1"}, {"y", "2"}}, "a {{ x b {{ y }}"},
      {"{{ a }} {{ b", {{"a", "1"}, {"b", "2"}}, "1 {{ b"},
      {"{{ echo(x) }}", ann, "{{ echo(x) }}"},
      {"{{ \"}}\" }} {{ name }}", ann, "{{ \"}}\" }} Ann"},
      {"\u00e9{{ name }}\xff", ann, "\u00e9Ann\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_template_values(c.text, c.values), c.expected) << c.text;
  }

  // The count is per replaced expression, not per distinct name: `a` fills twice (2). `b` is
  // replaced by the empty string but not counted, and `c` has no value and stays as written.
  auto counted =
      render_template_values_counted("{{ a }}{{ b }}{{ c }}{{ a }}", {{"a", "1"}, {"b", ""}});
  EXPECT_EQ(counted.text, "1{{ c }}1");
  EXPECT_EQ(counted.filled, 2u);
}

// parse_json is dereferenced unchecked, so every row must hold valid JSON. Object keys come out
// sorted, and nested arrays of only nulls render empty, while `[null, [0]]` does not because it
// holds a number.
TEST(Template, ResultText) {
  struct Case {
    std::string_view json, text;
  } cases[] = {
      {"null", ""},
      {"[]", ""},
      {"[null, []]", ""},
      {"[[[null]], [], null]", ""},
      {"[null, [0]]", "[null,[0]]"},
      {"\"x\"", "x"},
      {"\"\"", ""},
      {"3", "3"},
      {"false", "false"},
      {"{}", "{}"},
      {"{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"},
      {"[\"t-1\", \"t-2\"]", "[\"t-1\",\"t-2\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(*parse_json(c.json)), c.text) << c.json;
}

// The input starts just after an opening `{{`, and the result is the offset of the closing `}}`.
// For " name }}" that is 6: the space at 0, `name` at 1 to 4, the space at 5. " {{ x }} {{ y }}"
// gives nullopt because both nested expressions close but the outer one never does.
TEST(Template, ExpressionEnd) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> end;  // nullopt: not closed
    std::string_view error = {};
  } cases[] = {
      {" name }}", 6},
      {"}}", 0},
      {" } }}", 3},
      {" {}} }}", 5},
      {" \"}}\" }}", 6},
      {" '}}' }}", 6},
      {" \"\\\"}}\" }}", 8},
      {" f({{ x }}) }}", 12},
      {" \"{{ x }}\" }}", 11},  // a nested expression opens inside quotes too
      {" name", std::nullopt},
      {" \"}}", std::nullopt},
      {" {}}", std::nullopt},
      {" {{ x }} {{ y }}", std::nullopt},
      {" {{ {{ x }} }}", std::nullopt, "nested expressions may only be one level deep"},
      {" {{ x", std::nullopt, "unclosed nested expression"},
  };
  for (const auto& c : cases) {
    auto end = expression_end(c.text);
    // A non-empty error marks a row that must fail. The ASSERT stops the case before the value is
    // read, and the else branch only reads the value after checking it is there.
    if (!c.error.empty()) {
      ASSERT_FALSE(end.has_value()) << c.text;
      EXPECT_EQ(end.error().display(), c.error) << c.text;
    } else {
      ASSERT_TRUE(end.has_value()) << c.text;
      EXPECT_EQ(*end, c.end) << c.text;
    }
  }
}

// The table holds odd names to show exact matching. `g.h(1)` is a call of `g.h`. The `f(x` entry
// does not capture `f(x(1))`, which parses as a call of `f` with arguments `x(1)`. Without a
// registered name, as with `x(1)` or `h(f(1))`, the result is no call rather than an error, and so
// is a space before the parenthesis.
TEST(Template, FunctionExpression) {
  TemplateFunctions functions;
  auto none = std::make_shared<const TemplateFunction>(
      [](std::string_view) -> Result<std::optional<Json>> { return std::nullopt; });
  functions["f"] = none;
  functions["g.h"] = none;
  functions["f(x"] = none;  // names are compared exactly, parentheses included

  struct Case {
    std::string_view expression;
    std::optional<FunctionCall> call;
    std::string_view error = {};
  } cases[] = {
      {"f()", FunctionCall{"f", "", std::nullopt}},
      {"f(  a = \"x\" )", FunctionCall{"f", "a = \"x\"", std::nullopt}},
      {"f(a).id", FunctionCall{"f", "a", "id"}},
      {"f(a) .  id ", FunctionCall{"f", "a", "id"}},
      {"f(a)[0].x", FunctionCall{"f", "a", "[0].x"}},
      {"f(a) [*]", FunctionCall{"f", "a", "[*]"}},
      {"f(a).", FunctionCall{"f", "a", ""}},
      {"f(\")\" (x) {{ v ) }})", FunctionCall{"f", "\")\" (x) {{ v ) }}", std::nullopt}},
      {"g.h(1)", FunctionCall{"g.h", "1", std::nullopt}},
      {"f(x(1))", FunctionCall{"f", "x(1)", std::nullopt}},  // "f" comes before "f(x"
      {"f(x(1)", std::nullopt, "unclosed template function call"},
      {"x(1)", std::nullopt},
      {"f (1)", std::nullopt},
      {"name", std::nullopt},
      {"h(f(1))", std::nullopt},
      {"f(1", std::nullopt, "unclosed template function call"},
      {"f(\")", std::nullopt, "unclosed template function call"},
      {"f({{ x )", std::nullopt, "unclosed template function call"},
      {"f(1).[0]", std::nullopt, "expected a JSON path field after `.`"},
      {"f(1). [0]", std::nullopt, "expected a JSON path field after `.`"},
      {"f(1) x", std::nullopt,
       "expected a JSON path beginning with `.` or `[` after the template function call"},
      {"f(1)(2)", std::nullopt,
       "expected a JSON path beginning with `.` or `[` after the template function call"},
  };
  for (const auto& c : cases) {
    auto call = function_expression(c.expression, functions);
    if (!c.error.empty()) {
      ASSERT_FALSE(call.has_value()) << c.expression;
      EXPECT_EQ(call.error().display(), c.error) << c.expression;
    } else {
      // call.error() sits in the failure message, so it is only evaluated when the ASSERT fails,
      // that is when call holds an error.
      ASSERT_TRUE(call.has_value()) << c.expression << ": " << call.error().display();
      EXPECT_EQ(*call, c.call) << c.expression;
    }
  }
  // With an empty table, call-shaped text is simply not a call: a value holding nullopt, not an
  // error.
  auto no_functions = function_expression("f(1)", TemplateFunctions{});
  ASSERT_TRUE(no_functions.has_value());
  EXPECT_FALSE(no_functions->has_value());
}

// Each text fails in a different way: an unknown nested name, a slice with step 0, text after the
// call, and an unclosed expression. In every case the output equals the input and the counter
// stays at 0, so the function runs only once the whole expression is known to render.
TEST(Template, FunctionIsNotCalledWhenTheCallCannotBeRendered) {
  Prompt prompt;
  std::atomic<int> calls = 0;
  add_test_functions(prompt, &calls);
  for (std::string_view text : {"{{ echo({{ unknown }}) }}", "{{ echo(x)[1:2:0] }}",
                                "{{ echo(x) y }}", "{{ echo({{ a }}"}) {
    EXPECT_EQ(prompt.render(text, {}), text);
  }
  EXPECT_EQ(calls, 0);
  // `echo(x)` returns the string "x", and indexing it with [0] renders as the empty string. The
  // call still happened, so the counter reaches 1.
  EXPECT_EQ(prompt.render("{{ echo(x)[0] }}", {}), "");
  EXPECT_EQ(calls, 1);
}

// The override applies only when the rendered text equals the built-in text for the key, and only
// once a template is set under that very key. The rendered override is trimmed, while `{{
// tool_timed_out }}` inserts the same template raw, spaces and expression included.
TEST(Template, HostOverridesBuiltinTexts) {
  Prompt prompt;
  const std::string_view builtin_text = builtin("tool_timed_out");
  const TemplateValues values = {{"tool", "grep"}, {"milliseconds", "1500"}};
  EXPECT_EQ(prompt.render(builtin_text, values), "Tool `grep` timed out after 1500ms.");

  prompt.set_template("not_a_builtin_key", "Changed");
  EXPECT_EQ(prompt.render(builtin_text, values), "Tool `grep` timed out after 1500ms.");

  prompt.set_template("tool_timed_out", "  {{ tool }} was too slow.\n");
  EXPECT_EQ(prompt.render(builtin_text, values), "grep was too slow.");
  // Only the exact built-in text is replaced, and the plain renderer never replaces it.
  EXPECT_EQ(prompt.render(std::string(builtin_text) + " ", values),
            "Tool `grep` timed out after 1500ms.");
  EXPECT_EQ(render_template_values(builtin_text, values), "Tool `grep` timed out after 1500ms.");
  // A host template under a built-in key is readable as a name too.
  EXPECT_EQ(prompt.render("{{ tool_timed_out }}", {}), "  {{ tool }} was too slow.\n");
}

// `derived` keeps its own `x` and gains `y` only. Inheriting from itself must complete and leave
// the table unchanged. Functions are not copied, so `echo` is unknown in `derived` and the call
// stays as written.
TEST(Template, InheritTemplates) {
  Prompt base, derived;
  base.set_template("x", "base x");
  base.set_template("y", "base y");
  add_test_functions(base);
  derived.set_template("x", "own x");
  derived.inherit_templates(base);
  derived.inherit_templates(derived);
  EXPECT_EQ(derived.template_text("x"), "own x");
  EXPECT_EQ(derived.template_text("y"), "base y");
  EXPECT_EQ(derived.template_text("z"), std::nullopt);
  EXPECT_EQ(derived.render("{{ echo(1) }}", {}), "{{ echo(1) }}");  // functions stay behind
}

// Each render reads `t` twice, once as a name and once through a nested argument. Because a render
// holds the shared template lock throughout, both reads see one version, and a mixed output such
// as "v0 v1" counts as bad. Meanwhile the main thread keeps replacing the function table with
// names `extra0` to `extra7`.
TEST(Template, ConcurrentRendersAndChanges) {
  Prompt prompt;
  add_test_functions(prompt);
  prompt.set_template("t", "v0");
  std::atomic<bool> stop = false;
  std::vector<std::thread> renderers;
  std::atomic<int> bad = 0;
  std::atomic<int> renders = 0;
  for (int i = 0; i < 4; ++i) {
    renderers.emplace_back([&] {
      while (!stop) {
        std::string out = prompt.render("{{ t }} {{ echo({{ t }}) }}", {});
        if (out != "v0 v0" && out != "v1 v1") ++bad;
        ++renders;
      }
    });
  }
  // Runs at least 2000 rounds and keeps going until the renderers have done 2000 renders, so
  // changes overlap renders even when the threads start late.
  for (int i = 0; i < 2000 || renders < 2000; ++i) {
    prompt.set_template("t", i % 2 ? "v0" : "v1");
    prompt.set_template_function(
        "extra" + std::to_string(i % 8),
        [](std::string_view) -> Result<std::optional<Json>> { return std::nullopt; });
  }
  stop = true;
  for (auto& t : renderers) t.join();
  EXPECT_EQ(bad, 0);
}

// Large and adversarial inputs render in one pass (no timing asserted: a quadratic scan
// would make this test run for minutes rather than fail).
TEST(Template, LargeTemplates) {
  // A text of about 1 MiB with 5000 distinct values. The plain render keeps the `echo` call as
  // written because it evaluates no functions.
  constexpr std::size_t kMegabyte = 1 << 20;
  Prompt prompt;
  add_test_functions(prompt);

  std::string text;
  TemplateValues values;
  for (int i = 0; text.size() < kMegabyte; ++i) {
    // The value name cycles over v0 to v4999, so the last block of lines reaches `v4999`, which
    // the later find relies on. Each line also holds a call with a nested value and an escape.
    text += "line {{ v" + std::to_string(i % 5000) + " }} and {{ echo({{ v1 }}) }} {{{{ x }}}}\n";
  }
  for (int i = 0; i < 5000; ++i)
    values.emplace_back("v" + std::to_string(i), "<" + std::to_string(i) + ">");
  std::string out = prompt.render(text, values);
  EXPECT_NE(out.find("line <4999> and <1> {{ x }}"), std::string::npos);
  EXPECT_EQ(render_template_values(text, values).find("{{ echo({{ v1 }}) }}") != std::string::npos,
            true);

  struct Case {
    std::string text;
  } adversarial[] = {
      {"{{ " + std::string(kMegabyte, '(') + " }}"},
      {"{{ echo" + std::string(kMegabyte, '(') + " }}"},
      {"{{ echo(" + std::string(kMegabyte, '{') + " }}"},
      {std::string(kMegabyte, '{')},
      {std::string(kMegabyte, '}')},
      {"{{ " + std::string(kMegabyte, '"')},
      {[&] {
        std::string s;
        while (s.size() < kMegabyte) s += "{{{{ a }} ";
        return s;
      }()},
      {[&] {
        std::string s;
        while (s.size() < kMegabyte) s += "{{ x {{ y }} ";
        return s;
      }()},
      {[&] {
        // An `echo` call whose argument holds many nested `v1` expressions, all substituted before
        // the single call.
        std::string s = "{{ echo(";
        while (s.size() < kMegabyte) s += "{{ v1 }}";
        return s + ") }}";
      }()},
      {[&] {
        // A `json([1])` call followed by a JSON path of many `[*]` steps.
        std::string s = "{{ json([1])";
        while (s.size() < kMegabyte) s += "[*]";
        return s + " }}";
      }()},
  };
  // Only output size is asserted. The bound of twice the input catches runaway output, while slow
  // scanning would show as run time instead.
  for (const auto& c : adversarial) {
    std::string full = prompt.render(c.text, values);
    std::string plain = render_template_values(c.text, values);
    EXPECT_LE(full.size(), c.text.size() * 2);
    EXPECT_LE(plain.size(), c.text.size() * 2);
  }
}

}  // namespace
}  // namespace taskmill::prompts
