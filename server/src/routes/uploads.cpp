// Uploaded files: a multipart body (already spooled to disk by the HTTP layer) becomes a stored
// file with a random name; pictures are recognised by their bytes, never by what the sender says.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "api_common.hpp"
#include "crypto.hpp"
#include "image_size.hpp"
#include "routes/routes.hpp"
#include "text_checks.hpp"

namespace tarnholm::server {
namespace {

using Call = Api::Call;

// What the bytes are, whatever the sender called them. Only formats browsers show as pictures
// without running anything count as images (SVG can carry script, so it is never one).
std::string sniff_image(const std::string& b) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && std::string_view(b).substr(at, sig.size()) == sig;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return "";
}

std::string extension_for(const std::string& type) {
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  return ".bin";
}

// A display name only: no folders, no control characters, bounded length.
std::string clean_name(std::string name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f && c != '"') out += static_cast<char>(c);
  }
  while (!out.empty() && (out[0] == '.' || out[0] == ' ')) out.erase(0, 1);
  if (out.size() > 200) out = out.substr(out.size() - 200);
  return out.empty() ? "file" : out;
}

// One part of a multipart/form-data body that waits in a file: its fields, and where its data
// lies in the file. A large file part is never held in memory.
struct FilePart {
  std::string name, filename, content_type;
  std::uint64_t begin = 0, end = 0;
};

// The headers of one part (Content-Disposition, Content-Type) are short; more is refused.
constexpr std::size_t kMaxPartHeadBytes = 8 * 1024;
constexpr std::size_t kMaxParts = 16;

std::string read_range(std::ifstream& in, std::uint64_t at, std::size_t n) {
  std::string out(n, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

void parse_part_head(const std::string& head, FilePart& p) {
  std::size_t line_start = 0;
  while (line_start < head.size()) {
    auto line_end = head.find("\r\n", line_start);
    std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos
                                                                               : line_end - line_start);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      if (key == "content-disposition") {
        p.name = header_param(value, "name").value_or("");
        p.filename = header_param(value, "filename").value_or("");
      } else if (key == "content-type") {
        auto b = value.find_first_not_of(' ');
        p.content_type = b == std::string::npos ? "" : value.substr(b);
      }
    }
    if (line_end == std::string::npos) break;
    line_start = line_end + 2;
  }
}

std::vector<FilePart> scan_multipart(const std::string& content_type, const std::filesystem::path& file) {
  std::vector<FilePart> parts;
  auto boundary = header_param(content_type, "boundary", 200);
  if (!boundary || boundary->empty() || boundary->size() > 70 + 130) return parts;
  std::ifstream in(file, std::ios::binary);
  if (!in) return parts;
  // Every delimiter is CRLF "--" boundary; the first one has no CRLF in front, so the scan runs
  // over the file as if it began with one (offset 2 of this stream is offset 0 of the file).
  const std::string delim = "\r\n--" + *boundary;
  std::vector<std::uint64_t> found;  // stream offsets of delimiters
  std::string window = "\r\n";
  std::uint64_t base = 0;
  std::vector<char> chunk(64 * 1024);
  while (found.size() <= kMaxParts) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    window.append(chunk.data(), got);
    std::size_t at = 0;
    while ((at = window.find(delim, at)) != std::string::npos && found.size() <= kMaxParts) {
      found.push_back(base + at);
      at += delim.size();
    }
    if (got == 0) break;
    // Keep just enough of the tail for a delimiter split across two reads.
    std::size_t keep = std::min(window.size(), delim.size() - 1);
    base += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  for (std::size_t i = 0; i + 1 < found.size(); ++i) {
    std::uint64_t after = found[i] + delim.size() - 2;  // file offset just past the delimiter
    if (read_range(in, after, 2) != "\r\n") break;
    std::string head = read_range(in, after + 2, kMaxPartHeadBytes + 4);
    auto head_end = head.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    FilePart p;
    parse_part_head(head.substr(0, head_end), p);
    p.begin = after + 2 + head_end + 4;
    p.end = found[i + 1] - 2;
    if (p.end < p.begin) break;
    parts.push_back(std::move(p));
  }
  return parts;
}

// Copies bytes [begin, end) of `from` to `path` and makes it durable before it gets its name.
void copy_range_durably(const std::filesystem::path& from, std::uint64_t begin, std::uint64_t end,
                        const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".part";
  int in = ::open(from.c_str(), O_RDONLY);
  int fd = in < 0 ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (in >= 0) ::close(in);
    throw std::runtime_error("cannot store the upload");
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (std::uint64_t at = begin; ok && at < end;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
    auto n = ::pread(in, buf.data(), want, static_cast<off_t>(at));
    ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      auto w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    at += n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  ::close(in);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot store the upload");
  }
  std::filesystem::rename(tmp, path);
}

// The body is spooled to disk, so this is only a ceiling: the file and its multipart framing.
std::uint64_t upload_body_limit(const Config& cfg) { return cfg.max_upload_bytes + 64 * 1024; }

ApiResponse upload(Call& c) {
  const ApiRequest& req = c.req;
  const Config& cfg = c.api.cfg;
  const Id user = c.me.user;
  const auto uploads = cfg.uploads_dir();
  if (req.content_type.find("multipart/form-data") == std::string::npos) {
    return api_error(400, "send the file as multipart/form-data in a field named \"file\"");
  }
  std::filesystem::create_directories(uploads);
  // The body normally waits in a spool file already; one given in memory is put in one.
  std::filesystem::path body_file = req.body_file;
  std::unique_ptr<std::filesystem::path, void (*)(std::filesystem::path*)> cleanup(nullptr, [](std::filesystem::path* p) {
    std::error_code ignored;
    std::filesystem::remove(*p, ignored);
    delete p;
  });
  if (body_file.empty()) {
    std::filesystem::create_directories(cfg.spool_dir());
    body_file = cfg.spool_dir() / ("spool-" + crypto::random_token(12));
    std::ofstream out(body_file, std::ios::binary);
    out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
    cleanup.reset(new std::filesystem::path(body_file));
  }
  auto parts = scan_multipart(req.content_type, body_file);
  const FilePart* file = nullptr;
  for (const auto& p : parts) {
    if (p.name == "file") file = &p;
  }
  if (!file) return api_error(400, "send the file as multipart/form-data in a field named \"file\"");
  std::uint64_t size = file->end - file->begin;
  if (size > cfg.max_upload_bytes) {
    return api_error(413, "the file is too large (at most " +
                              std::to_string(cfg.max_upload_bytes >> 20) + " MiB)");
  }
  if (size == 0) return api_error(400, "the file is empty");
  if (static_cast<std::uint64_t>(c.api.db.misc().uploaded_bytes(user)) + size > cfg.upload_quota_bytes) {
    return api_error(413, "your uploads have used up your space on this server (" +
                              std::to_string(cfg.upload_quota_bytes >> 20) + " MiB)");
  }
  auto q = req.query.find("image");
  bool want_image = q != req.query.end() && q->second == "1";
  std::string image_type;
  {
    std::ifstream in(body_file, std::ios::binary);
    image_type = sniff_image(read_range(in, file->begin, static_cast<std::size_t>(std::min<std::uint64_t>(size, 16))));
  }
  if (!image_type.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    auto dims = image_size(image_type, [&](std::uint64_t at, std::size_t n) {
      if (at >= size) return std::string();
      return read_range(in, file->begin + at, static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at)));
    });
    if (dims && !image_size_allowed(*dims)) {
      return api_error(400, "the picture is too large (at most " + std::to_string(kMaxImageSide) +
                                " pixels a side and " + std::to_string(kMaxImagePixels / 1'000'000) +
                                " megapixels)");
    }
    // A header that cannot be read is no picture to show; it is kept as a plain file.
    if (!dims) image_type.clear();
  }
  if (want_image && image_type.empty()) {
    return api_error(400, "only PNG, JPEG, GIF and WebP pictures can be sent as images");
  }
  UploadRec rec;
  rec.inline_image = !image_type.empty();
  rec.stored_name = crypto::random_token(18) + extension_for(image_type);
  rec.original_name = clean_name(file->filename);
  rec.size = static_cast<std::int64_t>(size);
  if (rec.inline_image) {
    rec.content_type = image_type;
  } else {
    // The sender's word is kept for display only, and never as a picture type.
    rec.content_type = is_mime_type(file->content_type) &&
                               file->content_type.rfind("image/", 0) != 0
                           ? file->content_type
                           : "application/octet-stream";
  }
  copy_range_durably(body_file, file->begin, file->end, uploads / rec.stored_name);
  c.api.db.misc().record_upload(user, rec);
  return ok_json({{"url", "/uploads/" + rec.stored_name},
                  {"name", rec.original_name},
                  {"content_type", rec.content_type},
                  {"size", rec.size}},
                 201);
}

const RouteRow kRoutes[] = {
    {"POST", "/uploads", Auth::user, upload_body_limit, upload},
};

}  // namespace

RouteTable routes_uploads() { return kRoutes; }

}  // namespace tarnholm::server
