#include "rules/path_risk.h"

#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "internal/risk_rules.h"
#include "rules/regex/regex.h"

namespace quillfen {
namespace {

constexpr std::string_view kLongPathPrefix = "\\\\?\\";

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

bool is_home_relative(std::string_view s) { return s.starts_with("~/") || s.starts_with("~\\"); }

// The parts between "/" separators, empty ones included.
std::vector<std::string_view> segments(std::string_view normal_form) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = normal_form.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(normal_form.substr(start));
      return out;
    }
    out.push_back(normal_form.substr(start, slash - start));
    start = slash + 1;
  }
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& entry : list)
    if (entry == item) return true;
  return false;
}

RiskAssessment critical(const std::string& label) {
  return RiskAssessment{RiskLevel::kCritical, label};
}

// Without the blanks and quotes at its start, in any mix.
std::string_view bare_start(std::string_view s) {
  for (;;) {
    const std::size_t before = s.size();
    s = utf8::trim_start(s);
    while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
    if (s.size() == before) return s;
  }
}

// Without the blanks and quotes at its end, in any mix.
std::string_view bare_end(std::string_view s) {
  for (;;) {
    const std::size_t before = s.size();
    s = utf8::trim_end(s);
    while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
    if (s.size() == before) return s;
  }
}

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && ascii::is_alpha(s[0]) && s[1] == ':';
}

// The segments of a path in order, "." and ".." resolved: a ".." takes the
// segment before it away, and is kept where there is none only in a
// relative path (nothing lies above a root or a drive).
class SegmentList {
 public:
  explicit SegmentList(bool absolute) : absolute_(absolute) {}

  void push(std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg != "..") {
      parts_.push_back(seg);
    } else if (!parts_.empty() && parts_.back() != "..") {
      parts_.pop_back();
    } else if (!absolute_) {
      parts_.push_back(seg);
    }
  }

  // The normal form is read again as a path, so its ends must be what a
  // second reading leaves as they are: no blanks or quotes at either end
  // (they are trimmed from the text, and taking segments away can bring a
  // segment's own to an end), and no drive at the start of a relative path.
  // Returns the drive that the clean-up brought to the start, if any.
  std::optional<std::string_view> settle_ends() {
    while (!parts_.empty()) {
      const std::string_view last = bare_end(parts_.back());
      if (last == parts_.back()) break;
      parts_.pop_back();
      push(last);
    }
    if (absolute_) return std::nullopt;
    std::size_t gone = 0;  // segments at the front that trim to nothing or "."
    for (; gone < parts_.size(); ++gone) {
      const std::string_view first = bare_start(parts_[gone]);
      parts_[gone] = first;
      if (!first.empty() && first != ".") break;
    }
    parts_.erase(parts_.begin(), parts_.begin() + static_cast<std::ptrdiff_t>(gone));
    if (parts_.empty() || !starts_with_drive(parts_.front())) return std::nullopt;
    // A drive after all, as "./c:x" reads once the "." is gone.
    const std::string_view front = parts_.front();
    std::vector<std::string_view> rest(parts_.begin() + 1, parts_.end());
    parts_.clear();
    absolute_ = true;
    push(front.substr(2));
    for (std::string_view seg : rest) push(seg);
    return front.substr(0, 2);
  }

  const std::vector<std::string_view>& parts() const { return parts_; }

 private:
  bool absolute_;
  std::vector<std::string_view> parts_;
};

}  // namespace

std::string_view strip_path_quotes(std::string_view text) {
  std::string_view s = utf8::trim(text);
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return s;
}

std::string normalize_path_text(std::string_view text) {
  // Blanks inside the quotes are trimmed too, and so is what follows a
  // long-path prefix.
  std::string_view s = text;
  for (std::size_t before = s.size() + 1; s.size() != before;) {
    before = s.size();
    s = bare_end(bare_start(s));
    while (s.starts_with(kLongPathPrefix)) s.remove_prefix(kLongPathPrefix.size());
  }

  // One kind of separator, never two in a row, none at the end.
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c == '\\') c = '/';
    if (c == '/' && !t.empty() && t.back() == '/') continue;
    t.push_back(c);
  }
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return {};

  std::string out;
  std::string_view rest = t;
  bool absolute = true;
  if (t.size() >= 2 && ascii::is_alpha(t[0]) && t[1] == ':') {
    out = t.substr(0, 2) + "/";
    rest.remove_prefix(2);
    if (rest.starts_with('/')) rest.remove_prefix(1);
  } else if (t[0] == '/') {
    out = "/";
    rest.remove_prefix(1);
  } else {
    absolute = false;
  }

  SegmentList list(absolute);
  for (std::string_view seg : segments(rest)) list.push(seg);
  if (const auto drive = list.settle_ends()) out = std::string(*drive) + "/";
  const std::vector<std::string_view>& parts = list.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  ascii::lower_in_place(out);
  return out;
}

bool is_absolute_path_text(std::string_view text) {
  // An expression rather than a hand test so that the drive letter folds
  // exactly as every other case-insensitive expression does.
  static const auto drive = regex::Regex::compile("(?i)^[a-z]:[\\\\/]");
  return text.starts_with('/') || text.starts_with("\\\\") || (drive && drive->search(text));
}

bool has_parent_dir_segment(std::string_view text) {
  // In the normal form a ".." can only stand at the start.
  const std::string n = normalize_path_text(text);
  return n == ".." || n.starts_with("../");
}

bool path_within(std::string_view path, std::string_view root) {
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

std::string resolve_against_root(std::string_view path, WorkspaceRoot root) {
  const std::string_view s = strip_path_quotes(path);
  if (root && !s.empty() && !is_absolute_path_text(s) && !is_home_relative(s)) {
    std::string joined(*root);
    joined.push_back('/');
    joined.append(s);
    return normalize_path_text(joined);
  }
  return normalize_path_text(path);
}

bool is_outside_workspace(std::string_view path, WorkspaceRoot root) {
  const std::string_view s = strip_path_quotes(path);
  if (s.empty()) return false;
  if (is_home_relative(s) || s.starts_with("\\\\")) return true;
  if (root) return !path_within(resolve_against_root(path, root), normalize_path_text(*root));
  return is_absolute_path_text(s) || has_parent_dir_segment(s);
}

std::optional<std::string> home_prefix_of_path(std::string_view normal_form) {
  static const auto patterns = [] {
    std::vector<regex::Regex> out;
    for (const char* p : {"(?i)^([a-z]:/users/[^/]+)", "(?i)^(/home/[^/]+)", "(?i)^(/users/[^/]+)"})
      if (auto re = regex::Regex::compile(p)) out.push_back(std::move(*re));
    return out;
  }();
  const regex::Subject subject(normal_form);
  for (const auto& re : patterns) {
    if (auto m = re.find(subject)) {
      const regex::Span home = *m->groups[1];
      return std::string(normal_form.substr(home.begin, home.size()));
    }
  }
  return std::nullopt;
}

bool is_agent_config_read(std::string_view path, WorkspaceRoot root) {
  const std::string r = resolve_against_root(path, root);
  std::optional<std::string> home;
  if (root) home = home_prefix_of_path(normalize_path_text(*root));
  if (!home) home = home_prefix_of_path(r);
  if (!home) return false;
  for (const auto& dir : path_risk_rules().safe_read.home_directories)
    if (path_within(r, *home + "/" + dir)) return true;
  return false;
}

std::optional<RiskAssessment> match_sensitive_path(std::string_view path) {
  const SensitivePathRules& rules = path_risk_rules().sensitive;
  const std::string n = normalize_path_text(path);
  const std::vector<std::string_view> segs = segments(n);

  bool example = false;
  bool env = false;
  for (std::string_view seg : segs) {
    if (contains(rules.env_example_parts, seg)) example = true;
    if (contains(rules.env_parts, seg)) env = true;
    for (const auto& prefix : rules.env_prefixes)
      if (seg.starts_with(prefix)) env = true;
  }
  // An example file anywhere in the path exempts it from this test only.
  if (env && !example) return critical(rules.env_label);

  for (const auto& dir : rules.critical_directories)
    for (std::string_view seg : segs)
      if (seg == dir.part) return critical(dir.label);

  for (const auto& file : rules.critical_files) {
    // Only the first segment named like the file is looked at.
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (segs[i] != file.part) continue;
      if (!file.parent || (i > 0 && segs[i - 1] == *file.parent)) return critical(file.label);
      break;
    }
  }
  return std::nullopt;
}

bool is_content_excluded_path(std::string_view path, WorkspaceRoot root) {
  const ContentRiskRules& rules = content_risk_rules();
  const std::string r = resolve_against_root(path, root);
  // Inside the workspace only the part below the root counts: a project kept
  // in a folder named "docs" must not lose its content tests for every file.
  std::string_view tail = r;
  if (root) {
    const std::string base = normalize_path_text(*root);
    if (path_within(r, base)) tail = r.size() == base.size() ? "" : tail.substr(base.size() + 1);
  }
  const std::vector<std::string_view> segs = segments(tail);
  for (std::string_view seg : segs)
    if (contains(rules.excluded_path_parts, seg)) return true;
  for (const auto& suffix : rules.excluded_path_suffixes)
    if (segs.back().ends_with(suffix)) return true;
  return false;
}

bool is_generated_artifact_path(std::string_view path, WorkspaceRoot root) {
  const std::string_view s = strip_path_quotes(path);
  if (s.empty() || is_absolute_path_text(s) || is_home_relative(s) || has_parent_dir_segment(s))
    return false;
  const std::string r = resolve_against_root(path, root);
  for (const auto& dir : path_risk_rules().safe_delete.generated_directories)
    if (path_within(r, resolve_against_root(dir, root))) return true;
  return false;
}

}  // namespace quillfen
