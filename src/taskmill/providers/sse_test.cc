#include "taskmill/providers/sse.h"

#include <gtest/gtest.h>

#include "taskmill/providers/response.h"

namespace taskmill::providers {
namespace {

TEST(ReadDataLine, Table) {
  struct Case {
    std::string line;
    std::optional<Json> value;
  };
  const Case cases[] = {
      {R"(data: {"a":1})", Json{{"a", 1}}},
      {R"(data:{"a":1})", Json{{"a", 1}}},
      {"data: \t {\"a\":1} \r", Json{{"a", 1}}},
      {"  data: [1,2]", Json{1, 2}},
      {"data: 7", Json(7)},
      {"data: [DONE]", std::nullopt},
      {"data:[DONE]", std::nullopt},
      {"data: not json", std::nullopt},
      {"data:", std::nullopt},
      {"event: ping", std::nullopt},
      {": keep-alive", std::nullopt},
      {"id: 5", std::nullopt},
      {"", std::nullopt},
      {"Data: {}", std::nullopt},
      // Invalid UTF-8 is replaced, not a reason to lose the line.
      {"data: {\"t\":\"a\xff\"}", Json{{"t", "a\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_data_line(c.line), c.value) << c.line;
  }
}

TEST(ReadDataLine, RefusesRunawayNesting) {
  std::string deep(kMaxWireJsonDepth + 1, '[');
  deep += std::string(kMaxWireJsonDepth + 1, ']');
  EXPECT_EQ(read_data_line("data: " + deep), std::nullopt);
  std::string fine(kMaxWireJsonDepth, '[');
  fine += std::string(kMaxWireJsonDepth, ']');
  EXPECT_TRUE(read_data_line("data: " + fine).has_value());
  // Brackets inside strings are text.
  std::string text = "data: {\"s\":\"" + std::string(1000, '[') + "\\\"\"}";
  EXPECT_TRUE(read_data_line(text).has_value());
  // Far too deep input is refused without touching the stack (100 000 levels).
  EXPECT_EQ(parse_wire_json(std::string(100000, '[')), std::nullopt);
}

std::vector<Json> feed_all(const std::vector<std::string>& pieces) {
  std::vector<Json> values;
  SseReader reader;
  for (const auto& piece : pieces) reader.feed(piece, [&](Json&& v) { values.push_back(v); });
  reader.finish();
  return values;
}

std::vector<std::string> split_every(const std::string& body, std::size_t step) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += step) pieces.push_back(body.substr(i, step));
  return pieces;
}

TEST(SseReader, LineEndsAndSplits) {
  const std::vector<Json> want = {Json{{"a", 1}}, Json{{"b", 2}}, Json{{"c", 3}}};
  const std::string bodies[] = {
      "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: {\"c\":3}\n\n",
      "data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\r\n\r\ndata: {\"c\":3}\r\n\r\n",
      "data: {\"a\":1}\r\rdata: {\"b\":2}\r\rdata: {\"c\":3}\r\r",
      // Mixed, with comments, event names, ids, unknown fields and no blank line at the end.
      ": hello\nevent: x\ndata: {\"a\":1}\r\nid: 1\rretry: 5\ndata: {\"b\":2}\rdata: [DONE]\n"
      "foo: bar\ndata: {\"c\":3}\n",
  };
  for (const auto& body : bodies) {
    for (std::size_t step = 1; step <= body.size(); ++step) {
      EXPECT_EQ(feed_all(split_every(body, step)), want) << body << " step " << step;
    }
  }
}

TEST(SseReader, ChunkBoundaryInsideALine) {
  EXPECT_EQ(feed_all({"data: {\"a\"", ":1}\n"}), (std::vector<Json>{Json{{"a", 1}}}));
  // A "\r\n" split across pieces is one line end, not two.
  SseReader reader;
  std::vector<Json> values;
  auto on = [&](Json&& v) { values.push_back(v); };
  reader.feed("data: 1\r", on);
  EXPECT_EQ(values.size(), 1u);
  reader.feed("\ndata: 2", on);
  EXPECT_EQ(reader.pending(), 7u);
  reader.feed("\n", on);
  EXPECT_EQ(values, (std::vector<Json>{1, 2}));
}

TEST(SseReader, UnterminatedLastLineIsDropped) {
  // A line cut short by the end of the body could parse with wrong values ("7" of "75").
  EXPECT_EQ(feed_all({"data: {\"a\":1}\ndata: 75"}), (std::vector<Json>{Json{{"a", 1}}}));
}

// What a whole body gives: the values, and the error that ended it, at every split.
TEST(SseReader, ErrorsEndTheStream) {
  struct Case {
    std::string body;
    std::size_t max_line;
    std::vector<Json> values;
    std::optional<SseError> error;
  } cases[] = {
      {"data: 1\ndata: {bad\ndata: 2\n",
       100,
       {1},
       SseError{SseError::Kind::kNotJson, "a data line is not valid JSON: {bad"}},
      // Exactly at the bound is fine; one byte more is not, line end or not.
      {"data: 1234\ndata: 2\n", 10, {1234, 2}, std::nullopt},
      {"data: 1\ndata: 12345\n",
       10,
       {1},
       SseError{SseError::Kind::kLineTooLong, "a line of the event stream exceeds 10 bytes"}},
      {"data: 1\ndata: 12345",
       10,
       {1},
       SseError{SseError::Kind::kLineTooLong, "a line of the event stream exceeds 10 bytes"}},
      // Empty data and the end marker are no errors.
      {"data:\ndata: [DONE]\n", 100, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t step = 1; step <= c.body.size(); ++step) {
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(step));
      SseReader reader(c.max_line);
      std::vector<Json> values;
      std::optional<SseError> error;
      for (const auto& piece : split_every(c.body, step)) {
        auto fed = reader.feed(piece, [&](Json&& v) { values.push_back(v); });
        if (!fed) {
          error = fed.error();
          break;
        }
      }
      EXPECT_EQ(values, c.values);
      EXPECT_EQ(error, c.error);
      // Once failed, it stays failed.
      if (error) {
        EXPECT_EQ(reader.feed("data: 3\n", [&](Json&& v) { values.push_back(v); }),
                  std::unexpected(*error));
      }
    }
  }
}

TEST(SseReader, EndMarkerAndSkippedEvents) {
  struct Case {
    std::string body;
    bool done;
    std::size_t values;
  } cases[] = {
      {"data: 1\ndata: [DONE]\n", true, 1},
      {"data: 1\ndata:[DONE]", true, 1},  // the marker without its line end still counts
      {"data: 1\ndata: [DON", false, 1},
      {"data: 1\n", false, 1},
      // Data of an event named as content-free is not read, whatever it holds; the name ends
      // with its event (the blank line).
      {"event: ping\ndata: {bad\n\ndata: 2\n", false, 1},
      {"event: ping\ndata: 1\n\nevent: other\ndata: 2\n", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SseReader reader(kMaxSseLineBytes, {"ping"});
    std::size_t values = 0;
    ASSERT_TRUE(reader.feed(c.body, [&](Json&&) { ++values; }));
    reader.finish();
    EXPECT_EQ(reader.done_seen(), c.done);
    EXPECT_EQ(values, c.values);
    EXPECT_TRUE(reader.data_seen());
  }
}

}  // namespace
}  // namespace taskmill::providers
