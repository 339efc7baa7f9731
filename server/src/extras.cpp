#include "extras.hpp"

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "api_common.hpp"
#include "client_json.hpp"
#include "crypto.hpp"
#include "text_checks.hpp"

namespace tarnholm::server {
namespace websocket = beast::websocket;
using json = nlohmann::json;

namespace {

ApiResponse json_answer(int status, const json& j) {
  ApiResponse r;
  r.status = status;
  r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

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

bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return name.find("..") == std::string_view::npos;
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

using Url = HttpUrl;

// One blocking HTTP/1.1 exchange with a service we were configured to use.
http::response<http::string_body> http_exchange(const Url& u, http::request<http::string_body> req,
                                                int timeout_seconds) {
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(timeout_seconds));
  stream.connect(resolver.resolve(u.host, u.port));
  req.set(http::field::host, u.host + ":" + u.port);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(32 * 1024 * 1024);
  http::read(stream, buffer, parser);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return parser.release();
}

// Relays one WebSocket between a browser and the media server, message by message.
class WsProxy : public std::enable_shared_from_this<WsProxy> {
 public:
  WsProxy(beast::tcp_stream client, Url upstream, std::string target, std::shared_ptr<void> slot)
      : slot_(std::move(slot)),
        client_(std::move(client)),
        upstream_(asio::make_strand(client_.get_executor())),
        resolver_(client_.get_executor()),
        url_(std::move(upstream)),
        target_(std::move(target)) {}

  void start(Request req) {
    client_.read_message_max(8 * 1024 * 1024);
    upstream_.read_message_max(8 * 1024 * 1024);
    req_ = std::move(req);
    resolver_.async_resolve(url_.host, url_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                              if (ec) return self->reject();
                              beast::get_lowest_layer(self->upstream_).expires_after(std::chrono::seconds(10));
                              beast::get_lowest_layer(self->upstream_).async_connect(
                                  r, [self](beast::error_code ec2, tcp::endpoint) {
                                    if (ec2) return self->reject();
                                    self->upstream_.async_handshake(
                                        self->url_.host + ":" + self->url_.port, self->target_,
                                        [self](beast::error_code ec3) {
                                          if (ec3) return self->reject();
                                          beast::get_lowest_layer(self->upstream_).expires_never();
                                          self->upstream_.set_option(websocket::stream_base::timeout::suggested(
                                              beast::role_type::client));
                                          self->accept_client();
                                        });
                                  });
                            });
  }

 private:
  void reject() {
    auto res = std::make_shared<Response>(error_response(http::status::bad_gateway,
                                                         "the media server cannot be reached"));
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(client_), *res,
                      [self = shared_from_this(), res](beast::error_code, std::size_t) {
                        beast::error_code ec;
                        beast::get_lowest_layer(self->client_).socket().shutdown(tcp::socket::shutdown_both, ec);
                      });
  }

  void accept_client() {
    client_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    client_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->shut();
      self->pump(self->client_, self->upstream_, self->from_client_, true);
      self->pump(self->upstream_, self->client_, self->from_upstream_, false);
    });
  }

  template <class From, class To>
  void pump(From& from, To& to, beast::flat_buffer& buf, bool client_side) {
    from.async_read(buf, [self = shared_from_this(), &from, &to, &buf, client_side](beast::error_code ec, std::size_t) {
      if (ec) return self->shut();
      to.binary(!from.got_text());
      to.async_write(buf.data(), [self, &from, &to, &buf, client_side](beast::error_code ec2, std::size_t) {
        if (ec2) return self->shut();
        buf.consume(buf.size());
        self->pump(from, to, buf, client_side);
      });
    });
  }

  void shut() {
    if (done_) return;
    done_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(client_).socket().close(ec);
    beast::get_lowest_layer(upstream_).socket().close(ec);
  }

  std::shared_ptr<void> slot_;
  websocket::stream<beast::tcp_stream> client_;
  websocket::stream<beast::tcp_stream> upstream_;
  tcp::resolver resolver_;
  Url url_;
  std::string target_;
  Request req_;
  beast::flat_buffer from_client_, from_upstream_;
  bool done_ = false;
};

}  // namespace

struct Extras::Impl {
  Storage& db;
  Api& api;
  const Config& cfg;
  asio::io_context& io;
  std::filesystem::path uploads;
  std::mutex lang_mu;
  std::optional<json> languages;
  std::int64_t languages_at = 0;

  ApiResponse upload(const ApiRequest& req, Id user) {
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
      std::filesystem::create_directories(cfg.data_dir / "spool");
      body_file = cfg.data_dir / "spool" / ("spool-" + crypto::random_token(12));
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
    if (static_cast<std::uint64_t>(db.misc().uploaded_bytes(user)) + size > cfg.upload_quota_bytes) {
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
    db.misc().record_upload(user, rec);
    return json_answer(201, {{"url", "/uploads/" + rec.stored_name},
                             {"name", rec.original_name},
                             {"content_type", rec.content_type},
                             {"size", rec.size}});
  }

  ApiResponse translate(const ApiRequest& req) {
    bool list = req.path == "/translate/languages";
    auto url = parse_http_url(cfg.translator_url);
    if (list) {
      if (!url) return json_answer(200, json::array());
      std::lock_guard lock(lang_mu);
      if (languages && now_ms() - languages_at < 10 * 60 * 1000) return json_answer(200, *languages);
      try {
        http::request<http::string_body> r{http::verb::get, url->base + "/languages", 11};
        auto res = http_exchange(*url, std::move(r), 10);
        json in = json::parse(res.body(), nullptr, false);
        json out = json::array();
        if (res.result() == http::status::ok && in.is_array()) {
          for (const auto& l : in) {
            if (l.is_object() && l.contains("code") && l["code"].is_string()) {
              out.push_back({{"code", l["code"]}, {"name", l.value("name", l["code"].get<std::string>())}});
            }
          }
          languages = out;
          languages_at = now_ms();
        }
        return json_answer(200, out);
      } catch (const std::exception&) {
        return json_answer(200, json::array());
      }
    }
    if (!url) return api_error(503, "translation is not set up on this server");
    json body = parse_client_json(req.body).value_or(json());
    if (!body.is_object()) return api_error(400, "the request body must be a JSON object");
    auto text = [&](const char* k) -> std::string {
      auto it = body.find(k);
      return it != body.end() && it->is_string() ? it->get<std::string>() : "";
    };
    std::string q = text("q"), target = text("target"), source = text("source");
    if (source.empty()) source = "auto";
    if (q.empty() || target.empty()) return api_error(400, "q and target are required");
    if (q.size() > 8000) return api_error(413, "the text is too long to translate");
    if (!is_language_code(target) || (source != "auto" && !is_language_code(source))) {
      return api_error(400, "target and source must be language codes");
    }
    json out = {{"q", q}, {"source", source}, {"target", target}, {"format", "text"}};
    if (!cfg.translator_key.empty()) out["api_key"] = cfg.translator_key;
    try {
      http::request<http::string_body> r{http::verb::post, url->base + "/translate", 11};
      r.set(http::field::content_type, "application/json");
      r.body() = out.dump();
      auto res = http_exchange(*url, std::move(r), 20);
      json in = json::parse(res.body(), nullptr, false);
      if (res.result() != http::status::ok || !in.is_object() || !in.contains("translatedText")) {
        std::string why = in.is_object() && in.contains("error") && in["error"].is_string()
                              ? in["error"].get<std::string>()
                              : "the translator failed";
        return api_error(502, "translation failed: " + why);
      }
      std::string detected = source;
      if (in.contains("detectedLanguage") && in["detectedLanguage"].is_object()) {
        detected = in["detectedLanguage"].value("language", source);
      }
      return json_answer(200, {{"translated_text", in["translatedText"]}, {"detected_language", detected}});
    } catch (const std::exception&) {
      return api_error(502, "the translator cannot be reached");
    }
  }
};

Extras::Extras(Storage& db, Api& api, const Config& cfg, asio::io_context& io)
    : impl_(new Impl{db, api, cfg, io, cfg.uploads_dir.empty() ? cfg.data_dir / "uploads" : cfg.uploads_dir, {}, std::nullopt, 0}) {
  // Uploads are spooled to disk by the HTTP layer (see App), so their limit is only a ceiling.
  api.add_route("POST", "/uploads", false,
                [this](Api::Call& c) { return impl_->upload(c.req, c.me.user); },
                cfg.max_upload_bytes + 64 * 1024);
  api.add_route("POST", "/translate", false, [this](Api::Call& c) { return impl_->translate(c.req); });
  api.add_route("GET", "/translate/languages", false, [this](Api::Call& c) { return impl_->translate(c.req); });
}
Extras::~Extras() = default;

const std::filesystem::path& Extras::uploads_dir() const { return impl_->uploads; }

std::optional<Reply> Extras::serve_files(const Request& req) {
  std::string_view target = req.target();
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (path.rfind("/livekit", 0) == 0 && (path.size() == 8 || path[8] == '/')) {
    auto url = parse_http_url(impl_->cfg.media_url);
    if (!url) return error_response(http::status::service_unavailable, "voice is not set up on this server", req.version());
    try {
      http::request<http::string_body> out{req.method(), url->base + std::string(target.substr(8)), 11};
      for (const auto& f : req) {
        auto name = f.name();
        if (name == http::field::host || name == http::field::connection || name == http::field::content_length ||
            name == http::field::transfer_encoding || name == http::field::upgrade) {
          continue;
        }
        out.set(f.name_string(), f.value());
      }
      out.body() = req.body();
      auto res = http_exchange(*url, std::move(out), 30);
      Response back{res.result(), req.version()};
      for (const auto& f : res) {
        auto name = f.name();
        if (name == http::field::connection || name == http::field::content_length ||
            name == http::field::transfer_encoding) {
          continue;
        }
        back.set(f.name_string(), f.value());
      }
      back.body() = std::move(res.body());
      return back;
    } catch (const std::exception&) {
      return error_response(http::status::bad_gateway, "the media server cannot be reached", req.version());
    }
  }

  if (path.rfind("/uploads/", 0) == 0) {
    if (!get) return error_response(http::status::method_not_allowed, "method not allowed", req.version());
    std::string name(path.substr(9));
    if (!safe_file_name(name)) return error_response(http::status::not_found, "not found", req.version());
    auto rec = impl_->db.misc().upload(name);
    if (!rec) return error_response(http::status::not_found, "not found", req.version());
    auto stored = impl_->uploads / rec->stored_name;
    std::error_code fs_ec;
    if (!std::filesystem::is_regular_file(stored, fs_ec)) {
      return error_response(http::status::not_found, "not found", req.version());
    }
    Response res{http::status::ok, req.version()};
    res.set("X-Content-Type-Options", "nosniff");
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
    res.set(http::field::cache_control, feed ? "no-cache" : "public, max-age=3600");
    res.set("X-Content-Type-Options", "nosniff");
    return Reply(std::move(res), file);
  }
  return std::nullopt;
}

bool Extras::upgrade(beast::tcp_stream& stream, Request& req, const std::string&, std::shared_ptr<void> slot) {
  std::string_view target = req.target();
  if (!(target.rfind("/livekit", 0) == 0 && (target.size() == 8 || target[8] == '/' || target[8] == '?'))) {
    return false;
  }
  auto url = parse_http_url(impl_->cfg.media_url);
  if (!url) return false;
  std::string upstream_target = url->base + std::string(target.substr(8));
  if (upstream_target.empty() || upstream_target[0] != '/') upstream_target = "/" + upstream_target;
  auto proxy = std::make_shared<WsProxy>(std::move(stream), *url, upstream_target, std::move(slot));
  proxy->start(std::move(req));
  return true;
}

}  // namespace tarnholm::server
