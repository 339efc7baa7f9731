/*
 * Checks how request paths map to bundle keys and how a key's extension picks its content type.
 * The lookup tests run bundle_lookup against a small fixed set of keys, so they need no packed
 * bundle. One table holds requests that resolve, another holds paths that must be refused, and the
 * last test calls content_type_for directly.
 */
#include "bundle_lookup.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnholm::bundle {
namespace {

const std::set<std::string> kBundle = {"/index.html", "/login.html", "/overlay.html",
                                       "/overlay.txt", "/404.html", "/static/app-1a2b.js",
                                       "/guide/index.html"};

std::string lookup(std::string_view path) {
  auto hit = bundle_lookup(path, [](const std::string& key) { return kBundle.count(key) > 0; });
  return hit.value_or("<none>");
}

TEST(BundleLookup, FirstHitWinsInRuleOrder) {
  struct Case {
    std::string_view request;
    std::string_view expected;
  };
  // "/overlay" pins the order, since both /overlay.html and /overlay.txt exist. "/guide" has no
  // .html key and falls through to its index, and an unknown path ends at /index.html.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/login", "/login.html"},
      {"/login.html", "/login.html"},
      {"/overlay", "/overlay.html"},
      {"/overlay.txt", "/overlay.txt"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/static/app-1a2b.js", "/static/app-1a2b.js"},
      {"/login?invite=abc", "/login.html"},
      {"/no/such/thing", "/index.html"},
      {"/%6Cogin", "/login.html"},
      {"//login", "/login.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.request), c.expected) << c.request;
}

TEST(BundleLookup, PathsThatClimbOutAreRefused) {
  const std::string_view hostile[] = {
      "/../etc/passwd", "/static/../../etc/passwd", "/%2e%2e/etc/passwd", "/%2E%2E%2Fetc",
      "/..%2f..%2fetc/passwd", "/./login", "/a\\..\\b", "/bad%zz", "/trunc%2", "/nul%00.html",
  };
  for (auto path : hostile) {
    EXPECT_FALSE(normalize_bundle_path(path).has_value()) << path;
    // A refused path must not get the /index.html fallback that a merely unknown path gets.
    EXPECT_EQ(lookup(path), "<none>") << path;
  }
}

TEST(BundleLookup, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/overlay.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type_for("/static/tarnholm_mls-9f.wasm"), "application/wasm");
  EXPECT_EQ(content_type_for("/static/inter.WOFF2"), "font/woff2");
  EXPECT_EQ(content_type_for("/manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(content_type_for("/assets/login-bg.jpg"), "image/jpeg");
  // The dot belongs to the directory, so it must not count as an extension.
  EXPECT_EQ(content_type_for("/static.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tarnholm::bundle
