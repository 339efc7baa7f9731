// Packs the built page bundle into the host executable: every file is compressed with brotli into
// one blob, and a perfect hash over the paths becomes a constant table. Outputs are rewritten only
// when their content changes, so an unchanged bundle costs no recompile or relink.
//
//   tarnholm-bundle-pack <bundle dir> <output dir>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/bundle_table.hpp"

namespace fs = std::filesystem;
using tarnholm::host::bundle_hash;

namespace {

struct File {
  std::string key;  // "/static/app.js"
  fs::path source;
  std::string compressed;
  std::uint32_t raw_size = 0;
  std::uint32_t offset = 0;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& content) {
  if (fs::exists(path) && read_all(path) == content) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Hash and displace: keys are spread over buckets, and each bucket (largest first) searches for
// a seed that puts all of its keys into free slots.
bool build_perfect_hash(const std::vector<File>& files, std::uint32_t slot_count,
                        std::uint32_t bucket_count, std::vector<std::uint32_t>& seeds,
                        std::vector<int>& slot_of_file) {
  std::vector<std::vector<int>> buckets(bucket_count);
  for (int i = 0; i < static_cast<int>(files.size()); ++i) {
    buckets[bundle_hash(files[i].key, 0) % bucket_count].push_back(i);
  }
  std::vector<std::uint32_t> order(bucket_count);
  for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> taken(slot_count, false);
  seeds.assign(bucket_count, 0);
  slot_of_file.assign(files.size(), -1);
  for (auto b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t seed = 1; seed < 1'000'000 && !placed; ++seed) {
      std::vector<std::uint32_t> slots;
      bool ok = true;
      for (int f : buckets[b]) {
        auto s = bundle_hash(files[f].key, seed) % slot_count;
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        taken[slots[i]] = true;
        slot_of_file[buckets[b][i]] = static_cast<int>(slots[i]);
      }
      seeds[b] = seed;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: tarnholm-bundle-pack <bundle dir> <output dir>\n";
    return 2;
  }
  fs::path source = argv[1];
  fs::path out_dir = argv[2];
  fs::create_directories(out_dir);

  std::vector<File> files;
  std::string manifest;
  if (fs::is_directory(source)) {
    for (const auto& item : fs::recursive_directory_iterator(source)) {
      if (!item.is_regular_file()) continue;
      File f;
      f.key = "/" + fs::relative(item.path(), source).generic_string();
      f.source = item.path();
      files.push_back(std::move(f));
    }
  } else {
    std::cerr << "tarnholm-bundle-pack: no bundle at " << source
              << "; the host will serve that folder at run time instead\n";
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; });
  for (const auto& f : files) {
    manifest += f.key + " " + std::to_string(fs::file_size(f.source)) + " " +
                std::to_string(fs::last_write_time(f.source).time_since_epoch().count()) + "\n";
  }
  // Brotli at full quality is slow; skip all work when no file changed since the last run.
  auto stamp = out_dir / "bundle.manifest";
  if (fs::exists(stamp) && read_all(stamp) == manifest && fs::exists(out_dir / "bundle_table.cpp") &&
      fs::exists(out_dir / "bundle.bin")) {
    return 0;
  }

  std::string blob;
  for (auto& f : files) {
    auto raw = read_all(f.source);
    f.raw_size = static_cast<std::uint32_t>(raw.size());
    f.compressed = compress(raw);
    f.offset = static_cast<std::uint32_t>(blob.size());
    blob += f.compressed;
  }

  auto n = static_cast<std::uint32_t>(files.size());
  std::uint32_t slot_count = n;
  std::uint32_t bucket_count = n == 0 ? 0 : n / 4 + 1;
  std::vector<std::uint32_t> seeds;
  std::vector<int> slot_of_file;
  if (n > 0) {
    while (!build_perfect_hash(files, slot_count, bucket_count, seeds, slot_of_file)) ++slot_count;
  }

  // The blob goes in through the assembler, which is far faster than a giant array literal. The
  // digest line makes the assembly file change whenever the blob does, so it gets rebuilt.
  auto blob_path = out_dir / "bundle.bin";
  write_if_changed(blob_path, blob);
  std::size_t digest = std::hash<std::string>{}(blob);
  std::ostringstream s;
  s << "/* generated by tarnholm-bundle-pack; blob digest " << digest << " size " << blob.size()
    << " */\n"
    << "  .section .rodata\n  .balign 16\n  .globl tarnholm_bundle_blob\n"
    << "tarnholm_bundle_blob:\n  .incbin \"" << blob_path.generic_string() << "\"\n  .byte 0\n"
#if defined(__linux__)
    << "  .section .note.GNU-stack,\"\",@progbits\n"
#endif
    ;
  write_if_changed(out_dir / "bundle_blob.S", s.str());

  std::ostringstream t;
  t << "// generated by tarnholm-bundle-pack from the built page bundle; do not edit\n"
    << "#include \"core/bundle_table.hpp\"\n\n"
    << "extern \"C\" const unsigned char tarnholm_bundle_blob[];\n\n"
    << "namespace tarnholm::host {\nnamespace {\n\n";
  std::vector<const File*> by_slot(slot_count, nullptr);
  for (std::uint32_t i = 0; i < n; ++i) by_slot[slot_of_file[i]] = &files[i];
  t << "const BundleEntry kSlots[] = {\n";
  for (const auto* f : by_slot) {
    if (f == nullptr) {
      t << "    {nullptr, 0, 0, 0, 0},\n";
    } else {
      t << "    {" << c_string(f->key) << ", " << f->key.size() << "u, " << f->offset << "u, "
        << f->compressed.size() << "u, " << f->raw_size << "u},\n";
    }
  }
  if (slot_count == 0) t << "    {nullptr, 0, 0, 0, 0},\n";
  t << "};\n\nconst std::uint32_t kSeeds[] = {";
  for (auto seed : seeds) t << seed << "u, ";
  if (seeds.empty()) t << "0u";
  t << "};\n\nconst BundleTable kTable{kSlots, kSeeds, " << slot_count << "u, " << bucket_count
    << "u, tarnholm_bundle_blob};\n\n}  // namespace\n\n"
    << "const BundleTable* embedded_bundle_table() noexcept { return "
    << (n == 0 ? "nullptr" : "&kTable") << "; }\n\n}  // namespace tarnholm::host\n";
  write_if_changed(out_dir / "bundle_table.cpp", t.str());
  write_if_changed(stamp, manifest);
  std::cerr << "tarnholm-bundle-pack: " << n << " files, " << blob.size() << " bytes compressed\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << "tarnholm-bundle-pack: " << e.what() << "\n";
  return 1;
}
