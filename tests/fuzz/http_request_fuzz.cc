// The HTTP request reader on any bytes: it never reads past its limits, and
// what it makes of a request does not depend on how the bytes were cut into
// the reads that brought them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "gateway/http.h"

namespace quillfen {
namespace {

// Small limits, so that inputs of a few kilobytes reach them.
RequestLimits fuzz_limits() {
  RequestLimits limits;
  limits.max_head_bytes = 2048;
  limits.max_body_bytes = 8192;
  return limits;
}

struct Outcome {
  RequestReader::State state;
  HttpRequest request;
  RequestFailure failure;
  std::size_t most_buffered;
};

// Feeds the bytes in pieces of the given sizes (the last piece takes what
// is left), as the poller does: the body is asked for once the head is in.
Outcome read_request(std::string_view bytes, const std::vector<std::size_t>& pieces) {
  RequestReader reader(fuzz_limits());
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < bytes.size(); ++k) {
    std::size_t size = k < pieces.size() ? pieces[k] : bytes.size() - pos;
    size = std::min(size, bytes.size() - pos);
    RequestReader::State state = reader.feed(bytes.substr(pos, size));
    pos += size;
    if (state == RequestReader::State::kHeadParsed) state = reader.begin_body();
    if (state == RequestReader::State::kComplete || state == RequestReader::State::kFailed) break;
  }
  RequestReader::State state = reader.end_of_input();
  if (state == RequestReader::State::kHeadParsed) {
    reader.begin_body();
    state = reader.end_of_input();
  }
  Outcome outcome{state, {}, reader.failure(), reader.most_buffered()};
  if (state == RequestReader::State::kComplete) {
    outcome.request = reader.take();
    FUZZ_CHECK("http-body-within-content-length",
               outcome.request.body.size() <= reader.content_length());
  }
  return outcome;
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  if (size < 1) return 0;
  // The first byte picks the cut: pieces of 1 to 8 bytes, from its bits.
  const std::size_t step = (data[0] & 7u) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::size_t> whole;
  const std::vector<std::size_t> cut(bytes.size() / step + 1, step);

  const Outcome at_once = read_request(bytes, whole);
  const Outcome in_pieces = read_request(bytes, cut);
  // The buffer holds at most the head limit and the largest piece, or the
  // body bound.
  const RequestLimits limits = fuzz_limits();
  FUZZ_CHECK(
      "http-memory-bounded",
      in_pieces.most_buffered <= std::max(limits.max_head_bytes + step, limits.max_body_bytes));
  // A head that ends past the limit is told apart by its own name: read in
  // one piece it passes, cut finer it is refused.
  const std::size_t head_end = bytes.find("\r\n\r\n");
  const bool over_limit = head_end == std::string_view::npos
                              ? bytes.size() > fuzz_limits().max_head_bytes
                              : head_end + 4 > fuzz_limits().max_head_bytes;
  const char* const cut_independent =
      over_limit ? "http-head-limit-cut-independent" : "http-cut-independent";
  FUZZ_CHECK(cut_independent, at_once.state == in_pieces.state);
  if (at_once.state != in_pieces.state) return 0;
  if (at_once.state == RequestReader::State::kComplete) {
    const HttpRequest& a = at_once.request;
    const HttpRequest& b = in_pieces.request;
    FUZZ_CHECK(cut_independent, a.method == b.method && a.path == b.path &&
                                    a.headers == b.headers && a.query == b.query &&
                                    a.body == b.body);
    for (const auto& [name, value] : a.headers) {
      for (char c : name) FUZZ_CHECK("http-header-names-lower-case", !(c >= 'A' && c <= 'Z'));
      (void)value;
    }
  }
  if (at_once.state == RequestReader::State::kFailed) {
    FUZZ_CHECK(cut_independent, at_once.failure.status == in_pieces.failure.status);
  }
  return 0;
}
