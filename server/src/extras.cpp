/*
 * Answers requests for stored uploads and update files by mapping a single name in the URL to a
 * file on disk. serve_files cuts off the query, picks the area by path prefix, checks method and
 * name, and returns either an error or a reply that carries the headers and the file's path. An
 * empty result means the path belongs to neither area and the caller must answer it. Uploads also
 * need a database record, which supplies the name on disk and decides whether a browser may show
 * the file.
 */
#include "extras.hpp"

#include <cctype>
#include <cstdio>

#include "text_checks.hpp"

namespace tarnholm::server {

namespace {

// The name is joined to a folder, so slashes, a leading dot and ".." are refused. Percent signs
// are refused too, and since nothing is decoded first, an escaped slash cannot slip through.
bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return name.find("..") == std::string_view::npos;
}

}  // namespace

struct Extras::Impl {
  // Both references are kept for the life of the object, so the storage and the configuration must
  // outlive it.
  Storage& db;
  const Config& cfg;
  // Worked out once at construction, because Config::uploads_dir returns a temporary and the
  // accessor hands out a reference.
  std::filesystem::path uploads;
};

Extras::Extras(Storage& db, const Config& cfg)
    : impl_(new Impl{db, cfg, cfg.uploads_dir()}) {}
// Defined where Impl is complete, as the unique_ptr needs to delete it.
Extras::~Extras() = default;

const std::filesystem::path& Extras::uploads_dir() const { return impl_->uploads; }

std::optional<Reply> Extras::serve_files(const Request& req) {
  std::string_view target = req.target();
  auto q = target.find('?');
  // Without a query q is npos and substr takes the whole target.
  std::string_view path = target.substr(0, q);
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (path.rfind("/uploads/", 0) == 0) {
    if (!get) return error_response(http::status::method_not_allowed, "method not allowed", req.version());
    std::string name(path.substr(9));
    if (!safe_file_name(name)) return error_response(http::status::not_found, "not found", req.version());
    auto rec = impl_->db.misc().upload(name);
    if (!rec) return error_response(http::status::not_found, "not found", req.version());
    // The path uses the name from the record, not the one in the request.
    auto stored = impl_->uploads / rec->stored_name;
    std::error_code fs_ec;
    // The error_code form does not throw, so a record whose file is gone or unreadable ends as a
    // plain 404.
    if (!std::filesystem::is_regular_file(stored, fs_ec)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    Response res{http::status::ok, req.version()};
    res.set("X-Content-Type-Options", "nosniff");
    // Should the file be opened as a page, it can load nothing and run no scripts.
    res.set("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set(http::field::cache_control, "private, max-age=31536000, immutable");
    if (rec->inline_image) {
      res.set(http::field::content_type, rec->content_type);
    } else {
      // Anything that is not a picture is only ever downloaded, never shown in our origin.
      res.set(http::field::content_type, "application/octet-stream");
      std::string encoded;
      for (unsigned char c : rec->original_name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
          encoded += static_cast<char>(c);
        } else {
          // Room for the percent sign, two hex digits and the terminator; a space becomes "%20".
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          encoded += buf;
        }
      }
      res.set(http::field::content_disposition, "attachment; filename*=UTF-8''" + encoded);
    }
    return Reply(std::move(res), stored);
  }

  if (path.rfind("/updates/", 0) == 0) {
    if (!get) return error_response(http::status::method_not_allowed, "method not allowed", req.version());
    std::string name(path.substr(9));
    // An empty folder must be caught before the join, or the name would resolve against the
    // working directory.
    if (impl_->cfg.updates_dir.empty() || !safe_file_name(name)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    auto file = impl_->cfg.updates_dir / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    Response res{http::status::ok, req.version()};
    bool feed = name == "latest.json";
    res.set(http::field::content_type, feed ? "application/json" : "application/octet-stream");
    // The feed is revalidated on each use so a new release shows up at once; the other files may
    // be an hour old.
    res.set(http::field::cache_control, feed ? "no-cache" : "public, max-age=3600");
    res.set("X-Content-Type-Options", "nosniff");
    return Reply(std::move(res), file);
  }
  return std::nullopt;
}

}  // namespace tarnholm::server
