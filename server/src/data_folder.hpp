#pragma once
// The files a server keeps in its data folder, named once for the server and the operator's
// commands that read or copy them.
#include <filesystem>

#include "config.hpp"

namespace tarnholm::server {

// The SQLite database, when no --database names PostgreSQL.
inline std::filesystem::path sqlite_file(const Config& cfg) { return cfg.data_dir / "tarnholm.db"; }

// The development media server's key pair, which scripts/run makes in the data folder.
inline constexpr const char* kMediaKeyFiles[] = {"livekit.key", "livekit.secret"};

}  // namespace tarnholm::server
