/*
 * Maps a request path to a compiled-in entry and unpacks its bytes on demand. The table holds only
 * views and pointers into the entry array; load goes through resolve, which tries a few spellings
 * of the path, and fills a new buffer on each call.
 */
#include "app/web_assets.h"

#include <brotli/decode.h>

namespace quillfen {

// The keys are views of the entries' own path texts, so the array must outlive the table. For a
// duplicate path the first entry stays.
WebAssetTable::WebAssetTable(const WebAssetEntry* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) by_path_.emplace(entries[i].path, &entries[i]);
}

const WebAssetEntry* WebAssetTable::exact(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

const WebAssetEntry* WebAssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") path = "/index.html";
  // For "/settings/" the tries are "/settings", "/settings.html" and "/settings/index.html", then
  // the fallback.
  if (const auto* found = exact(path)) return found;
  if (const auto* found = exact(path + ".html")) return found;
  if (const auto* found = exact(path + "/index.html")) return found;
  return exact("/index.html");
}

std::optional<LoadedAsset> WebAssetTable::load(std::string_view request_path) const {
  const WebAssetEntry* entry = resolve(request_path);
  if (entry == nullptr) return std::nullopt;
  // The path is the entry's, not the request's, so its extension is that of the file found.
  LoadedAsset asset{entry->path, std::string(entry->original_size, '\0')};
  size_t size = asset.bytes.size();
  // size goes in as the room in the buffer and comes out as the bytes written; a shorter result is
  // refused too.
  if (BrotliDecoderDecompress(entry->size, entry->data, &size,
                              reinterpret_cast<uint8_t*>(asset.bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->original_size) {
    return std::nullopt;
  }
  return asset;
}

const WebAssetTable& builtin_web_assets() {
  static const WebAssetTable table(kBuiltinWebAssets, kBuiltinWebAssetCount);
  return table;
}

std::string_view mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".map", "application/json"},
  };
  // The dot is part of the match, so "app.js.map" gets the ".map" type. Case counts: "logo.PNG"
  // gets the default.
  for (const auto& [ext, type] : types) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace quillfen
