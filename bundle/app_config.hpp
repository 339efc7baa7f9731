#pragma once
// What the host is, compiled in: identity, the main window, the overlay window and the updater.
// Nothing here is read from a file at run time.
#include <string_view>

namespace tarnholm::bundle {

struct Identity {
  std::string_view product_name = "Tarnholm";
  std::string_view version = TARNHOLM_VERSION;
  std::string_view identifier = "com.velmora.tarnholm";
  std::string_view description = "Tarnholm \xE2\x80\x94 featherweight guild comms";
};
inline constexpr Identity kIdentity{};

// The icon set; the first one is the default window icon (the tray uses it too).
inline constexpr std::string_view kIconSet[] = {"icons/32x32.png", "icons/128x128.png",
                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                "icons/icon.ico"};

struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width, height;          // inner size, logical pixels
  int min_width, min_height;  // 0 = none
  bool resizable;
  bool decorations;
  bool transparent;
  bool always_on_top;
  bool skip_taskbar;
  bool focused;
};

inline constexpr WindowConfig kMainWindow{"main", "index.html", "Tarnholm", 1280, 820, 940, 600,
                                          true, true, false, false, false, true};
inline constexpr WindowConfig kOverlayWindow{"overlay", "overlay.html", "Tarnholm Overlay", 240, 320,
                                             0, 0, false, false, true, true, true, false};

// The private origin every window's pages are served from.
inline constexpr std::string_view kScheme = "tarnholm";
inline constexpr std::string_view kHost = "tarnholm.localhost";

struct UpdaterConfig {
  std::string_view server_origin = TARNHOLM_SERVER_ORIGIN;
  std::string_view feed_path = "/updates/latest.json";
  // base64 of the two-line minisign public-key file whose secret half signs this build's updates
  std::string_view public_key = TARNHOLM_UPDATE_PUBKEY;
};
inline constexpr UpdaterConfig kUpdater{};

}  // namespace tarnholm::bundle
