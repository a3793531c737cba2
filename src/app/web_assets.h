// The compiled-in files of the web user interface and how a request path
// finds one.
//
// The table is generated at build time from the front end's build output
// (ui/dist), or from a minimal stand-in page when there is none; each entry
// is an absolute path and the file's bytes compressed with Brotli. Files are
// decompressed each time they are served.
#ifndef QUILLFEN_APP_WEB_ASSETS_H
#define QUILLFEN_APP_WEB_ASSETS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillfen {

struct WebAssetEntry {
  const char* path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
};

struct LoadedAsset {
  std::string_view path;  // the entry that answered
  std::string bytes;
};

class WebAssetTable {
 public:
  WebAssetTable(const WebAssetEntry* entries, std::size_t count);

  // The entry for a request path: the path itself, then with ".html", then
  // with "/index.html", then "/index.html" (the log list page, which shows
  // routes it does not know as not found). A trailing "/" is dropped first,
  // and "/" means "/index.html". Nothing when even the fallback is missing.
  const WebAssetEntry* resolve(std::string_view request_path) const;

  // The decompressed bytes of resolve's entry; nothing when there is no
  // entry or its bytes do not decompress.
  std::optional<LoadedAsset> load(std::string_view request_path) const;

  std::size_t size() const { return by_path_.size(); }

 private:
  const WebAssetEntry* exact(std::string_view path) const;
  std::unordered_map<std::string_view, const WebAssetEntry*> by_path_;
};

// The generated table of the front end's files (web_assets_table.cc).
extern const WebAssetEntry kBuiltinWebAssets[];
extern const std::size_t kBuiltinWebAssetCount;

// The table compiled into the program.
const WebAssetTable& builtin_web_assets();

// The content type served for a file, from its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace quillfen

#endif  // QUILLFEN_APP_WEB_ASSETS_H
