/*
 * Checks the query and UTF-8 helpers, the bounded JSON parser, the incremental request reader and
 * the response writer against known results. Most request tests go through read_from, which walks
 * a RequestReader through its states: bytes are fed until the head is parsed, begin_body then
 * opens the body, more bytes follow, and the end of input settles what is left as a request or a
 * failure. Tests of limits and of body storage drive the reader themselves, since they look at it
 * between two calls.
 */
#include "gateway/http.h"

#include <algorithm>
#include <variant>

#include <gtest/gtest.h>

#include "gateway/json_limits.h"

namespace quillfen {
namespace {

// An escape needs two hex digits, otherwise its percent sign stays as text: in "%+5" the percent
// is kept and the plus still turns into a space. In "%a" followed by a two-byte character the
// decoder must not take part of that character for a digit. "%FF" decodes to a byte that is not
// UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
TEST(PercentDecode, DecodesEscapesPlusAndRepairsUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41", "A"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%+5", "% 5"},
      {"%a\xC3\xA9", "%a\xC3\xA9"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a+b", "a b"},
      {"100%", "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Pieces are cut at "&" and empty ones dropped, so "&&a=1&" holds one entry. A piece splits at its
// first "=", which leaves "1=2" as a value, and a piece without one gets an empty value.
TEST(ParseQueryString, SplitsPiecesAndKeepsLastValue) {
  EXPECT_EQ(parse_query_string("risk_level=critical%2Cwarning&search=a+b"),
            (QueryMap{{"risk_level", "critical,warning"}, {"search", "a b"}}));
  EXPECT_EQ(parse_query_string("&&a=1&"), (QueryMap{{"a", "1"}}));
  EXPECT_EQ(parse_query_string("a=1=2"), (QueryMap{{"a", "1=2"}}));
  EXPECT_EQ(parse_query_string("flag"), (QueryMap{{"flag", ""}}));
  EXPECT_EQ(parse_query_string("a=1&a=2"), (QueryMap{{"a", "2"}}));
  EXPECT_EQ(parse_query_string(""), QueryMap{});
}

// One leading plus is accepted as well as digits. Zero is also the answer for text that is no
// length, so a caller cannot tell a bad header from an empty body.
TEST(ContentLength, AcceptsOnlyPlainDigits) {
  EXPECT_EQ(parse_content_length("5"), 5u);
  EXPECT_EQ(parse_content_length("+12"), 12u);
  // The long run of nines does not fit in 64 bits and gives 0 too, not a wrapped or clamped
  // number.
  for (const char* bad : {"-1", "1e3", "", "+", " 5", "5 ", "99999999999999999999999"}) {
    EXPECT_EQ(parse_content_length(bad), 0u) << bad;
  }
}

// "Incomplete" means the text ends inside a sequence that more bytes could still finish; "invalid"
// means a byte came that cannot continue it. The length counts the bytes that were good so far, so
// E2 82 followed by "x" reports 2, and the index is where the sequence starts, not where it broke.
TEST(Utf8ErrorText, NamesLengthAndIndexOfTheFirstError) {
  EXPECT_EQ(utf8_error_text("plain \xC3\xA9 text"), std::nullopt);
  EXPECT_EQ(utf8_error_text("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error_text("\xC3"), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(utf8_error_text("x\xE2\x82"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error_text("\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_error_text("\xF0\x9F\x98x"), "invalid utf-8 sequence of 3 bytes from index 0");
  // Surrogates and overlong forms are not UTF-8.
  EXPECT_EQ(utf8_error_text("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  // C0 cannot start a sequence, and A0 may not follow ED, so in both cases just the first byte
  // counts and the length is 1.
  EXPECT_EQ(utf8_error_text("\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

// The check passes over plain ASCII eight bytes at a time: an error is
// found at the same index wherever it falls in or after such a run.
TEST(Utf8ErrorText, FindsTheFirstErrorWhereverItFallsAfterPlainText) {
  // The lengths sit on and beside multiples of eight, so the bad byte falls first in a run, last
  // in one, and just past one.
  for (std::size_t before : {0, 1, 7, 8, 9, 15, 16, 17, 64}) {
    const std::string plain(before, 'a');
    const std::string at = std::to_string(before);
    EXPECT_EQ(utf8_error_text(plain + "\xFF" + plain),
              "invalid utf-8 sequence of 1 bytes from index " + at);
    EXPECT_EQ(utf8_error_text(plain + "\xE2\x82"),
              "incomplete utf-8 byte sequence from index " + at);
    // Valid characters at the same places must not be reported, and the scan has to pick up plain
    // text again after a two-byte character that leaves it off an eight-byte step.
    EXPECT_EQ(utf8_error_text(plain + "\xC3\xA9" + plain + "\xC3\xA9"), std::nullopt);
  }
}

TEST(JsonLimits, RefusesDeepNestingButNotBracketsInStrings) {
  // The brackets are balanced below, so the refusal comes from the depth and not from broken
  // syntax.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_json_body(deep + std::string(100000, ']')).has_value());
  // The bound is inclusive: nesting exactly kMaxJsonDepth deep is still read.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json_body(ok).has_value());
  // The escaped quote does not end the string, so the brackets after it are text as well and add
  // no depth.
  EXPECT_TRUE(parse_json_body(R"({"a":"[[[[[[[[[[\"[[[[["})").has_value());
  EXPECT_FALSE(parse_json_body("").has_value());
  EXPECT_FALSE(parse_json_body("{\"a\":").has_value());
  // A body is one JSON value; a second one after it makes the whole body invalid.
  EXPECT_FALSE(parse_json_body("{} {}").has_value());
}

// Every value counts, containers and members included: a body of many tiny
// values is refused however shallow, while one of few large values is not.
TEST(JsonLimits, RefusesMoreValuesThanTheBound) {
  // The array is a value too, so the text holds count + 1 values. That is why kMaxJsonValues - 1
  // elements are the most that pass.
  auto array_of = [](std::size_t count, std::string_view element) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += element;
    }
    return text + "]";
  };
  // Keys are numbered so that no two members share a name; the object adds one to the count just
  // as the array does.
  auto object_of = [](std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += "\"k" + std::to_string(i) + "\":0";
    }
    return text + "}";
  };
  // An object with one member counts twice, for itself and for the member's value, so
  // kMaxJsonValues / 2 of them use up the bound and the array around them goes over it. The large
  // string is 8 MiB long but makes only two values with its object.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"the array and its elements at the bound", array_of(kMaxJsonValues - 1, "0"), true},
      {"one element more", array_of(kMaxJsonValues, "0"), false},
      {"empty objects count", array_of(kMaxJsonValues, "{}"), false},
      {"half as many objects of one member each", array_of(kMaxJsonValues / 2, "{\"a\":1}"), false},
      {"members of one object", object_of(kMaxJsonValues), false},
      {"members of one object within the bound", object_of(kMaxJsonValues - 1), true},
      {"one large string", "{\"output\":\"" + std::string(8u << 20, 'x') + "\"}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json_body(c.text).has_value(), c.accepted);
  }
}

// Within the bounds the value is the JSON library's own.
TEST(JsonLimits, ReadsValidBodiesAsTheJsonLibraryDoes) {
  // The texts cover repeated keys, where the last value wins, the largest unsigned and smallest
  // signed 64-bit integers, escapes with a surrogate pair, an empty key, and empty containers.
  const char* texts[] = {
      R"({"a":1,"a":2,"b":{"a":[1,2,{"c":null}],"a":"last"}})",
      R"([-0, 1.5e3, 18446744073709551615, -9223372036854775808, 1e-300, true, false, null])",
      R"({"s":"\u00e9\ud83d\ude00 \"quoted\" \\ \/ \b\f\n\r\t","":{}})",
      R"(  "just a string"  )",
      R"([[], {}, [[[]]], {"x":{"y":{}}}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::optional<nlohmann::json> read = parse_json_body(text);
    ASSERT_TRUE(read.has_value());
    // Comparing the dumps also shows a changed number type: the library holds 1 and 1.0 equal, but
    // writes them differently.
    EXPECT_EQ(read->dump(), nlohmann::json::parse(text).dump());
  }
  // This is valid JSON grammar, but the number is too large for a double; it is refused by an
  // empty result like a syntax error.
  EXPECT_FALSE(parse_json_body("[1e999]").has_value()) << "out of range";
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// Feeds `bytes` to a reader in pieces of `piece` bytes, as they would come
// off a socket, then ends the input, and gives the request or the failure.
std::variant<HttpRequest, RequestFailure> read_from(std::string_view bytes,
                                                    std::size_t piece = 4096) {
  RequestReader reader{RequestLimits{}};
  using State = RequestReader::State;
  // The reader stops at kHeadParsed until begin_body is called, so this runs after each feed. With
  // the default piece a short request arrives in one feed, and begin_body must then use the body
  // bytes that came along with the head.
  auto settle = [&] {
    if (reader.state() == State::kHeadParsed) reader.begin_body();
  };
  // The loop ends as soon as the request is complete or has failed, so later pieces are not fed.
  while (!bytes.empty() && (reader.state() == State::kHead || reader.state() == State::kBody)) {
    std::size_t n = std::min(piece, bytes.size());
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    settle();
  }
  // Ending the input completes a body that came up short, and turns a head without its blank line
  // into a failure.
  reader.end_of_input();
  settle();
  if (reader.state() == State::kFailed) return reader.failure();
  HttpRequest request = reader.take();
  parse_query(request);
  return request;
}

// The target stands between double spaces, header names are trimmed and lowercased, a line without
// a colon is skipped, and the second X-A replaces the first. Of the eight bytes after the head,
// Content-Length takes five.
TEST(ReadRequest, ParsesLineHeadersQueryAndBody) {
  auto result = read_from(
      "POST  /logs?risk_level=critical%2Cwarning&search=a+b  HTTP/1.1\r\n"
      "X-A: 1\r\n  Content-Length :  5 \r\nno colon line\r\nX-A: 2\r\n\r\n12345678");
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(result));
  const HttpRequest& request = std::get<HttpRequest>(result);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/logs");
  EXPECT_EQ(request.query, (QueryMap{{"risk_level", "critical,warning"}, {"search", "a b"}}));
  EXPECT_EQ(request.headers.at("x-a"), "2");
  EXPECT_EQ(request.headers.at("content-length"), "5");
  EXPECT_EQ(request.body, "12345");
}

TEST(ReadRequest, KeepsPathsExactlyAndStopsShortBodies) {
  auto slash = read_from("GET /logs/#x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(std::get<HttpRequest>(slash).path, "/logs/#x");
  // Three of ten promised bytes arrive before the input ends; the request is still given, with
  // what came.
  auto short_body = read_from("POST /log HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(std::get<HttpRequest>(short_body).body, "abc");
  // An unreadable length counts as 0, so "abc" is not taken as a body. The request line here has
  // no version and is accepted all the same.
  for (const char* length : {"-1", "1e3", ""}) {
    auto r = read_from(std::string("POST /log\r\nContent-Length: ") + length + "\r\n\r\nabc");
    EXPECT_EQ(std::get<HttpRequest>(r).body, "") << length;
  }
}

TEST(ReadRequest, GivesTheSameRequestHoweverTheBytesArrive) {
  const std::string bytes =
      "POST /log?a=1 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nbodyextra";
  // One byte at a time cuts the input at every position, between the carriage return and newline
  // of the blank line too; 4096 delivers it all at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}}) {
    auto result = read_from(bytes, piece);
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(result)) << piece;
    const HttpRequest& request = std::get<HttpRequest>(result);
    EXPECT_EQ(request.path, "/log") << piece;
    EXPECT_EQ(request.query, (QueryMap{{"a", "1"}})) << piece;
    EXPECT_EQ(request.headers.at("host"), "localhost") << piece;
    EXPECT_EQ(request.body, "body") << piece;
  }
}

// A body grows with what has arrived, in pieces that are never copied
// into larger ones on the loop's thread: they take at most about twice
// what arrived, are charged before bytes go in, and join into the bytes
// sent.
TEST(ReadRequest, ALargeBodyArrivesInPiecesThatJoinIntoItsBytes) {
  using State = RequestReader::State;
  // The sizes lie on both sides of 16 KiB, where a body starts to need further pieces, and reach
  // some 20 MiB.
  for (std::size_t size : {std::size_t{1}, std::size_t{16 * 1024 - 1}, std::size_t{16 * 1024 + 1},
                           std::size_t{(3 << 20) + 7}, std::size_t{(20 << 20) + 3}}) {
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{65536}}) {
      std::string body(size, '\0');
      // The letters step by 7 modulo 26 and so repeat after 26 bytes; a piece that is lost,
      // swapped or shifted would nearly always show.
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
      RequestReader reader{RequestLimits{}};
      reader.feed("POST /log HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      ASSERT_EQ(reader.begin_body(), State::kBody);
      std::string_view rest = body;
      while (!rest.empty()) {
        const std::size_t n = std::min(chunk, rest.size());
        // This asks, before feeding, how much storage the body would hold with n more bytes; the
        // answer must cover what has arrived plus n.
        const std::size_t charged = reader.body_capacity_for(n);
        ASSERT_GE(charged, reader.body_received() + n) << size << " " << chunk;
        reader.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        // Asking for 0 more gives the storage held now. After the first 1000 bytes, for example,
        // it may be at most 2000 + 32768.
        ASSERT_LE(reader.body_capacity_for(0), 2 * reader.body_received() + 32 * 1024)
            << size << " " << chunk;
      }
      ASSERT_EQ(reader.state(), State::kComplete);
      RequestReader::Pieces pieces = reader.take_pieces();
      EXPECT_EQ(pieces.body_size(), size);
      EXPECT_EQ(pieces.rest.empty(), size <= 16 * 1024) << size;
      // Joining consumes the pieces, so their size and count are checked first. The plain
      // comparison keeps a failure from printing megabytes.
      EXPECT_TRUE(std::move(pieces).join().body == body) << size << " " << chunk;
    }
  }
}

TEST(ReadRequest, RefusesABodyOverTheBoundOnceTheHeadIsSeen) {
  RequestLimits limits;
  limits.max_body_bytes = 10;
  RequestReader reader(limits);
  // The head itself is accepted; the length of 11 is held against the bound of 10 in begin_body,
  // before a byte of the body has come.
  EXPECT_EQ(reader.feed("POST /log HTTP/1.1\r\nContent-Length: 11\r\n\r\n"),
            RequestReader::State::kHeadParsed);
  EXPECT_EQ(reader.begin_body(), RequestReader::State::kFailed);
  EXPECT_EQ(reader.failure().status, 413);
  EXPECT_EQ(reader.failure().error, "request body too large");
}

// Method and target are the first two words of the request line, split at
// runs of Unicode white space; further words are ignored, and bytes that
// are not white space (controls among them) stay in the words.
TEST(ReadRequest, SplitsTheRequestLineAtRunsOfWhiteSpace) {
  const std::string long_path = "/" + std::string(40, 'p');
  // The control bytes are written in octal because an octal escape ends after three digits, while
  // a hex one would swallow the "b" that follows.
  struct Case {
    std::string line, method, path;
  } cases[] = {
      {"GET /x HTTP/1.1", "GET", "/x"},
      {"GET\t\x0B\x0C /x", "GET", "/x"},
      {"  GET   /x   HTTP/1.1 extra words", "GET", "/x"},
      {"GET\xE3\x80\x80/x\xC2\xA0HTTP/1.1", "GET", "/x"},                   // U+3000, U+00A0
      {"GET\xE2\x80\x8A" + long_path + "\xE2\x80\xA8v", "GET", long_path},  // U+200A, U+2028
      {"GET /a\001b\037c/\xC3\xA9" + long_path, "GET", "/a\001b\037c/\xC3\xA9" + long_path},
      {"POST " + long_path + "?q=1", "POST", long_path},
  };
  for (const Case& c : cases) {
    auto result = read_from(c.line + "\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(result)) << c.line;
    EXPECT_EQ(std::get<HttpRequest>(result).method, c.method) << c.line;
    EXPECT_EQ(std::get<HttpRequest>(result).path, c.path) << c.line;
  }
  // White space after the only word makes no second word, and a lone target is taken as the
  // method, so each of these lacks a target.
  for (const char* one_word : {"GET", "  GET  ", "GET\xE3\x80\x80", "/only-a-target-of-words"}) {
    auto result = read_from(std::string(one_word) + "\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<RequestFailure>(result)) << one_word;
    EXPECT_EQ(std::get<RequestFailure>(result).error, "invalid request line");
  }
}

TEST(ReadRequest, RefusesBrokenHeads) {
  // A head cut off before its blank line is reported as empty, however much of it came. The bad
  // byte has index 5 because "GET /" fills 0 to 4. An oversized head answers 400, unlike an
  // oversized body, which answers 413.
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"GET /x HTTP", "empty request"},
      {"", "empty request"},
      {"GET\r\n\r\n", "invalid request line"},
      {"\r\n\r\n", "invalid request line"},
      {"GET /\xFF HTTP/1.1\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024 + 10, 'a'), "request headers too large"},
  };
  for (const Case& c : cases) {
    auto result = read_from(c.bytes);
    ASSERT_TRUE(std::holds_alternative<RequestFailure>(result)) << c.error;
    EXPECT_EQ(std::get<RequestFailure>(result).status, 400);
    EXPECT_EQ(std::get<RequestFailure>(result).error, c.error);
  }
}

// The head bound is on where the head ends: a head of exactly the bound is
// read and one byte more is refused, whether the bytes come at once, in
// small reads or with the read that crosses the bound holding the end.
TEST(ReadRequest, TheHeadBoundIsTheSameHoweverTheBytesAreCut) {
  RequestLimits limits;
  limits.max_head_bytes = 64;
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  for (std::size_t size : {limits.max_head_bytes, limits.max_head_bytes + 1}) {
    // The start takes 19 bytes and the blank line's ending 4, so the filler is 41 letters for a
    // head of 64 bytes and 42 for one of 65.
    const std::string head = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    const bool fits = size <= limits.max_head_bytes;
    // Reads of 60 leave the first one under the bound, and the second then brings the end of the
    // head: at byte 64 it fits, at 65 it does not.
    for (std::size_t piece : {head.size(), std::size_t{1}, std::size_t{7}, std::size_t{60}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in reads of " + std::to_string(piece));
      RequestReader reader(limits);
      RequestReader::State state = RequestReader::State::kHead;
      for (std::size_t at = 0; at < head.size() && state == RequestReader::State::kHead;
           at += piece) {
        state = reader.feed(std::string_view(head).substr(at, piece));
      }
      EXPECT_EQ(state, fits ? RequestReader::State::kHeadParsed : RequestReader::State::kFailed);
      if (!fits) {
        EXPECT_EQ(reader.failure().error, "request headers too large");
      }
    }
  }
}

// An answer handed over whole is built in its body's buffer; the bytes are
// those of the answer that is only read, whether the buffer had room for
// the head or not.
TEST(ResponseBytes, AnAnswerHandedOverGivesTheSameBytes) {
  HttpResponse response;
  response.status = 201;
  response.reason = "Created";
  response.content_type = "application/json";
  response.extra_headers = {{"mcp-session-id", "abc"}};
  for (std::size_t room : {std::size_t{0}, std::size_t{4096}}) {
    for (const std::string& body :
         {std::string(), std::string("{\"a\":1}"), std::string(3u << 20, 'x')}) {
      HttpResponse copy = response;
      // Room is reserved before the body is assigned, so the buffer starts either with no spare
      // space asked for or with 4096 bytes more than the body needs.
      copy.body.reserve(body.size() + room);
      copy.body = body;
      // The call that only reads must come first, because the next one gives the response away.
      const std::string expected = http_response_bytes(copy, "http://localhost:5173");
      EXPECT_TRUE(expected.ends_with("\r\n\r\n" + body));
      EXPECT_EQ(http_response_bytes(std::move(copy), "http://localhost:5173"), expected)
          << body.size() << " bytes, " << room << " to spare";
    }
  }
}

}  // namespace
}  // namespace quillfen
