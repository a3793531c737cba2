// The updater: the release manifest on the maker's site, the signed package
// it names, and replacing the program with that package.
//
// The manifest is a JSON document with the latest `version`, its release
// notes (`notes`, or `body`) and, under `platforms`, per platform the
// package address (`url`) and its minisign signature (`signature`, the
// Base64 text of a .sig file). A package is installed only after its
// signature has been verified with the built-in public key (the Base64 text
// of a minisign public key file); with no key configured nothing can be
// installed. On Linux the package is the new program file: it replaces the
// running executable in one rename, and the program is then restarted.
#ifndef QUILLFEN_PLATFORM_UPDATER_H
#define QUILLFEN_PLATFORM_UPDATER_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::platform {

struct UpdaterConfig {
  std::string endpoint;         // the manifest's address
  std::string public_key;       // Base64 of a minisign public key file
  std::string platform;         // key under `platforms`, e.g. "linux-x86_64"
  std::string current_version;  // e.g. "0.9.0"
};

struct AvailableUpdate {
  std::string version;
  std::string body;      // release notes, may be empty
  std::string raw_json;  // the whole manifest
  std::string url;       // the package
  std::string signature;
};

// The platform key of this build ("linux-x86_64", "linux-aarch64", ...).
std::string current_platform_key();

// True when `candidate` is a newer semantic version than `current` (a
// leading "v" is allowed; pre-releases order before their release).
bool is_newer_version(std::string_view candidate, std::string_view current);

// Reads a manifest; nothing newer gives std::nullopt. Errors name the
// problem ("Release manifest is not valid JSON" and the like) in `error`.
std::optional<AvailableUpdate> read_manifest(std::string_view manifest, const UpdaterConfig& config,
                                             std::string* error);

// Verifies a minisign signature (both the legacy and the pre-hashed form,
// and the signature of the trusted comment). Empty on success, else why not.
std::string verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                            std::string_view data);

// Fetches the manifest (time-out `timeout_ms`) and reads it.
std::optional<AvailableUpdate> check_for_update(const UpdaterConfig& config, long timeout_ms,
                                                std::string* error);

// Progress of a download: the first call has `chunk` 0 and the total length
// when known (0 otherwise); then one call per received chunk.
using DownloadProgress = std::function<void(std::uint64_t chunk, std::uint64_t total)>;

// Downloads the package, verifies it and puts it in place of `target` (the
// running executable) with one rename. Empty on success, else the error.
std::string download_and_install(const UpdaterConfig& config, const AvailableUpdate& update,
                                 const std::filesystem::path& target,
                                 const DownloadProgress& progress);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_UPDATER_H
