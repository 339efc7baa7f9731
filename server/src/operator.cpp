/*
 * Carries out the operator's two commands on an existing data folder: issuing a password reset
 * code and writing a backup. Both report progress on out and failures on err, and return 0 or 1 as
 * the exit status, turning standard exceptions into a message. A backup makes its checks, creates
 * the folder, then copies the database, the signing key, the media keys and the uploads in that
 * order. With PostgreSQL the database stays out of the folder, and the operator is told to dump it
 * separately.
 */
#include "operator.hpp"

#include <algorithm>
#include <system_error>

#include "crypto.hpp"
#include "reset_codes.hpp"
#include "data_folder.hpp"
#include "storage.hpp"
#include "storage/password_resets.hpp"

namespace tarnholm::server {
namespace fs = std::filesystem;
namespace {

// The operator's commands never make a database: a wrong --data must not look like an empty
// community.
std::unique_ptr<Storage> open_existing(const Config& cfg) {
  if (!cfg.database_url.empty()) return open_postgres_storage(cfg.database_url, 1);
  if (!fs::is_regular_file(sqlite_file(cfg))) {
    throw std::runtime_error("no database at " + sqlite_file(cfg).string() +
                             " (is --data the server's data folder?)");
  }
  return open_sqlite_storage(sqlite_file(cfg));
}

// Secrets keep their owner-only mode in the copy.
void copy_secret(const fs::path& from, const fs::path& to) {
  // copy_file without options fails if the target exists, so an earlier copy is not overwritten.
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

// Regular files only: a link in the uploads folder is not an upload, and is not followed.
std::size_t copy_tree(const fs::path& from, const fs::path& to) {
  std::size_t files = 0;
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), from);
    if (it->is_symlink()) {
      // is_directory() looks through the link, so this is a link to a folder; the walk must not go
      // down into it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      fs::create_directories(to / rel);
    } else if (it->is_regular_file()) {
      // The error is collected instead of thrown, so that a file which vanished can be told from
      // one which cannot be read. Only the second kind stops the backup.
      std::error_code ec;
      fs::copy_file(it->path(), to / rel, ec);
      // An upload deleted while we walk the folder is simply not in the copy.
      if (!ec) ++files;
      else if (fs::exists(it->path())) throw fs::filesystem_error("cannot copy", it->path(), ec);
    }
  }
  return files;
}

bool inside(const fs::path& child, const fs::path& parent) {
  auto c = fs::weakly_canonical(child), p = fs::weakly_canonical(parent);
  // Compares whole path components: pe reaches the end when the parent is a prefix of the child or
  // equal to it. /srv/data/b lies inside /srv/data, but /srv/data2 does not, because "data2"
  // differs from "data". weakly_canonical also resolves a path whose last parts do not exist yet.
  auto [pe, ce] = std::mismatch(p.begin(), p.end(), c.begin(), c.end());
  return pe == p.end();
}

}  // namespace

int run_reset_password(const Config& cfg, const std::string& username, std::ostream& out,
                       std::ostream& err) {
  try {
    crypto::init();
    auto db = open_existing(cfg);
    auto user = db->accounts().user_by_name(username);
    if (!user) {
      err << "tarnholm-server: no account named " << username << "\n";
      return 1;
    }
    const auto code = issue_reset_code(*db, user->id);
    // The name is printed as the account stores it, and the code stands alone on the last line.
    out << "Reset code for " << user->username << ", valid for 24 hours and once. The member enters"
        << " it under \"Forgot password?\" on the sign-in screen with a new password; their other"
        << " sign-ins end then.\n"
        << code << std::endl;
    return 0;
  } catch (const std::exception& e) {
    err << "tarnholm-server: " << e.what() << "\n";
    return 1;
  }
}

int run_backup(const Config& cfg, const fs::path& out_dir, std::ostream& out, std::ostream& err) {
  try {
    std::error_code ec;
    // An existing empty folder is accepted. If it cannot be listed, is_empty gives false, so it is
    // refused as well.
    if (fs::exists(out_dir) && !fs::is_empty(out_dir, ec)) {
      throw std::runtime_error(out_dir.string() + " is not empty; back up into a new folder");
    }
    // Inside the uploads folder, the copy would walk into its own output.
    if (inside(out_dir, cfg.data_dir) || inside(out_dir, cfg.uploads_dir())) {
      throw std::runtime_error("the backup folder must lie outside the data and uploads folders");
    }
    if (cfg.database_url.empty() && !fs::is_regular_file(sqlite_file(cfg))) {
      throw std::runtime_error("no database at " + sqlite_file(cfg).string() +
                               " (is --data the server's data folder?)");
    }
    fs::create_directories(out_dir);
    // Narrowed to the owner before the first file is written, so the copies are not open to other
    // accounts while they are being made.
    fs::permissions(out_dir, fs::perms::owner_all, fs::perm_options::replace);
    // A configuration rooted in the new folder, so the same path functions that locate the
    // originals also name the copies.
    const Config copy = [&] {
      Config c;
      c.data_dir = out_dir;
      return c;
    }();

    // The database first: an upload removed while the files are copied then at worst leaves its
    // row, never the other way round.
    if (cfg.database_url.empty()) {
      snapshot_sqlite(sqlite_file(cfg), sqlite_file(copy));
      out << "database snapshot: " << sqlite_file(copy).string() << "\n";
    }
    if (!fs::is_regular_file(cfg.token_key_file())) {
      throw std::runtime_error("no token signing key at " + cfg.token_key_file().string());
    }
    copy_secret(cfg.token_key_file(), copy.token_key_file());
    out << "token signing key: " << copy.token_key_file().string() << "\n";
    // The development media server's key pair, made by scripts/run into the data folder.
    for (const char* name : kMediaKeyFiles) {
      if (fs::is_regular_file(cfg.data_dir / name)) {
        copy_secret(cfg.data_dir / name, out_dir / name);
        out << "media key: " << (out_dir / name).string() << "\n";
      }
    }
    std::size_t uploads = 0;
    // A server without an uploads folder is no error; the count then stays 0.
    if (fs::is_directory(cfg.uploads_dir())) uploads = copy_tree(cfg.uploads_dir(), copy.uploads_dir());
    out << "uploads: " << uploads << " files in " << copy.uploads_dir().string() << "\n";
    if (!cfg.database_url.empty()) {
      out << "The database is in PostgreSQL and not in this folder: dump it with pg_dump"
          << " (pg_dump --format=custom --file=tarnholm.dump <database>) alongside.\n";
    }
    out << "backup written to " << out_dir.string() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    err << "tarnholm-server: backup failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tarnholm::server
