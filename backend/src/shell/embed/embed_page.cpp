// Build step: compresses the page files of ui/ with brotli and writes them, with the hash source
// of every script file for the content security policy, as a C++ source file of the program.
//   embed_page <ui folder> <output .cpp> <file>...
// Each file is named relative to the ui folder with "/" between folders; it is served under that
// name with a leading "/".
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/script_hash.h"

namespace {

bool is_script(const std::string& name) { return name.ends_with(".js"); }
bool is_page(const std::string& name) { return name.ends_with(".html"); }

// A name that stays inside the ui folder: relative, "/" between non-empty folder names, none of
// them "." or "..".
bool plain_name(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool compress(const std::string& data, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(data.size()));
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// The page's policy blocks inline code, so a page that holds some would not run.
bool has_inline_script(const std::string& html) {
  static const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
  static const std::regex src_attribute(R"(\bsrc\s*=)", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), script_tag), end; it != end; ++it) {
    if (!std::regex_search((*it)[1].str(), src_attribute)) return true;
  }
  static const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  return std::regex_search(html, handler);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: embed_page <ui folder> <output .cpp> <file>...\n";
    return 2;
  }
  std::string ui = argv[1];
  std::ostringstream arrays, table, script_hashes, pages;
  for (int i = 3; i < argc; ++i) {
    std::string name = argv[i], data, packed;
    if (!plain_name(name)) {
      std::cerr << "embed_page: " << name << " is not a plain name inside " << ui << "\n";
      return 1;
    }
    if (!read_file(ui + "/" + name, data)) {
      std::cerr << "embed_page: cannot read " << ui << "/" << name << "\n";
      return 1;
    }
    if (is_page(name)) {
      if (has_inline_script(data)) {
        std::cerr << "embed_page: " << name << " holds inline script; put it in a script file\n";
        return 1;
      }
      pages << "{" << quoted("/" + name) << ", {}}, ";
    }
    if (is_script(name)) script_hashes << quoted(hv::script_hash_source(data)) << ", ";
    if (!compress(data, packed)) {
      std::cerr << "embed_page: cannot compress " << name << "\n";
      return 1;
    }
    arrays << "const unsigned char kFile" << i << "[] = {";
    for (size_t b = 0; b < packed.size(); ++b) {
      arrays << (b % 20 == 0 ? "\n    " : " ")
             << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    arrays << "\n};\n";
    table << "          {" << quoted("/" + name) << ", {reinterpret_cast<const char*>(kFile" << i
          << "), sizeof(kFile" << i << ")}, " << data.size() << "},\n";
  }

  std::ostringstream out;
  out << "// Made by embed_page from the files of ui/; not to be edited.\n"
      << "#include \"shell/embedded_assets.h\"\n\n"
      << "namespace hv {\nnamespace {\n\n"
      << arrays.str() << "\n}  // namespace\n\n"
      << "EmbeddedAssets built_page() {\n"
      << "  return EmbeddedAssets({\n"
      << table.str() << "      },\n"
      << "      {" << script_hashes.str() << "}, {" << pages.str() << "});\n"
      << "}\n\n}  // namespace hv\n";

  // Written through a temporary file so an interrupted build leaves no half file behind.
  std::string target = argv[2], temp = target + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
      std::cerr << "embed_page: cannot write " << temp << "\n";
      return 1;
    }
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    std::cerr << "embed_page: cannot write " << target << "\n";
    return 1;
  }
  return 0;
}
