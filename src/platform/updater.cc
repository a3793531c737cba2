/*
 * Finds, checks and installs a newer version of the program. check_for_update fetches the manifest
 * and read_manifest picks from it the package for this platform, provided its version is higher
 * than the current one. download_and_install then fetches that package into memory, checks it with
 * verify_minisign against the configured public key and replaces the target file. Both downloads
 * go through http_get, which collects nothing itself but hands the chunks to a sink with a size
 * limit. The functions share no state: the AvailableUpdate carries the result of the check to the
 * installation.
 */
#include "platform/updater.h"

#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "platform/http_client.h"

namespace quillfen::platform {
namespace {

using nlohmann::json;

// Ten minutes, 600,000 ms, for a whole package; the manifest's time limit comes from the caller.
constexpr long kDownloadTimeoutMs = 10 * 60 * 1000;
// Both bodies are gathered in memory, so these limits bound what a server can make us hold: 1 MiB
// for the manifest and 1 GiB for a package.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Decoded bytes are fewer than the characters they come from ("QUI=" gives the two bytes "AB"), so
// a buffer of the text's size is enough. White space around the text is trimmed, but inside it
// makes the decoding fail, as do missing padding and trailing characters.
std::optional<std::string> base64_decode(std::string_view text) {
  const std::string clean = trim(text);
  std::string out(clean.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(),
                        clean.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Drops the line ends, "\r\n" included, and the empty lines at the end, but keeps empty lines in
// between so that line positions hold: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// One numeric or textual part of a version, for ordering.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty: a release
};

// Reads "v1.2.3-beta.2+7" as 1, 2, 3 with the pre-release parts "beta" and "2". Nothing comes back
// for "1.2", which lacks a part, or for "1.2.3-", whose pre-release is empty.
std::optional<Version> parse_version(std::string_view text) {
  std::string s = trim(text);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  // The build suffix is cut before the dash is looked for, so that in "1.2.3+a-b" the dash does
  // not start a pre-release. It plays no part in the ordering.
  if (auto plus = s.find('+'); plus != std::string::npos) s.erase(plus);
  std::string core = s, pre;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t end = k < 2 ? core.find('.', pos) : core.size();
    if (end == std::string::npos || end == pos) return std::nullopt;
    for (std::size_t i = pos; i < end; ++i) {
      if (core[i] < '0' || core[i] > '9') return std::nullopt;
      *parts[k] = *parts[k] * 10 + static_cast<std::uint64_t>(core[i] - '0');
    }
    pos = end + 1;
  }
  for (std::size_t start = 0; !pre.empty() && start <= pre.size();) {
    std::size_t end = pre.find('.', start);
    if (end == std::string::npos) end = pre.size();
    v.pre.push_back(pre.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

// Orders two pre-release parts: a number ranks below a text, and texts compare byte by byte.
// Numbers stay strings, with the longer one being greater, so "9" comes before "10" and the count
// of digits has no limit.
int compare_identifiers(const std::string& a, const std::string& b) {
  const auto numeric = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (numeric(a) && numeric(b)) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (numeric(a) != numeric(b)) return numeric(a) ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Gives -1, 0 or 1. The order is 1.0.0-beta, 1.0.0-beta.2, 1.0.0-rc, 1.0.0: the numbers decide
// first, then a release beats its pre-releases, and then the parts are compared in turn.
int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // The shared parts are equal here, so the version with fewer of them is the lower: "beta" before
  // "beta.2".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// A GET of `url`: the body goes to `sink`, which may refuse more. Empty
// when the server answered 2xx, else what failed.
std::string http_get(const std::string& url, long timeout_ms,
                     std::function<bool(std::string_view)> sink,
                     std::function<void(std::uint64_t)> on_length) {
  HttpCall call;
  call.url = url;
  call.timeout = std::chrono::milliseconds(timeout_ms);
  call.max_redirects = 5;
  call.user_agent = "Quillfen updater";
  call.sink = std::move(sink);
  call.on_length = std::move(on_length);
  Result<HttpAnswer> answer = send_http(call);
  if (!answer.ok()) return answer.error();
  const long status = answer.value().status;
  // The sink may already have received a body by now, so callers must look at the returned text
  // before they use what they gathered.
  if (status < 200 || status > 299) return "server answered " + std::to_string(status);
  return "";
}

}  // namespace

std::string current_platform_key() {
  utsname u{};
  std::string machine = uname(&u) == 0 ? u.machine : "unknown";
  // Both spellings of an architecture lead to one key, such as "linux-x86_64", which has to match
  // the manifest's platform name exactly.
  if (machine == "amd64") machine = "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + machine;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  // A version that cannot be parsed, on either side, counts as not newer, and so does an equal
  // one; neither leads to an update.
  return a && b && compare_versions(*a, *b) > 0;
}

std::optional<AvailableUpdate> read_manifest(std::string_view manifest, const UpdaterConfig& config,
                                             std::string* error) {
  // With `false` as the last argument, bad JSON gives a discarded value instead of an exception.
  const json doc = json::parse(manifest, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "Release manifest is not valid JSON";
    return std::nullopt;
  }
  // A missing key and a value that is not a string both read as empty, so the checks below need to
  // handle just one case.
  const auto text = [&](const json& obj, const char* key) -> std::string {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AvailableUpdate update;
  update.version = trim(text(doc, "version"));
  if (!parse_version(update.version)) {
    *error = "Release manifest has no valid version";
    return std::nullopt;
  }
  // Nothing returned together with an empty `*error` means that the program is up to date. The
  // error is cleared before the comparison so that callers can tell this from a failure.
  error->clear();
  if (!is_newer_version(update.version, config.current_version)) return std::nullopt;
  update.body = text(doc, "notes");
  if (update.body.empty()) update.body = text(doc, "body");
  update.raw_json = std::string(manifest);
  const auto platforms = doc.find("platforms");
  // The order matters: indexing a constant JSON object needs the key to exist, so `contains` must
  // come before the last test.
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(config.platform) ||
      !(*platforms)[config.platform].is_object()) {
    *error = "Release manifest has no package for " + config.platform;
    return std::nullopt;
  }
  const json& entry = (*platforms)[config.platform];
  update.url = text(entry, "url");
  update.signature = text(entry, "signature");
  if (update.url.empty() || update.signature.empty()) {
    *error = "Release manifest has no package for " + config.platform;
    return std::nullopt;
  }
  return update;
}

std::string verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                            std::string_view data) {
  // sodium_init answers 1 when the library is already set up; only a negative number is a failure.
  if (sodium_init() < 0) return "signature check could not be initialised";
  const auto key_file = base64_decode(public_key_b64);
  const auto sig_file = base64_decode(signature_b64);
  if (!key_file || !sig_file) return "the update's public key or signature is not Base64";
  // Both texts are Base64 around a whole minisign file. The key is on the second line of its file;
  // the signature file has the signature on its second line, the trusted comment on the third and
  // the signature over that comment on the fourth.
  const auto key_lines = lines_of(*key_file);
  const auto sig_lines = lines_of(*sig_file);
  if (key_lines.size() < 2 || sig_lines.size() < 4) {
    return "the update's public key or signature is malformed";
  }
  const auto key = base64_decode(key_lines[1]);
  const auto sig = base64_decode(sig_lines[1]);
  const auto global = base64_decode(sig_lines[3]);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The exact sizes make the fixed offsets below valid: 42 bytes are 2 for the algorithm, 8 for
  // the key id and 32 for the public key; 74 are the same 2 and 8 followed by a signature of 64.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0 || !sig || sig->size() != 74 ||
      !global || global->size() != 64 || sig_lines[2].rfind(kTrusted, 0) != 0) {
    return "the update's public key or signature is malformed";
  }
  // Compares the key ids. They only tell which key was used, which allows a clearer message; the
  // proof is the signature check below.
  if (key->compare(2, 8, *sig, 2, 8) != 0) return "the update was signed with another key";
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  // The two names differ only in case: "ED" signs a digest, "Ed" the data itself.
  const std::string algorithm = sig->substr(0, 2);
  int verified;
  if (algorithm == "ED") {
    // Pre-hashed: the signature covers the BLAKE2b-512 digest of the data.
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
  } else if (algorithm == "Ed") {
    verified = crypto_sign_verify_detached(
        signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  } else {
    return "the update's signature uses an unknown algorithm";
  }
  if (verified != 0) return "the update's signature does not match";
  // The trusted comment is signed together with the signature itself.
  std::string covered(sig->data() + 10, 64);
  // The prefix is not part of what was signed, and lines_of has already taken off the line end, so
  // just the comment's own text is added.
  covered += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), pk) != 0) {
    return "the update's signature does not match";
  }
  return "";
}

std::optional<AvailableUpdate> check_for_update(const UpdaterConfig& config, long timeout_ms,
                                                std::string* error) {
  std::string body;
  std::string failed = http_get(config.endpoint, timeout_ms,
                                [&](std::string_view chunk) {
                                  // Tested before appending, so the body stays within the limit:
                                  // with 1,048,000 bytes held, a chunk of 1,000 would pass
                                  // 1,048,576 and is refused whole.
                                  if (body.size() + chunk.size() > kMaxManifestBytes) return false;
                                  body.append(chunk);
                                  return true;
                                },
                                {});
  if (!failed.empty()) {
    *error = "Release check failed: " + failed;
    return std::nullopt;
  }
  return read_manifest(body, config, error);
}

std::string download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                                 const std::filesystem::path& target,
                                 const DownloadProgress& progress) {
  // Asked first, so that a build without a key does not download a package it could not verify.
  if (trim(config.public_key).empty()) {
    return "Update rejected: this build has no public key to verify packages with";
  }
  std::string package;
  std::string failed = http_get(
      update.url, kDownloadTimeoutMs,
      [&](std::string_view chunk) {
        if (package.size() + chunk.size() > kMaxPackageBytes) return false;
        package.append(chunk);
        // Progress comes in two forms: (bytes, 0) for each chunk received and (0, total) when the
        // length is reported. The receiver adds up the first numbers itself.
        if (progress) progress(chunk.size(), 0);
        return true;
      },
      [&](std::uint64_t total) {
        if (progress) progress(0, total);
      });
  if (!failed.empty()) return "Update download failed: " + failed;
  if (std::string bad = verify_minisign(config.public_key, update.signature, package);
      !bad.empty()) {
    return "Update rejected: " + bad;
  }
  // Only verified bytes reach the disk, and in one rename over the program,
  // so that a crash leaves either version whole. The new file keeps the
  // mode of the one it replaces, so that mode is set first: the program is
  // executable by all whatever the file before it allowed.
  if (::chmod(target.c_str(), 0755) != 0 && errno != ENOENT) {
    return "Update install failed: " + os_error_text(errno);
  }
  if (Status written = write_file_atomically(target, package, 0755); !written.ok()) {
    return "Update install failed: " + written.error();
  }
  return "";
}

}  // namespace quillfen::platform
