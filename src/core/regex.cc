// Temporary: plain RE2 without the Unicode rewriting (being replaced).
#include "core/regex.h"

#include <re2/re2.h>

namespace quillfen::regex {

struct Subject::Marked {};
Subject::Subject(std::string_view text) : text_(text) {}
Subject::~Subject() = default;

struct Regex::Impl {
  std::unique_ptr<RE2> re;
};

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<Regex> Regex::compile(std::string_view pattern, Options o) {
  std::string p;
  if (o.case_insensitive || o.multi_line || o.dot_all) {
    p = "(?";
    if (o.case_insensitive) p += 'i';
    if (o.multi_line) p += 'm';
    if (o.dot_all) p += 's';
    p += ')';
  }
  p.append(pattern);
  RE2::Options opts;
  opts.set_log_errors(false);
  auto impl = std::make_shared<Impl>();
  impl->re = std::make_unique<RE2>(p, opts);
  if (!impl->re->ok()) return std::nullopt;
  return Regex(std::move(impl));
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->re);
}
bool Regex::search(const Subject& s) const { return search(s.text()); }

std::optional<Match> Regex::find(const Subject& s, std::size_t from) const {
  int n = impl_->re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(n);
  re2::StringPiece text(s.text().data(), s.text().size());
  if (!impl_->re->Match(text, from, text.size(), RE2::UNANCHORED, g.data(), n))
    return std::nullopt;
  Match m;
  for (auto& piece : g) {
    if (piece.data() == nullptr) { m.groups.emplace_back(); continue; }
    std::size_t b = piece.data() - text.data();
    m.groups.push_back(Span{b, b + piece.size()});
  }
  return m;
}

void Regex::for_each_match(const Subject& s,
                           const std::function<bool(const Match&)>& visit) const {
  std::size_t from = 0;
  while (from <= s.text().size()) {
    auto m = find(s, from);
    if (!m) return;
    if (!visit(*m)) return;
    Span w = m->whole();
    from = w.end > w.begin ? w.end : w.end + 1;
  }
}

int Regex::group_count() const { return impl_->re->NumberOfCapturingGroups(); }

}  // namespace quillfen::regex
