// The regular-expression layer over RE2.
//
// RE2 gives linear-time matching, inline flags and Unicode case folding, but
// its \s, \S and \b are ASCII-only. We make them Unicode-exact without giving
// up linearity:
//
//   \s, \S   are rewritten into explicit classes of the White_Space set.
//
//   \b       is rewritten into a marker character M. Before such an
//            expression searches a text, the text gets an M at every Unicode
//            word boundary (the "marked" text). \b then means "consume an M",
//            every atom that consumes a character may first skip one M
//            ("(?:M?atom)"), and no atom can consume M itself (".", negated
//            classes and \S, \D, \W, \P exclude it). A $ or \z may skip the M
//            that follows the last word character. Spans found in the marked
//            text are mapped back to offsets of the original text.
//
// M is one of the noncharacters U+FDD0..U+FDEF: the first that the text does
// not contain, so a text can never fake a boundary. An expression is compiled
// for the first marker eagerly and for the others when a text needs them.
//
// Marking costs a pass over the text and makes it longer, and most texts do
// not need it: RE2's own \b treats exactly the ASCII letters, digits and "_"
// as word characters, which is also what ours does for ASCII. On a text whose
// word characters are all ASCII the two agree at every position, so such a
// text is searched as it is, with RE2's \b.
//
// Between the two lies the sparse text, for prefilters: markers only where
// RE2's \b misses one of our boundaries, that is where a word character
// outside ASCII meets a character that is no word character (or the end of
// the text). There \b may be either RE2's or a marker; the expression then
// matches wherever ours does, and wrongly only where a word character
// outside ASCII touches an ASCII one. Most of a text holds no such place, so
// the sparse text is hardly longer than the text itself.
#include "rules/regex/regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/large_text.h"
#include "base/utf8.h"
#include "internal/translate.h"

namespace quillfen::regex {
namespace {

constexpr char32_t kFirstMarker = 0xFDD0;
constexpr int kMarkerSlots = 32;  // U+FDD0..U+FDEF
constexpr std::size_t kMarkerBytes = 3;
// How far apart a prepared text keeps the cursors it can start again from.
constexpr std::size_t kCheckpointBytes = 1024;

bool is_word_char_by_properties(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// Word characters of the Basic Multilingual Plane as a bitmap (8 KiB),
// filled once per process: marking a text asks for every character of it,
// and the property lookups cost more than the rest of the marking.
bool is_word_char(char32_t c) {
  static const std::vector<uint64_t> bmp = [] {
    std::vector<uint64_t> bits(0x10000 / 64);
    for (char32_t k = 0; k < 0x10000; ++k)
      if (is_word_char_by_properties(k)) bits[k / 64] |= uint64_t{1} << (k % 64);
    return bits;
  }();
  if (c < 0x10000) return (bmp[c / 64] >> (c % 64)) & 1;
  return is_word_char_by_properties(c);
}

constexpr auto kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return t;
}();

std::unique_ptr<RE2> compile_re2(const std::string& pattern, std::string* error = nullptr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(32 << 20);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace

// Buffers for prepared texts, kept per thread from one subject to the next:
// a fresh large allocation is memory that the system maps page by page on
// first touch, which costs more than writing the text into it. One buffer
// per thread is kept, and only up to 2 MiB (texts up to about 1 MiB): the
// buffer of a larger text goes back to the allocator once it is read, so
// that the workers do not each keep tens of megabytes after one large row.
// A fresh buffer is reserved as large texts are (base/large_text.h), so
// that the tens of megabytes a large text's forms take are mapped in large
// pages where the system offers them, not in thousands of small ones.
class BufferCache {
 public:
  // An empty buffer with room for `at_least` bytes.
  static std::string take(std::size_t at_least) {
    std::string& kept = slot();
    if (kept.capacity() >= at_least) {
      std::string out = std::exchange(kept, std::string());
      out.clear();
      return out;
    }
    std::string out;
    reserve_text(out, at_least);
    return out;
  }

  static void give(std::string buffer) {
    std::string& kept = slot();
    if (buffer.capacity() > kept.capacity() && buffer.capacity() <= kMostKept)
      kept = std::move(buffer);
  }

 private:
  static constexpr std::size_t kMostKept = 2u << 20;
  static std::string& slot() {
    thread_local std::string kept;
    return kept;
  }
};

// A text in the form that RE2 searches: every byte that is not part of a
// well-formed UTF-8 sequence written as U+FFFD (RE2 would let no class match
// it, so a secret with one stray byte inside would hide), and, for
// expressions with \b, a marker at word boundaries: at every one, or, in
// the sparse form, only at those next to a word character outside ASCII,
// which RE2's own \b misses. Both insert bytes; `original` and `prepared`
// translate offsets between the two texts. Its bytes live in a buffer of
// the thread's BufferCache, given back when it goes.
struct Subject::Prepared {
  int slot = -1;  // which marker, or -1 when the text carries none
  std::string storage;
  std::string_view text;  // in `storage`

  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { BufferCache::give(std::move(storage)); }
  // Offsets in `text` of the U+FFFD written for bad bytes (rare).
  std::vector<std::size_t> replacements;

  // Spans are translated with a cursor, a pair of offsets known to match,
  // that moves forward with the search; one expression's matches come from
  // left to right, so translating all of them costs one pass over the text.
  // Markers are a few bytes apart, so the cursor steps byte by byte rather
  // than searching for the next one.
  mutable std::size_t cursor_prepared = 0;
  mutable std::size_t cursor_original = 0;
  mutable std::size_t next_replacement = 0;  // index into `replacements`

  // Cursors written down as the text was prepared, one every
  // kCheckpointBytes of the original, in rising order. Several expressions
  // that read one subject by turns send the cursor back and forth: it
  // starts again from the last checkpoint before the offset, never from the
  // start of the text.
  struct Checkpoint {
    std::size_t prepared;
    std::size_t original;
    std::size_t next_replacement;
  };
  std::vector<Checkpoint> checkpoints;

  // Puts the cursor at the last checkpoint whose `field` is at most
  // `offset`, unless it stands between that checkpoint and the offset.
  void seek(std::size_t Checkpoint::*field, std::size_t offset) const {
    const auto after =
        std::upper_bound(checkpoints.begin(), checkpoints.end(), offset,
                         [field](std::size_t at, const Checkpoint& c) { return at < c.*field; });
    const Checkpoint from = after == checkpoints.begin() ? Checkpoint{0, 0, 0} : *(after - 1);
    const Checkpoint here{cursor_prepared, cursor_original, next_replacement};
    if (here.*field <= offset && here.*field >= from.*field) return;
    cursor_prepared = from.prepared;
    cursor_original = from.original;
    next_replacement = from.next_replacement;
  }

  // The number of original bytes that the insertion at the cursor stands
  // for (0 for a marker, 1 for a replacement), or -1 when none begins there.
  int insertion_at_cursor() const {
    const std::size_t p = cursor_prepared;
    if (text[p] != '\xEF') return -1;
    if (next_replacement < replacements.size() && replacements[next_replacement] == p) return 1;
    if (slot >= 0 && p + 2 < text.size() && text[p + 1] == '\xB7' &&
        text[p + 2] == static_cast<char>(0x90 + slot))
      return 0;
    return -1;
  }

  // Moves the cursor one step: over an inserted run or one original byte.
  void step() const {
    const int stands_for = insertion_at_cursor();
    if (stands_for < 0) {
      ++cursor_prepared;
      ++cursor_original;
      return;
    }
    if (stands_for == 1) ++next_replacement;
    cursor_prepared += kMarkerBytes;
    cursor_original += static_cast<std::size_t>(stands_for);
  }

  std::size_t original(std::size_t t) const {
    seek(&Checkpoint::prepared, t);
    while (cursor_prepared < t) step();
    return cursor_original;
  }

  // The offset of an original offset, before anything inserted there.
  std::size_t prepared(std::size_t o) const {
    seek(&Checkpoint::original, o);
    while (cursor_original < o) step();
    // An earlier translation may have left the cursor after the marker at
    // this very offset; step back before it. (A text never holds the marker
    // itself, so three bytes that spell it are one.)
    if (cursor_prepared >= kMarkerBytes && marker_ends_at(cursor_prepared))
      cursor_prepared -= kMarkerBytes;
    return cursor_prepared;
  }

  bool marker_ends_at(std::size_t p) const {
    return slot >= 0 && text[p - 3] == '\xEF' && text[p - 2] == '\xB7' &&
           text[p - 1] == static_cast<char>(0x90 + slot);
  }
};

Subject::Subject(std::string_view text, Boundaries boundaries)
    : text_(text), boundaries_(boundaries) {}
Subject::~Subject() = default;

namespace {

// Which of the candidate markers occur in the text (bit k: U+FDD0 + k).
uint32_t markers_present(std::string_view text) {
  uint32_t present = 0;
  for (std::size_t pos = 0;;) {
    pos = text.find("\xEF\xB7", pos);
    if (pos == std::string_view::npos || pos + 2 >= text.size()) break;
    const unsigned char b = static_cast<unsigned char>(text[pos + 2]);
    if (b >= 0x90 && b <= 0xAF) present |= 1u << (b - 0x90);
    pos += 2;
  }
  return present;
}

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// Where a prepared text gets markers: nowhere, only where RE2's \b misses a
// boundary, or at every boundary.
enum class Marks { kNone, kSparse, kAll };

// The end of the run of ASCII bytes that starts at `pos`, before `stop`.
std::size_t ascii_run_end(const unsigned char* p, std::size_t pos, std::size_t stop) {
  while (pos + 8 <= stop) {
    uint64_t word;
    std::memcpy(&word, p + pos, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    pos += 8;
  }
  while (pos < stop && p[pos] < 0x80) ++pos;
  return pos;
}

// One walk over the text that tells the sink, in order, about every boundary
// that gets a marker, every byte of ASCII, every other well-formed character
// and every bad byte. ASCII, the common case, is read from a table; only the
// other bytes are decoded.
template <Marks kMarks, class Sink>
struct Walk {
  std::string_view text;
  bool replace_first_marker;
  Sink& sink;
  std::size_t pos = 0;
  bool prev_word = false;
  bool prev_wide_word = false;  // the previous character: a word character outside ASCII

  // Goes on until `stop` or the first character boundary after it.
  void until(std::size_t stop) {
    const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
    while (pos < stop) {
      const unsigned char b = p[pos];
      if (b < 0x80) {
        if constexpr (kMarks == Marks::kSparse) {
          // Within ASCII RE2's \b is right; it misses a boundary only after
          // a word character outside ASCII.
          if (prev_wide_word && !kAsciiWord[b]) sink.boundary();
          prev_wide_word = false;
          const std::size_t end = ascii_run_end(p, pos, stop);
          sink.run(p + pos, end - pos);
          prev_word = kAsciiWord[p[end - 1]];
          pos = end;
          continue;
        }
        if constexpr (kMarks == Marks::kAll) {
          const bool word = kAsciiWord[b];
          if (word != prev_word) sink.boundary();
          prev_word = word;
        }
        sink.byte(b);
        ++pos;
        continue;
      }
      const std::size_t start = pos;
      const char32_t c = utf8::decode(text, pos);
      const bool bad = (c == utf8::kReplacement && pos - start == 1) ||
                       (replace_first_marker && c == kFirstMarker);
      if constexpr (kMarks != Marks::kNone) {
        const bool word = !bad && is_word_char(c);
        // Sparse: only a boundary whose word character is this one or the
        // previous one outside ASCII; RE2 sees the others.
        if (word != prev_word && (kMarks == Marks::kAll || word || prev_wide_word)) sink.boundary();
        prev_word = word;
        prev_wide_word = word;
      }
      if (bad) {
        sink.bad();
      } else {
        sink.bytes(p + start, pos - start);
      }
    }
  }

  void finish() {
    if (kMarks == Marks::kAll && prev_word) sink.boundary();
    if (kMarks == Marks::kSparse && prev_wide_word) sink.boundary();
  }
};

// Writes the prepared text. Runs between markers are a few bytes long, so
// bytes are stored one by one rather than copied with a call per run.
struct Writer {
  char* out;
  char* base;
  std::vector<std::size_t>& replacements;
  char marker[kMarkerBytes];
  void boundary() {
    out[0] = marker[0];
    out[1] = marker[1];
    out[2] = marker[2];
    out += kMarkerBytes;
  }
  void byte(unsigned char b) { *out++ = static_cast<char>(b); }
  void bad() {
    replacements.push_back(static_cast<std::size_t>(out - base));
    std::memcpy(out, kReplacementBytes.data(), kReplacementBytes.size());
    out += kReplacementBytes.size();
  }
  void bytes(const unsigned char* from, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) *out++ = static_cast<char>(from[k]);
  }
  // A run that may be long: the sparse text's stretches of ASCII.
  void run(const unsigned char* from, std::size_t count) {
    std::memcpy(out, from, count);
    out += count;
  }
};

// One walk, in pieces of the text: before each piece the buffer is made
// large enough for the most that the piece can become (every byte a bad one
// written as three, and a marker before every character), growing it by
// doubling. It starts with room for twice the text, which ordinary text
// seldom outgrows. The buffer's size runs ahead of what is written by no
// more than that most: each piece clears only the bytes it may write, never
// the whole room.
template <Marks kMarks>
void fill(Subject::Prepared& m, std::string_view text, bool replace_first_marker,
          const std::string& marker) {
  constexpr bool kMarkers = kMarks != Marks::kNone;
  constexpr std::size_t kPiece = 64 << 10;
  constexpr std::size_t kMostPerByte = 3 + (kMarkers ? kMarkerBytes : 0);
  std::string& out = m.storage;
  out = BufferCache::take(2 * text.size() + 64);
  Writer writer{out.data(), out.data(), m.replacements, {}};
  if (kMarkers) std::memcpy(writer.marker, marker.data(), kMarkerBytes);
  Walk<kMarks, Writer> walk{text, replace_first_marker, writer};
  while (walk.pos < text.size()) {
    const std::size_t stop = std::min(text.size(), walk.pos + kPiece);
    // A character that starts before `stop` may end three bytes after it;
    // and the final marker.
    const std::size_t most = (stop - walk.pos + 3) * kMostPerByte + kMarkerBytes;
    const std::size_t used = static_cast<std::size_t>(writer.out - writer.base);
    if (out.size() < used + most) {
      if (out.capacity() < used + most)
        reserve_text(out, std::max(2 * out.capacity(), used + most));
      out.resize(used + most);
      writer.base = out.data();
      writer.out = writer.base + used;
    }
    while (walk.pos < stop) {
      m.checkpoints.push_back(Subject::Prepared::Checkpoint{
          static_cast<std::size_t>(writer.out - writer.base), walk.pos, m.replacements.size()});
      walk.until(std::min(stop, walk.pos + kCheckpointBytes));
    }
  }
  walk.finish();
  out.resize(static_cast<std::size_t>(writer.out - writer.base));
  m.text = out;
}

std::unique_ptr<Subject::Prepared> prepare(std::string_view text, Marks marks) {
  auto m = std::make_unique<Subject::Prepared>();
  if (marks == Marks::kNone) {
    fill<Marks::kNone>(*m, text, false, {});
    return m;
  }
  const uint32_t present = markers_present(text);
  int slot = 0;
  while (slot < kMarkerSlots && (present & (1u << slot))) ++slot;
  // When every candidate occurs, the first is searched as if it were a
  // bad byte: no expression of ours tells the two apart.
  m->slot = slot == kMarkerSlots ? 0 : slot;
  std::string marker;
  utf8::append(marker, kFirstMarker + static_cast<char32_t>(m->slot));
  const bool replace_first_marker = m->slot == 0 && (present & 1u) != 0;
  if (marks == Marks::kSparse) {
    fill<Marks::kSparse>(*m, text, replace_first_marker, marker);
  } else {
    fill<Marks::kAll>(*m, text, replace_first_marker, marker);
  }
  return m;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;  // with the flag prefix, in our dialect
  bool dot_all = false;
  bool uses_boundary = false;
  std::unique_ptr<RE2> plain;   // when the expression has no \b
  std::unique_ptr<RE2> native;  // with RE2's \b, for texts of ASCII words
  mutable std::array<std::once_flag, kMarkerSlots> once;
  mutable std::array<std::unique_ptr<RE2>, kMarkerSlots> by_marker;

  const RE2* for_marker(int slot) const {
    std::call_once(once[slot], [&] {
      auto t = translate_pattern(pattern, dot_all, BoundaryForm::kMarker,
                                 kFirstMarker + static_cast<char32_t>(slot));
      if (t) by_marker[slot] = compile_re2(t->pattern);
    });
    return by_marker[slot].get();
  }

  // The engine to search the subject with, and the form of the text that it
  // reads (nullptr: the text itself).
  const RE2* engine_for(const Subject& subject, const Subject::Prepared*& form) const {
    if (uses_boundary && !(native && subject.native_boundaries())) {
      form = subject.form(Subject::Form::kMarked);
      return for_marker(form->slot);
    }
    form = subject.form(Subject::Form::kClean);
    return uses_boundary ? native.get() : plain.get();
  }
};

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, Options options) {
  CompileError ignored;
  return compile(pattern, options, ignored);
}

std::optional<Regex> Regex::compile(std::string_view pattern, Options options,
                                    CompileError& error) {
  auto impl = std::make_shared<Impl>();
  impl->pattern =
      with_flag_prefix(pattern, options.case_insensitive, options.multi_line, options.dot_all);
  impl->dot_all = options.dot_all;
  TranslationError refused;
  auto plain =
      translate_pattern(impl->pattern, options.dot_all, BoundaryForm::kNative, 0, &refused);
  if (!plain) {
    error = CompileError{std::move(refused.message), refused.unsupported_boundary};
    return std::nullopt;
  }
  impl->uses_boundary = plain->uses_boundary;
  if (!impl->uses_boundary) {
    impl->plain = compile_re2(plain->pattern, &error.message);
    if (!impl->plain) return std::nullopt;
  } else {
    if (!impl->for_marker(0)) {
      // The marked form fails where RE2 refuses the expression itself.
      compile_re2(plain->pattern, &error.message);
      if (error.message.empty()) error.message = "invalid expression";
      return std::nullopt;
    }
    // Should RE2 refuse this form alone, the marked text still serves.
    impl->native = compile_re2(plain->pattern);
  }
  return Regex(std::move(impl));
}

int Regex::group_count() const {
  const RE2* re = impl_->uses_boundary ? impl_->for_marker(0) : impl_->plain.get();
  return re->NumberOfCapturingGroups();
}

// One pass learns both facts. ASCII needs no decoding and is skipped eight
// bytes at a time; after the first word character outside ASCII only the
// validity is left to find out.
void Subject::classify() const {
  bool valid = true;
  bool ascii_words = true;
  uint32_t markers = 0;
  const std::size_t n = text_.size();
  const char* const p = text_.data();
  for (std::size_t pos = 0; pos < n;) {
    if (pos + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + pos, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = utf8::decode(text_, pos);
    if (c == utf8::kReplacement && pos - start == 1) {
      valid = false;
    } else if (c >= kFirstMarker && c < kFirstMarker + kMarkerSlots) {
      markers |= 1u << (c - kFirstMarker);
    } else if (ascii_words && is_word_char(c)) {
      ascii_words = false;
    }
  }
  valid_utf8_ = valid ? 1 : 0;
  // With every marker candidate present the marked text reads the first of
  // them as U+FFFD; only that text then gives the agreed reading.
  every_marker_present_ = markers == 0xFFFFFFFFu;
  native_boundaries_ = ascii_words && !every_marker_present_ ? 1 : 0;
}

bool Subject::native_boundaries() const {
  if (boundaries_ == Boundaries::kMarked) return false;
  if (native_boundaries_ < 0) classify();
  return native_boundaries_ == 1;
}

std::string_view Subject::clean_text() const {
  const Prepared* clean = form(Form::kClean);
  return clean ? std::string_view(clean->text) : text_;
}

const Subject::Prepared* Subject::form(Form which) const {
  switch (which) {
    case Form::kMarked:
      if (!marked_) marked_ = prepare(text_, Marks::kAll);
      return marked_.get();
    case Form::kSparse:
      if (!sparse_) sparse_ = prepare(text_, Marks::kSparse);
      return sparse_.get();
    case Form::kClean: break;
  }
  if (valid_utf8_ < 0) classify();
  if (valid_utf8_ == 1) return nullptr;
  if (!clean_) clean_ = prepare(text_, Marks::kNone);
  return clean_.get();
}

std::string_view Subject::sparse_text(int& marker_slot) const {
  const Prepared* sparse = form(Form::kSparse);
  marker_slot = sparse->slot;
  return sparse->text;
}

std::optional<Match> Regex::find(const Subject& subject, std::size_t from) const {
  if (from > subject.text().size()) return std::nullopt;
  const Subject::Prepared* form = nullptr;
  const RE2* re = impl_->engine_for(subject, form);
  if (re == nullptr) return std::nullopt;
  const std::string_view text = form ? std::string_view(form->text) : subject.text();
  if (form) from = form->prepared(from);
  const int n = re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const re2::StringPiece piece(text.data(), text.size());
  if (!re->Match(piece, from, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    return std::nullopt;
  }
  Match m;
  m.groups.reserve(groups.size());
  std::vector<std::size_t> ends;  // offsets to translate, in rising order
  for (const auto& g : groups) {
    if (g.data() == nullptr) {
      m.groups.emplace_back();
      continue;
    }
    const std::size_t b = static_cast<std::size_t>(g.data() - text.data());
    m.groups.push_back(Span{b, b + g.size()});
    ends.push_back(b);
    ends.push_back(b + g.size());
  }
  if (form) {
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<std::size_t> mapped(ends.size());
    for (std::size_t k = 0; k < ends.size(); ++k) mapped[k] = form->original(ends[k]);
    const auto translate = [&](std::size_t t) {
      return mapped[static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), t) -
                                             ends.begin())];
    };
    for (auto& g : m.groups) {
      if (g) *g = Span{translate(g->begin), translate(g->end)};
    }
  }
  return m;
}

bool Regex::search(const Subject& subject) const {
  const Subject::Prepared* form = nullptr;
  const RE2* re = impl_->engine_for(subject, form);
  if (re == nullptr) return false;
  const std::string_view t = form ? std::string_view(form->text) : subject.text();
  return re->Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), RE2::UNANCHORED, nullptr, 0);
}

bool Regex::search(std::string_view text) const {
  Subject subject(text);
  return search(subject);
}

void Regex::for_each_match(const Subject& subject,
                           const std::function<bool(const Match&)>& visit) const {
  const std::string_view text = subject.text();
  std::size_t from = 0;
  while (from <= text.size()) {
    auto m = find(subject, from);
    if (!m || !visit(*m)) return;
    const Span w = m->whole();
    if (w.end > w.begin) {
      from = w.end;
    } else if (w.end < text.size()) {
      // An empty match: go on after the next character, as RE2's own global
      // replacement does.
      std::size_t next = w.end;
      utf8::decode(text, next);
      from = next;
    } else {
      return;
    }
  }
}

}  // namespace quillfen::regex
