/*
 * Tests the public face of the schema unit: compiling documents (and the exact error text for each
 * refusal), validating values with their repairs, reporting violations as data, the depth limits,
 * and sharing one compiled schema across threads. Most tests are tables of JSON text with expected
 * text, and each table is checked in a loop. Validation results are rendered with
 * violations_display from the mill layer, so the expected strings also fix how violations read to
 * users. Schemas come from Schema::parse unless a test needs a document built in memory, which
 * goes through Schema::compile.
 */
#include "taskmill/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "taskmill/mill/violation_text.h"

namespace taskmill::schema {
namespace {

// Parses JSON text for a test. A parse failure is recorded as a test failure naming the text, and
// a default Json is returned so the calling test keeps running instead of crashing.
Json json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// The compile outcome: "ok" or the error text.
std::string compile_text(std::string_view document) {
  auto schema = Schema::parse(document);
  return schema ? "ok" : schema.error().display();
}

// Each case pairs a schema document with its compile outcome. The error path uses `<root>` for the
// top level and escapes pointer segments (`a/b` becomes `a~1b`, `a~b` becomes `a~0b`). With
// several unsupported keywords, `beta` is the one reported even though `zeta` comes first. A root
// keyword error wins over a deeper one: `format` is reported while a property still has an unknown
// type. Boolean subschemas and an empty `type` array compile. Integer keywords refuse 3.0 and 1e2,
// and 2^64-1 is accepted as `maxItems`.
TEST(SchemaCompile, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type": "object"})", "ok"},
      {R"({"type": "array"})", "at <root>: top-level type must be object"},
      {R"({"type": ["object"]})", "at <root>: top-level type must be object"},
      {R"({"properties": {}})", "at <root>: top-level type must be object"},
      {R"([])", "at <root>: top-level type must be object"},
      {R"("{\"type\": \"object\"}")", "at <root>: top-level type must be object"},
      {R"({"type": "object", "format": "x"})", "at <root>: unsupported keyword `format`"},
      {R"({"type": "object", "zeta": 1, "beta": 2})", "at <root>: unsupported keyword `beta`"},
      {R"({"type": "object", "$schema": "x", "$id": "y", "$comment": "c", "title": "t",
          "description": "d", "default": {}, "examples": [1]})",
       "ok"},
      {R"({"type": "object", "properties": {"a/b": {"type": "strin"}}})",
       "at /properties/a~1b: `type` has unknown type `strin`"},
      {R"({"type": "object", "properties": {"a~b": {"type": ["string", "date"]}}})",
       "at /properties/a~0b: `type[1]` has unknown type `date`"},
      {R"({"type": "object", "properties": {"a": {"type": ["string", 3]}}})",
       "at /properties/a: `type[1]` must be a string, got number"},
      {R"({"type": "object", "properties": {"a": {"type": null}}})",
       "at /properties/a: `type` must be a string or array of strings, got null"},
      {R"({"type": "object", "properties": {"a": {"type": []}}})", "ok"},
      {R"({"type": "object", "properties": {"a": 3}})",
       "at /properties/a: expected an object or boolean, got number"},
      {R"({"type": "object", "properties": {"a": true, "b": false}})", "ok"},
      {R"({"type": "object", "enum": {}})",
       "at <root>: `enum` must be a non-empty array, got object"},
      {R"({"type": "object", "enum": []})", "at <root>: `enum` must contain at least one value"},
      {R"({"type": "object", "required": "a"})",
       "at <root>: `required` must be an array of strings, got string"},
      {R"({"type": "object", "required": ["a", false]})",
       "at <root>: `required[1]` must be a string, got boolean"},
      {R"({"type": "object", "properties": []})",
       "at <root>: `properties` must be an object, got array"},
      {R"({"type": "object", "additionalProperties": {}})",
       "at <root>: `additionalProperties` must be a boolean (subschema form is unsupported), got "
       "object"},
      {R"({"type": "object", "properties": {"l": {"items": [{}]}}})",
       "at /properties/l: `items` must be a schema (object or boolean); per-position arrays are "
       "unsupported, got array"},
      {R"({"type": "object", "properties": {"l": {"items": {"type": "x"}}}})",
       "at /properties/l/items: `type` has unknown type `x`"},
      {R"({"type": "object", "prefixItems": {}})",
       "at <root>: `prefixItems` must be a non-empty array of schemas, got object"},
      {R"({"type": "object", "anyOf": []})", "at <root>: `anyOf` must contain at least one schema"},
      {R"({"type": "object", "oneOf": [true, {"minimum": "1"}]})",
       "at /oneOf/1: `minimum` must be a number, got string"},
      {R"({"type": "object", "allOf": [{"allOf": [{"bogus": 1}]}]})",
       "at /allOf/0/allOf/0: unsupported keyword `bogus`"},
      {R"({"type": "object", "not": 1})",
       "at <root>: `not` must be a schema (object or boolean), got number"},
      {R"({"type": "object", "if": true, "then": {"type": 1}})",
       "at /then: `type` must be a string or array of strings, got number"},
      {R"({"type": "object", "else": "x"})",
       "at <root>: `else` must be a schema (object or boolean), got string"},
      {R"({"type": "object", "pattern": 1})", "at <root>: `pattern` must be a string, got number"},
      {R"({"type": "object", "pattern": "(a"})",
       "at <root>: `pattern` is not a valid regex: missing ): (a"},
      {R"j({"type": "object", "pattern": "a(?=b)"})j",
       "at <root>: `pattern` is not a valid regex: look-around assertions such as `(?=`, `(?!`, "
       "`(?<=` and `(?<!` are not supported"},
      {R"({"type": "object", "minItems": -1})",
       "at <root>: `minItems` must be a non-negative integer, got -1"},
      {R"({"type": "object", "maxLength": 3.0})",
       "at <root>: `maxLength` must be a non-negative integer, got 3.0"},
      {R"({"type": "object", "minLength": 1e2})",
       "at <root>: `minLength` must be a non-negative integer, got 100.0"},
      {R"({"type": "object", "maxItems": "3"})",
       "at <root>: `maxItems` must be a non-negative integer, got string"},
      {R"({"type": "object", "maxItems": 18446744073709551615, "minimum": -2.5, "maximum": 1e3})",
       "ok"},
      {R"({"type": "object", "maximum": null})", "at <root>: `maximum` must be a number, got null"},
      {R"({"type": "object", "properties": {"x": {"type": "strin"}}, "format": 1})",
       "at <root>: unsupported keyword `format`"},
      {"{\"type\": \"object\"",
       "document is not JSON: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
  };
  // Only the prefix is compared for text that is not JSON, because the rest is the JSON reader's
  // own message.
  for (const auto& [document, expected] : cases) {
    std::string got = compile_text(document);
    if (expected.starts_with("document is not JSON")) {
      EXPECT_TRUE(got.starts_with("document is not JSON: ")) << got;
    } else {
      EXPECT_EQ(got, expected) << document;
    }
  }
}

// source() must return the document exactly as given, keeping `title` and the property order `b`
// before `a`, even though compiled properties are kept sorted by name.
TEST(SchemaCompile, KeepsSourceAndErrorKind) {
  Json document = json(R"({"type": "object", "title": "T", "properties": {"b": {}, "a": true}})");
  auto schema = Schema::compile(document);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)->source(), document);
  // A compile failure is a kSchemaParse error whose display lacks the user-facing prefix. The
  // caller prepends kInvalidSchema, as the second expectation does by hand.
  auto bad = Schema::compile(json(R"({"type": "array"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kSchemaParse);
  EXPECT_EQ(std::string(kInvalidSchema) + bad.error().display(),
            "Invalid schema: at <root>: top-level type must be object");
}

// One validation case, written as the schema text, the value text and the expected rendered
// outcome.
struct ValidateCase {
  std::string schema;
  std::string value;
  // The kept value as compact JSON followed by " " and the repaired paths as a JSON array,
  // or the violations as their users see them.
  std::string expected;
};

// Turns a case into one comparable string. A schema that fails to compile yields "schema: " plus
// its error, so a broken table entry cannot pass as a violation. Failed validation is rendered
// through violations_display. Success is the kept value in compact JSON, a space, then the
// repaired pointers as a JSON array, e.g. `{"n":5} ["/n"]`.
std::string validate_text(const ValidateCase& c) {
  auto schema = Schema::parse(c.schema);
  if (!schema) return "schema: " + schema.error().display();
  auto result = (*schema)->validate(json(c.value));
  if (!result) return violations_display(result.error());
  return to_compact(result->value) + " " + to_compact(Json(result->repaired));
}

// Shared schemas: an object whose `n` must be an integer, and one whose `c` is a string enum used
// for case and white-space correction.
const char* const kInteger = R"({"type": "object", "properties": {"n": {"type": "integer"}}})";
const char* const kColor =
    R"({"type": "object", "properties": {"c": {"type": "string", "enum": ["Red", "Green"]}}})";

// Table-driven validation. Quoted numbers are trimmed and may carry a sign or exponent, but "5.0"
// quoted becomes the integer 5 while an unquoted 5.0 passes unchanged and unrepaired. Strings that
// cannot become the type, such as "5.5", "1e300", "nan", "0x10" or "yes", stay strings and earn
// the unquote hint. With `["number", "integer"]`, "1.0" becomes 1.0 because number is tried first.
// An enum correction happens only when exactly one member matches: `["a", "A"]` rejects "a ". A
// repaired string object is repaired inside as well, so both "/o" and "/o/n" are listed.
TEST(SchemaValidate, Table) {
  const std::vector<ValidateCase> cases = {
      // Any object, and only objects, for the bare object schema.
      {R"({"type": "object"})", R"({"x": [1, {"y": null}]})", R"({"x":[1,{"y":null}]} [])"},
      {R"({"type": "object"})", "[1]",
       "Schema validation failed:\n- expected type object, got array"},
      {R"({"type": "object"})", "\"x\"",
       "Schema validation failed:\n- expected type object, got string: send it as JSON, not as a "
       "string"},
      // Quoted values are retyped.
      {kInteger, R"({"n": "5"})", R"({"n":5} ["/n"])"},
      {kInteger, R"({"n": " -12 "})", R"({"n":-12} ["/n"])"},
      {kInteger, R"({"n": "+7"})", R"({"n":7} ["/n"])"},
      {kInteger, R"({"n": "5.0"})", R"({"n":5} ["/n"])"},
      {kInteger, R"({"n": "5e2"})", R"({"n":500} ["/n"])"},
      {kInteger, R"({"n": "18446744073709551615"})", R"({"n":18446744073709551615} ["/n"])"},
      {kInteger, R"({"n": 5.0})", R"({"n":5.0} [])"},
      {kInteger, R"({"n": "5.5"})",
       "Schema validation failed:\n- /n: expected type integer, got string: send the value "
       "unquoted"},
      {kInteger, R"({"n": "1e300"})",
       "Schema validation failed:\n- /n: expected type integer, got string: send the value "
       "unquoted"},
      {kInteger, R"({"n": "nan"})",
       "Schema validation failed:\n- /n: expected type integer, got string: send the value "
       "unquoted"},
      {kInteger, R"({"n": 5.5})",
       "Schema validation failed:\n- /n: expected type integer, got number"},
      {R"({"type": "object", "properties": {"x": {"type": "number"}}})", R"({"x": " 2.5 "})",
       R"({"x":2.5} ["/x"])"},
      {R"({"type": "object", "properties": {"x": {"type": "number"}}})", R"({"x": "0x10"})",
       "Schema validation failed:\n- /x: expected type number, got string: send the value "
       "unquoted"},
      {R"({"type": "object", "properties": {"flag": {"type": "boolean"}}})", R"({"flag": "TRUE"})",
       R"({"flag":true} ["/flag"])"},
      {R"({"type": "object", "properties": {"flag": {"type": "boolean"}}})", R"({"flag": "yes"})",
       "Schema validation failed:\n- /flag: expected type boolean, got string: send the value "
       "unquoted"},
      // A number is never turned into a string.
      {R"({"type": "object", "properties": {"s": {"type": "string"}}})", R"({"s": 5})",
       "Schema validation failed:\n- /s: expected type string, got number: send the value quoted"},
      {R"({"type": "object", "properties": {"s": {"type": ["string", "null"]}}})", R"({"s": true})",
       "Schema validation failed:\n- /s: expected type string or null, got boolean: send the value "
       "quoted"},
      {R"({"type": "object", "properties": {"s": {"type": ["integer", "null"]}}})", R"({"s": []})",
       "Schema validation failed:\n- /s: expected type integer or null, got array"},
      {R"({"type": "object", "properties": {"s": {"type": ["array", "object", "null"]}}})",
       R"({"s": 1})",
       "Schema validation failed:\n- /s: expected type array, object or null, got number"},
      // Retyping tries the types in schema order.
      {R"({"type": "object", "properties": {"s": {"type": ["null", "boolean", "integer"]}}})",
       R"({"s": "1"})", R"({"s":1} ["/s"])"},
      {R"({"type": "object", "properties": {"s": {"type": ["number", "integer"]}}})",
       R"({"s": "1.0"})", R"({"s":1.0} ["/s"])"},
      // Objects and arrays sent as strings, then repaired inside.
      {R"({"type": "object", "properties": {"o": {"type": "object", "properties": {"n": {"type": "integer"}}}}})",
       R"({"o": "{\"n\": \"3\"}"})", R"({"o":{"n":3}} ["/o","/o/n"])"},
      {R"({"type": "object", "properties": {"l": {"type": "array", "items": {"type": "integer"}}}})",
       R"({"l": "[1, \"2\"]"})", R"({"l":[1,2]} ["/l","/l/1"])"},
      {R"({"type": "object", "properties": {"l": {"type": "array"}}})", R"({"l": "{}"})",
       "Schema validation failed:\n- /l: expected type array, got string: send it as JSON, not as "
       "a string"},
      {R"({"type": "object", "required": ["a"]})", R"("{\"a\": 1}")", R"({"a":1} [""])"},
      // Enum correction: case and outer white space, one member only, strings only.
      {kColor, R"({"c": " red "})", R"({"c":"Red"} ["/c"])"},
      {kColor, R"({"c": "GREEN"})", R"({"c":"Green"} ["/c"])"},
      {kColor, R"({"c": "Blue"})", "Schema validation failed:\n- /c: value is not in `enum`"},
      {R"({"type": "object", "properties": {"c": {"enum": ["a", "A"]}}})", R"({"c": "a "})",
       "Schema validation failed:\n- /c: value is not in `enum`"},
      {R"({"type": "object", "properties": {"c": {"enum": [1, "one"]}}})", R"({"c": "1"})",
       "Schema validation failed:\n- /c: value is not in `enum`"},
      {R"({"type": "object", "properties": {"c": {"enum": ["\u00c9T\u00c9"]}}})",
       R"({"c": "\u00e9t\u00e9"})", "{\"c\":\"\u00c9T\u00c9\"} [\"/c\"]"},
      {R"({"type": "object", "properties": {"c": {"enum": [{"a": 1}, null]}}})", R"({"c": null})",
       R"({"c":null} [])"},
      // const.
      {R"({"type": "object", "properties": {"k": {"const": {"a": [1]}}}})", R"({"k": {"a": [2]}})",
       "Schema validation failed:\n- /k: expected {\"a\":[1]}"},
      // Combinators.
      {R"({"type": "object", "properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}]}}})",
       R"({"v": 1.5})",
       "Schema validation failed:\n- /v: value does not match any of the anyOf schemas"},
      {R"({"type": "object", "properties": {"v": {"anyOf": [{"type": "integer"}]}}})",
       R"({"v": "1"})",
       "Schema validation failed:\n- /v: value does not match any of the anyOf schemas"},
      {R"({"type": "object", "properties": {"v": {"oneOf": [{"type": "number"}, {"type": "integer"}]}}})",
       R"({"v": 1})",
       "Schema validation failed:\n- /v: value matches 2 of the oneOf schemas, expected exactly 1"},
      {R"({"type": "object", "properties": {"v": {"oneOf": [{"type": "string"}, {"type": "null"}]}}})",
       R"({"v": 1})",
       "Schema validation failed:\n- /v: value matches 0 of the oneOf schemas, expected exactly 1"},
      {R"({"type": "object", "properties": {"v": {"not": {"type": "null"}}}})", R"({"v": null})",
       "Schema validation failed:\n- /v: value must not match the `not` schema"},
      {R"({"type": "object", "properties": {"v": {"allOf": [{"type": "integer"}, {"minimum": 3}]}}})",
       R"({"v": "2"})", "Schema validation failed:\n- /v: value 2 is below minimum 3"},
      {R"({"type": "object", "properties": {"v": {"allOf": [{"type": "integer"}, {"minimum": 3}]}}})",
       R"({"v": "4"})", R"({"v":4} ["/v"])"},
      {R"({"type": "object", "if": {"required": ["kind"]}, "then": {"properties": {"n": {"type": "integer"}}},
          "else": {"required": ["n"]}})",
       R"({"kind": 1, "n": "2"})", R"({"kind":1,"n":2} ["/n"])"},
      {R"({"type": "object", "if": {"required": ["kind"]}, "then": {"required": ["n"]},
          "else": {"required": ["other"]}})",
       R"({})", "Schema validation failed:\n- missing required property `other`"},
      {R"({"type": "object", "properties": {"x": false}})", R"({"x": 1})",
       "Schema validation failed:\n- /x: value is rejected by `false` schema"},
      // Numbers.
      {R"({"type": "object", "properties": {"x": {"minimum": 2.5, "maximum": 3}}})", R"({"x": 3})",
       R"({"x":3} [])"},
      {R"({"type": "object", "properties": {"x": {"minimum": 2.5, "maximum": 3}}})", R"({"x": 1})",
       "Schema validation failed:\n- /x: value 1 is below minimum 2.5"},
      {R"({"type": "object", "properties": {"x": {"maximum": 1e20}}})", R"({"x": 1.5e21})",
       "Schema validation failed:\n- /x: value 1500000000000000000000 is above maximum "
       "100000000000000000000"},
      {R"({"type": "object", "properties": {"x": {"minimum": 0.1}}})", R"({"x": 0.0000001})",
       "Schema validation failed:\n- /x: value 0.0000001 is below minimum 0.1"},
      // Strings count characters, and patterns search anywhere.
      {R"({"type": "object", "properties": {"s": {"minLength": 1, "maxLength": 1}}})",
       R"({"s": "\u00e9"})", "{\"s\":\"\u00e9\"} []"},
      {R"({"type": "object", "properties": {"s": {"minLength": 2, "pattern": "^[a-z]+$"}}})",
       R"({"s": "\u00e9"})",
       "Schema validation failed:\n- /s: string length 1 is below minimum 2\n- /s: string does not "
       "match "
       "pattern `^[a-z]+$`"},
      {R"({"type": "object", "properties": {"s": {"maxLength": 2}}})", R"({"s": "abc"})",
       "Schema validation failed:\n- /s: string length 3 is above maximum 2"},
      {R"({"type": "object", "properties": {"s": {"pattern": "\\d{2}"}}})", R"({"s": "a12b"})",
       R"({"s":"a12b"} [])"},
      {R"({"type": "object", "properties": {"s": {"pattern": "{{ x }}"}}})", R"({"s": "a"})",
       "Schema validation failed:\n- /s: string does not match pattern `{{ x }}`"},
      // Arrays: items after the positional ones are reported first.
      {R"({"type": "object", "properties": {"l": {"minItems": 3, "prefixItems": [{"type": "string"}],
          "items": {"type": "integer"}}}})",
       R"({"l": [1, "x"]})",
       "Schema validation failed:\n- /l: array has 2 items, expected at least 3\n- /l/1: expected "
       "type "
       "integer, got string: send the value unquoted\n- /l/0: expected type string, got number: "
       "send "
       "the value quoted"},
      {R"({"type": "object", "properties": {"l": {"maxItems": 1, "items": false}}})",
       R"({"l": [1, 2]})",
       "Schema validation failed:\n- /l: array has 2 items, expected at most 1\n- /l/0: value is "
       "rejected "
       "by `false` schema\n- /l/1: value is rejected by `false` schema"},
      {R"({"type": "object", "properties": {"l": {"prefixItems": [{"type": "integer"}, {"type": "boolean"}]}}})",
       R"({"l": ["1", "false", "x"]})", R"({"l":[1,false,"x"]} ["/l/0","/l/1"])"},
      // Objects.
      {R"({"type": "object", "required": ["b", "a"], "properties": {"a": {}}})", R"({})",
       "Schema validation failed:\n- missing required property `b`\n- missing required property "
       "`a`"},
      {R"({"type": "object", "additionalProperties": false})", R"({"z": 1, "a": 2})",
       "Schema validation failed:\n- unexpected property `a`\n- unexpected property `z`"},
      {R"({"type": "object", "additionalProperties": false, "properties": {"a": {}}})",
       R"({"a": 1, "b": 2})", "Schema validation failed:\n- unexpected property `b`"},
      {R"({"type": "object", "properties": {"a/b": {"properties": {"~": {"type": "integer"}}}}})",
       R"({"a/b": {"~": "x"}})",
       "Schema validation failed:\n- /a~1b/~0: expected type integer, got string: send the value "
       "unquoted"},
      // Repairs that leave violations are dropped with the value: the second check decides.
      {R"({"type": "object", "properties": {"n": {"type": "integer"}, "m": {"type": "integer"}}})",
       R"({"n": "1", "m": "x"})",
       "Schema validation failed:\n- /m: expected type integer, got string: send the value "
       "unquoted"},
  };
  // On failure the schema and the value are streamed, so the failing row can be found in the
  // table.
  for (const auto& c : cases)
    EXPECT_EQ(validate_text(c), c.expected) << c.schema << "\n" << c.value;
}

// Violations are data: the kind, where, and the values their message is rendered from.
TEST(SchemaValidate, ViolationsAsData) {
  using enum ViolationKind;
  // Expected violations are compared whole with the defaulted operator==, so path, kind, the order
  // of the (name, value) pairs and the hint must all match.
  struct Case {
    std::string schema, value;
    std::vector<SchemaViolation> expected;
  };
  // The fourth case fixes the order: the root's missing property comes before the `/x` minimum
  // violation, and 1 and 2.5 appear in their shortest decimal forms.
  const std::vector<Case> cases = {
      {kInteger,
       R"({"n": "x"})",
       {{"/n", kTypeMismatched, {{"expected", "integer"}, {"got", "string"}}, TypeHint::kUnquote}}},
      {R"({"type": "object", "properties": {"s": {"type": ["string", "null"]}}})",
       R"({"s": 1})",
       {{"/s",
         kTypeMismatched,
         {{"expected", "string or null"}, {"got", "number"}},
         TypeHint::kQuote}}},
      {R"({"type": "object", "properties": {"o": {"type": "object"}}})",
       R"({"o": "x"})",
       {{"/o", kTypeMismatched, {{"expected", "object"}, {"got", "string"}}, TypeHint::kJson}}},
      {R"({"type": "object", "properties": {"x": {"minimum": 2.5}}, "required": ["y"]})",
       R"({"x": 1})",
       {{"", kPropertyMissing, {{"name", "y"}}, TypeHint::kNone},
        {"/x", kNumberTooSmall, {{"value", "1"}, {"min", "2.5"}}, TypeHint::kNone}}},
      {R"({"type": "object", "properties": {"v": {"oneOf": [true, true]}}})",
       R"({"v": 1})",
       {{"/v", kOneOfAmbiguous, {{"count", "2"}}, TypeHint::kNone}}},
  };
  // Each schema in this table compiles, so the parse result is dereferenced directly, and every
  // value here must fail validation.
  for (const auto& c : cases) {
    auto result = (*Schema::parse(c.schema))->validate(json(c.value));
    ASSERT_FALSE(result) << c.schema;
    EXPECT_EQ(result.error(), c.expected) << c.schema << "\n" << c.value;
  }
  auto schema = *Schema::parse(kInteger);
  // check() reports the quoted "5" as one type mismatch, because it only reports and never
  // retypes.
  EXPECT_EQ(schema->check(json(R"({"n": "5"})")).size(), 1u);  // check never repairs
}

// Nesting 100,000 levels deep neither compiles nor exhausts the stack.
TEST(SchemaValidate, DeepNesting) {
  // Each of the 100,000 repetitions opens two JSON levels (the schema object and its `properties`
  // map), so the text is far deeper than the reader's 256-level limit.
  constexpr int kDepth = 100000;
  std::string deep_schema;
  for (int i = 0; i < kDepth; ++i) deep_schema += R"({"type": "object", "properties": {"a": )";
  deep_schema += "true";
  for (int i = 0; i < kDepth; ++i) deep_schema += "}}";
  // Text this deep is refused by the JSON reader itself; a document built in memory is
  // refused by the compiler.
  EXPECT_EQ(compile_text(deep_schema),
            "document is not JSON: JSON nested more than 256 levels deep");
  // In memory, deep values stay within what copying them can recurse through: every way in
  // (the JSON reader, the Python conversion) bounds depth well below this.
  constexpr int kBuiltDepth = 2000;
  // A document built in memory skips the JSON reader. Its 2000 repetitions again add two levels
  // each, 4000 in all, well past kMaxSchemaDepth (128), so the compiler must refuse it itself.
  Json built = true;
  for (int i = 0; i < kBuiltDepth; ++i) {
    Json level = {{"type", "object"}, {"properties", Json::object()}};
    level["properties"]["a"] = std::move(built);
    built = std::move(level);
  }
  auto compiled = Schema::compile(built);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().display(), "at <root>: document is nested more than 128 levels deep");

  // A deep value is kept as it is where the schema does not reach into it.
  Json deep_array = Json::array();
  // 2000 nested arrays under `a`, a value much deeper than any schema here reaches.
  for (int i = 0; i < kBuiltDepth; ++i) {
    Json level = Json::array();
    level.push_back(std::move(deep_array));
    deep_array = std::move(level);
  }
  Json deep_value = Json::object();
  deep_value["a"] = std::move(deep_array);
  // The `const` at `/a` fails against the deep array. The expected output holds that single
  // violation, reached without descending into the value's own depth.
  auto any = *Schema::parse(
      R"({"type": "object", "properties": {"a": {"type": "array", "const": [[1]]}}})");
  // deep_value is passed as an lvalue, so the by-value parameter gets a copy. The later call can
  // still move the original.
  auto result = any->validate(deep_value);
  ASSERT_FALSE(result);
  EXPECT_EQ(violations_display(result.error()), "Schema validation failed:\n- /a: expected [[1]]");
  // A bare object schema has no properties to descend into, so the deep array under `a` is
  // accepted as it stands.
  auto open = *Schema::parse(R"({"type": "object"})");
  EXPECT_TRUE(open->validate(std::move(deep_value)).has_value());

  // A string holding deep JSON is not retyped.
  auto list = *Schema::parse(R"({"type": "object", "properties": {"a": {"type": "array"}}})");
  // The string holds 100,000 nested brackets, beyond kMaxRetypedDepth (512), so it is not retyped
  // and stays a string: a type mismatch with the send-as-JSON hint.
  Json quoted = {{"a", std::string(kDepth, '[') + std::string(kDepth, ']')}};
  auto retyped = list->validate(std::move(quoted));
  ASSERT_FALSE(retyped);
  EXPECT_EQ(
      violations_display(retyped.error()),
      "Schema validation failed:\n- /a: expected type array, got string: send it as JSON, not "
      "as a string");
}

// The largest schema depth compiles and validates.
TEST(SchemaValidate, DepthLimitItself) {
  // Builds the deepest schema the limit allows. levels is (128 - 2) / 2 = 63: the root and 62
  // wrappers each add an object and its `properties` map, and the integer leaf sits below them.
  // The value mirrors the nesting with 63 objects.
  std::string schema = R"({"type": "object", "properties": {"a": )";
  std::string value = R"({"a": )";
  int levels = (kMaxSchemaDepth - 2) / 2;
  for (int i = 0; i < levels - 1; ++i) {
    schema += R"({"properties": {"a": )";
    value += R"({"a": )";
  }
  schema += R"({"type": "integer"})";
  // The leaf value is quoted, so one repair shows that validation reached the bottom of the
  // schema.
  value += R"("1")";
  for (int i = 0; i < levels - 1; ++i) {
    schema += "}}";
    value += "}";
  }
  schema += "}}";
  value += "}";
  auto compiled = Schema::parse(schema);
  ASSERT_TRUE(compiled) << compiled.error().display();
  auto result = (*compiled)->validate(json(value));
  ASSERT_TRUE(result);
  // Exactly one repair is expected: the quoted "1" at the deepest `a`.
  EXPECT_EQ(result->repaired.size(), 1u);
}

// Four threads validate through the same SchemaRef 200 times each. Every call must correct "red"
// to the enum member "Red", showing that validation keeps no shared mutable state.
TEST(SchemaValidate, SharedAcrossThreads) {
  auto schema = *Schema::parse(kColor);
  std::vector<std::thread> threads;
  // One counter per thread, and each thread writes only its own element, so the counters need no
  // lock.
  std::vector<int> ok(4);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // The lambda captures everything by reference but t by value, so each thread keeps its own
    // index after the loop variable moves on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = schema->validate(Json{{"c", "red"}});
        // Adds the bool as 0 or 1, so a thread reaches 200 only if every call succeeds with the
        // corrected value.
        ok[t] += r && r->value == Json{{"c", "Red"}};
      }
    });
  }
  // Every thread is joined before the counters are read, so their writes are complete.
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace taskmill::schema
