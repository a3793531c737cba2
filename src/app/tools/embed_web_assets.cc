// Build tool: compiles the front end's build output into a C++ table.
//
//   embed_web_assets OUTPUT.cc ROOT
//
// Every regular file under ROOT becomes an entry named by its path below
// ROOT with a leading "/", holding the file's bytes compressed with Brotli.
// Files with identical contents share one compressed array.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cc ROOT\n", argv[0]);
    return 2;
  }
  fs::path root = argv[2];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, size_t> blob_of_content;
  std::vector<std::string> blobs;
  struct Entry {
    std::string path;
    size_t blob;
    size_t original_size;
  };
  std::vector<Entry> entries;
  for (const auto& file : files) {
    std::string data = read_file(file);
    auto [it, fresh] = blob_of_content.emplace(data, blobs.size());
    if (fresh) {
      std::string packed = compress(data);
      if (packed.empty() && !data.empty()) {
        std::fprintf(stderr, "cannot compress %s\n", file.c_str());
        return 1;
      }
      blobs.push_back(std::move(packed));
    }
    entries.push_back({"/" + fs::relative(file, root).generic_string(), it->second, data.size()});
  }

  std::ostringstream out;
  out << "// Generated from the front end's build output; do not edit.\n"
      << "#include \"app/web_assets.h\"\n\nnamespace quillfen {\nnamespace {\n";
  for (size_t i = 0; i < blobs.size(); ++i) {
    out << "const unsigned char blob" << i << "[] = {";
    for (size_t j = 0; j < blobs[i].size(); ++j) {
      if (j % 20 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(blobs[i][j])) << ',';
    }
    if (blobs[i].empty()) out << "0";
    out << "\n};\n";
  }
  out << "}  // namespace\n\nconst WebAssetEntry kBuiltinWebAssets[] = {\n";
  for (const auto& e : entries) {
    out << "  {" << c_string(e.path) << ", blob" << e.blob << ", " << blobs[e.blob].size() << ", "
        << e.original_size << "},\n";
  }
  if (entries.empty()) out << "  {nullptr, nullptr, 0, 0},\n";
  out << "};\nconst std::size_t kBuiltinWebAssetCount = " << entries.size()
      << ";\n\n}  // namespace quillfen\n";

  std::string text = out.str();
  // Rewrite only on a change, so that an unchanged front end rebuilds nothing.
  if (fs::exists(argv[1]) && read_file(argv[1]) == text) return 0;
  std::ofstream(argv[1], std::ios::binary) << text;
  return 0;
}
