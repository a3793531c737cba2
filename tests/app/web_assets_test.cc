// The asset lookup over a small table, and the table compiled into the
// program.
#include "app/web_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace quillfen {
namespace {

// Compressed contents live as long as the test's table.
struct Fixture {
  // A deque keeps its elements in place as it grows, and the entries point into them. A vector
  // would move its strings, and the bytes of a short one move with it, leaving the entries with
  // dangling pointers.
  std::deque<std::string> blobs;
  std::vector<WebAssetEntry> entries;

  // Compresses the content and records an entry with the compressed length followed by the plain
  // one; "list page" has a plain length of 9. The path is kept as a pointer, so it must outlive
  // the table, as the literals here do. Add everything before building a WebAssetTable, which is
  // given the address of the entries.
  void add(const char* path, const std::string& content) {
    // The encoder takes this as the room available and overwrites it with the length it used. The
    // buffer is then cut to that, so no padding follows the compressed data.
    size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const uint8_t*>(content.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    blobs.push_back(out);
    entries.push_back({path, reinterpret_cast<const unsigned char*>(blobs.back().data()),
                       blobs.back().size(), content.size()});
  }
};

// The cases cover an exact path, a path that needs ".html", one that needs "/index.html", and the
// list page for the rest. A trailing slash is ignored, but case counts: "/Settings" does not find
// "/settings.html". An unknown path gets the list page although a 404 page is in the table.
TEST(WebAssets, LookupFallsBackThroughSuffixesToTheListPage) {
  Fixture f;
  f.add("/index.html", "list page");
  f.add("/settings.html", "settings page");
  f.add("/docs/index.html", "docs");
  f.add("/404.html", "not found");
  f.add("/_not-found.html", "not found");
  f.add("/assets/app.js", "js");
  WebAssetTable table(f.entries.data(), f.entries.size());

  struct Case {
    const char* request;
    const char* served_from;
  } cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/docs", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/no/such/page", "/index.html"},
      {"/Settings", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = table.load(c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, c.served_from);
  }
  EXPECT_EQ(table.load("/settings")->bytes, "settings page");
  EXPECT_EQ(table.load("/404.html")->bytes, table.load("/_not-found.html")->bytes);
}

TEST(WebAssets, NothingWithoutTheListPage) {
  Fixture f;
  f.add("/settings.html", "settings page");
  WebAssetTable table(f.entries.data(), f.entries.size());
  // The last fallback is itself an entry of the table. Without it an unknown path yields nothing,
  // while pages that are present are still found.
  EXPECT_FALSE(table.load("/missing").has_value());
  EXPECT_TRUE(table.load("/settings").has_value());
}

TEST(WebAssets, BuiltInTableServesTheListPage) {
  auto page = builtin_web_assets().load("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes.find("<title>Quillfen</title>"), std::string::npos);
  // The asset carries the path it was found under, not the "/" that was asked for, and the type is
  // told from that path's ending.
  EXPECT_EQ(mime_type_for(page->path), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/favicon.ico"), "image/x-icon");
}

}  // namespace
}  // namespace quillfen
