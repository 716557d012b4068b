#pragma once
// The update facility: reads the release manifest, decides whether it offers
// a newer version, downloads and verifies the package, and installs it.
//
// Release manifest (JSON, at the configured endpoint):
//   {"version": "0.7.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
// The platform key is "linux-" followed by the running architecture.
//
// Package rule: the minisign signature must verify against the release key,
// and its trusted comment must name the offered version: split on spaces and
// tabs, the comment holds exactly one field that starts with "version:", and
// that field is "version:" followed by the manifest's "version" byte for
// byte (e.g. "timestamp:1765584000 file:tavo-rizo-0.7.0.tar.gz version:0.7.0").
// A manifest cannot then offer an older signed package under a newer number.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_updates/fetch.h"
#include "app_updates/minisign.h"
#include "app_updates/package_file.h"
#include "platform/api/builder.h"
#include "support/result.h"

namespace app_updates {

inline constexpr std::string_view kCurrentVersion = "0.6.3";

// Environment overrides of the built-in settings, for test builds and
// deployments: each one, when set and not empty, replaces its setting. Only
// an overridden endpoint may use plain http://.
inline constexpr const char* kEndpointOverrideVar = "TAVO_UPDATE_ENDPOINT";
inline constexpr const char* kPublicKeyOverrideVar = "TAVO_UPDATE_PUBKEY";

// "linux-x86_64", "linux-aarch64".
std::string platform_key();

struct Release {
  std::string version;          // offered
  std::string current_version;  // running
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// Reads a manifest; `platform` names the entry to take. The entry is needed
// only when the offered version is newer than `current_version`; none means
// that no newer version is offered.
[[nodiscard]] support::Result<std::optional<Release>> read_manifest(std::string_view json,
                                                                    std::string_view current_version,
                                                                    std::string_view platform);

bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

using ChunkCallback = std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)>;
using FinishedCallback = std::function<void()>;

// Test seam: the time limits of the manifest and package transfers (none:
// the built-in ones).
void set_transfer_limits_for_testing(std::optional<TransferLimits> limits);

class Updater {
 public:
  // From the given settings with the environment overrides applied.
  [[nodiscard]] static support::Result<Updater> build(const platform::UpdaterSettings& settings,
                                                      std::string current_version);
  // From the built-in configuration and the running version.
  [[nodiscard]] static support::Result<Updater> from_config();

  const std::string& current_version() const { return current_version_; }

  [[nodiscard]] support::Result<std::optional<Release>> check() const;
  // The package, stored in a file beside the install tree, once it arrived
  // whole (on_finished was called) and its signature verified under the
  // package rule above.
  [[nodiscard]] support::Result<PackageFile> download(const Release& release, const ChunkCallback& on_chunk,
                                                      const FinishedCallback& on_finished) const;
  // Replaces the install tree of the running program with the package.
  [[nodiscard]] support::Status install(const PackageFile& package) const;

 private:
  std::string endpoint_;
  MinisignPublicKey key_;
  bool allow_plain_http_ = false;
  std::string current_version_;
};

}  // namespace app_updates
