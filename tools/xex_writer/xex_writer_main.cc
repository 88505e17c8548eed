// xex_writer: writes a synthetic executable image and, optionally, a delta patch for it.
//
//   xex_writer --out DIR [--title-id HEX] [--version HEX] [--patch-version HEX] [--entry HEX]
//              [--image-base HEX] [--image-size HEX] [--stack-size HEX]
//              [--compression none|basic|lzx] [--encrypt retail|devkit]
//              [--import LIBRARY:ORDINAL:var|thunk:ADDRESS]...
//              [--tls SLOTS[:RAW_ADDRESS:DATA_SIZE:RAW_SIZE]]
//              [--resource NAME:ADDRESS:FILE]...
//
// The image begins with an image header mark ("MZ") and holds a recognisable pattern at the
// entry point; the patch changes a few bytes of it. DIR receives "default.xex" and, with
// --patch-version, "default.xexp". Each --import adds one import record of LIBRARY ("xam.xex",
// "xboxkrnl.exe"): a variable (whose word the loader fills) or a function thunk, at a guest ADDRESS
// inside the image; ORDINAL and ADDRESS are hexadecimal. --tls writes a TLS header: its slot count
// and, optionally, the guest address and size of the raw data that starts each thread's TLS data
// area and that area's size (all hexadecimal; 0 when not given). Each --resource places the bytes
// of FILE in the image at the guest ADDRESS (hexadecimal; 0 puts them after the image) and lists
// them under NAME (at most 8 characters) in the resource-info header.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/xex_writer/xex_writer.h"

namespace {

using qov::tools::XexPatchOptions;
using qov::tools::XexWriteOptions;
namespace xex = qov::system::xex;

bool ParseHex(const char* text, uint32_t* value) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 16);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The colon-separated fields of an option's value.
std::vector<std::string> SplitFields(const char* text) {
  const std::string value = text;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; (colon = value.find(':', start)) != std::string::npos; start = colon + 1)
    parts.push_back(value.substr(start, colon - start));
  parts.push_back(value.substr(start));
  return parts;
}

// LIBRARY:ORDINAL:var|thunk:ADDRESS, added to the library's records (libraries in first-use order).
bool ParseImport(const char* text, std::vector<qov::system::ImportLibrary>* imports) {
  const std::vector<std::string> parts = SplitFields(text);
  uint32_t ordinal = 0, address = 0;
  if (parts.size() != 4 || parts[0].empty() || !ParseHex(parts[1].c_str(), &ordinal) ||
      ordinal > 0xFFFF || (parts[2] != "var" && parts[2] != "thunk") ||
      !ParseHex(parts[3].c_str(), &address)) {
    return false;
  }
  qov::system::ImportLibrary* library = nullptr;
  for (auto& existing : *imports) {
    if (existing.name == parts[0])
      library = &existing;
  }
  if (!library) {
    library = &imports->emplace_back();
    library->name = parts[0];
  }
  library->records.push_back(
      {address, static_cast<uint8_t>(parts[2] == "var" ? 0 : 1), static_cast<uint16_t>(ordinal)});
  return true;
}

// SLOTS[:RAW_ADDRESS:DATA_SIZE:RAW_SIZE], hexadecimal.
bool ParseTls(const char* text, qov::system::TlsInfo* tls) {
  const std::vector<std::string> parts = SplitFields(text);
  if (parts.size() != 1 && parts.size() != 4)
    return false;
  uint32_t fields[4] = {};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!ParseHex(parts[i].c_str(), &fields[i]))
      return false;
  }
  *tls = {fields[0], fields[1], fields[2], fields[3]};
  return true;
}

// NAME:ADDRESS:FILE; the file is read whole.
bool ParseResource(const char* text, std::vector<qov::tools::XexResource>* resources) {
  const std::string value = text;
  const size_t first = value.find(':');
  const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  if (second == std::string::npos)
    return false;
  qov::tools::XexResource resource;
  resource.name = value.substr(0, first);
  if (resource.name.empty() || resource.name.size() > 8 ||
      !ParseHex(value.substr(first + 1, second - first - 1).c_str(), &resource.address)) {
    return false;
  }
  std::ifstream in(value.substr(second + 1), std::ios::binary);
  if (!in)
    return false;
  resource.bytes.assign(std::istreambuf_iterator<char>(in), {});
  resources->push_back(std::move(resource));
  return true;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: xex_writer --out DIR [--title-id HEX] [--version HEX] [--patch-version HEX]\n"
      "       [--entry HEX] [--image-base HEX] [--image-size HEX] [--stack-size HEX]\n"
      "       [--compression none|basic|lzx] [--encrypt retail|devkit]\n"
      "       [--import LIBRARY:ORDINAL:var|thunk:ADDRESS]...\n"
      "       [--tls SLOTS[:RAW_ADDRESS:DATA_SIZE:RAW_SIZE]]\n"
      "       [--resource NAME:ADDRESS:FILE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  XexWriteOptions options;
  options.compression = xex::Compression::kBasic;
  uint32_t image_size = 0x10000;
  uint32_t patch_version = 0;
  bool patch = false;
  std::string out_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto hex = [&](uint32_t* target) {
      if (!value || !ParseHex(value, target)) return false;
      ++i;
      return true;
    };
    uint32_t stack = 0;
    if (arg == "--out" && value) {
      out_dir = value;
      ++i;
    } else if (arg == "--title-id") {
      if (!hex(&options.title_id)) return Usage();
    } else if (arg == "--version") {
      if (!hex(&options.version)) return Usage();
      options.base_version = options.version;
    } else if (arg == "--patch-version") {
      if (!hex(&patch_version)) return Usage();
      patch = true;
    } else if (arg == "--entry") {
      if (!hex(&options.entry_point)) return Usage();
    } else if (arg == "--image-base") {
      if (!hex(&options.image_base)) return Usage();
    } else if (arg == "--image-size") {
      if (!hex(&image_size)) return Usage();
    } else if (arg == "--stack-size") {
      if (!hex(&stack)) return Usage();
      options.default_stack_size = stack;
    } else if (arg == "--compression" && value) {
      std::string c = value;
      ++i;
      if (c == "none") options.compression = xex::Compression::kNone;
      else if (c == "basic") options.compression = xex::Compression::kBasic;
      else if (c == "lzx") options.compression = xex::Compression::kLzx;
      else return Usage();
    } else if (arg == "--import" && value) {
      if (!ParseImport(value, &options.imports))
        return Usage();
      ++i;
    } else if (arg == "--tls" && value) {
      qov::system::TlsInfo tls;
      if (!ParseTls(value, &tls))
        return Usage();
      options.tls = tls;
      ++i;
    } else if (arg == "--resource" && value) {
      if (!ParseResource(value, &options.resources)) {
        std::fprintf(stderr, "xex_writer: bad resource %s\n", value);
        return Usage();
      }
      ++i;
    } else if (arg == "--encrypt" && value) {
      std::string k = value;
      ++i;
      options.encrypt = true;
      if (k == "retail") {
        options.console_key = *qov::system::ParseAesKey("20B185A59D28FDC340583FBB0896BF91");
      } else if (k != "devkit") {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (out_dir.empty() || image_size < 0x1000) return Usage();

  std::vector<uint8_t> image(image_size, 0);
  image[0] = 'M';
  image[1] = 'Z';
  if (options.entry_point >= options.image_base &&
      options.entry_point - options.image_base + 16 <= image_size) {
    const char mark[] = "sample entry\0\0\0";
    std::memcpy(image.data() + (options.entry_point - options.image_base), mark, 16);
  }
  std::filesystem::create_directories(out_dir);
  std::vector<uint8_t> file;
  try {
    file = qov::tools::WriteXex(image, options);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "xex_writer: %s\n", error.what());
    return 1;
  }
  if (!WriteFile(std::filesystem::path(out_dir) / "default.xex", file)) {
    std::fprintf(stderr, "xex_writer: cannot write %s/default.xex\n", out_dir.c_str());
    return 1;
  }
  if (patch) {
    qov::system::ImageKeys keys;
    keys.xex2 = {options.console_key};
    qov::system::ExecutableImage base;
    std::string error;
    if (!qov::system::DecodeXex(file, keys, &base, &error)) {
      std::fprintf(stderr, "xex_writer: the written image does not decode: %s\n", error.c_str());
      return 1;
    }
    std::vector<uint8_t> updated = image;
    const char note[] = "title update";
    std::memcpy(updated.data() + 0x100, note, sizeof(note));
    XexWriteOptions new_headers = options;
    new_headers.version = patch_version;
    XexPatchOptions po;
    po.target_version = patch_version;
    po.encrypt = options.encrypt;
    po.console_key = options.console_key;
    auto patch_file = qov::tools::WriteXexPatch(base, updated, new_headers, po);
    if (!WriteFile(std::filesystem::path(out_dir) / "default.xexp", patch_file)) {
      std::fprintf(stderr, "xex_writer: cannot write %s/default.xexp\n", out_dir.c_str());
      return 1;
    }
  }
  return 0;
}
