/*
 * Builds an Updater from settings with environment overrides applied, fetches and reads the
 * release manifest, downloads the package into a PackageFile, verifies it and hands it to the
 * installer. The flow is check, then download, which stores the bytes and verifies them with
 * verify_minisign_stream and trusted_comment_names_version, then install. Both transfers take
 * their time limits from a test override guarded by a mutex, and their size caps from the
 * constants below.
 */
#include "app_updates/updater.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "app_updates/fetch.h"
#include "app_updates/installer.h"
#include "app_updates/version.h"
#include "config/updater.h"
#include "support/json.h"

namespace app_updates {
namespace {

// Passed to fetch as max_bytes: 1 MiB for the manifest, 1 GiB for the package.
constexpr uint64_t kManifestMaxBytes = 1 << 20;
constexpr uint64_t kPackageMaxBytes = uint64_t{1} << 30;

std::mutex g_limits_mutex;
std::optional<TransferLimits> g_limits_for_testing;

TransferLimits transfer_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits_for_testing.value_or(TransferLimits{});
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string user_agent(std::string_view version) { return fmt::format("tavo-rizo-updater/{}", version); }

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return url.substr(scheme.size(), 3) == "://";
}

// A missing or non-text member gives an empty string.
std::string string_member(const support::Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void set_transfer_limits_for_testing(std::optional<TransferLimits> limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits_for_testing = limits;
}

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "unsupported architecture"
#endif
}

support::Result<std::optional<Release>> read_manifest(std::string_view json, std::string_view current_version,
                                                      std::string_view platform) {
  // A parse failure becomes null and so falls into the "not a JSON object" error.
  support::Json doc = support::parse_json(json).value_or(nullptr);
  if (!doc.is_object()) return support::fail("the release manifest is not a JSON object");
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return support::fail("the release manifest has no \"version\" text");
  std::string version = version_it->get<std::string>();
  auto offered = parse_semver(version);
  if (!offered) return support::fail(fmt::format("the release manifest holds an {}", offered.error()));
  // An invalid running version is returned as that error.
  auto running = TRY(parse_semver(current_version));
  // An equal or older offer gives no release before the platforms are looked at; "0.7.0-rc.1"
  // still counts as newer than "0.6.3".
  if (compare_semver(*offered, running) != std::strong_ordering::greater) return std::optional<Release>();

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return support::fail("the release manifest has no \"platforms\" object");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return support::fail(fmt::format("the release manifest offers no package for {}", platform));
  Release release;
  release.version = std::move(version);
  release.current_version = std::string(current_version);
  release.notes = string_member(doc, "notes");
  release.pub_date = string_member(doc, "pub_date");
  release.url = string_member(*entry, "url");
  release.signature = string_member(*entry, "signature");
  // Both are required, unlike the notes and date.
  if (release.url.empty() || release.signature.empty())
    return support::fail(fmt::format("the release manifest's {} entry needs \"url\" and \"signature\"", platform));
  return std::optional<Release>(std::move(release));
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  int fields = 0;
  bool match = false;
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    std::string_view field = comment.substr(start, i - start);
    if (field.starts_with(kField)) {
      ++fields;
      match = field.substr(kField.size()) == version;
    }
  }
  return fields == 1 && match;
}

support::Result<Updater> Updater::build(const platform::UpdaterSettings& settings, std::string current_version) {
  auto endpoint_override = env_value(kEndpointOverrideVar);
  auto key_override = env_value(kPublicKeyOverrideVar);
  Updater updater;
  updater.endpoint_ = endpoint_override.value_or(settings.endpoint);
  // Plain http is allowed only when the endpoint came from the environment override and names
  // http.
  updater.allow_plain_http_ = endpoint_override.has_value() && has_scheme(updater.endpoint_, "http");
  if (!has_scheme(updater.endpoint_, "https") && !updater.allow_plain_http_)
    return support::fail(fmt::format("the release endpoint must be an https:// address: {}", updater.endpoint_));
  // The key, from settings or override, is base64 of the whole key file.
  updater.key_ = TRY(decode_minisign_public_key(key_override.value_or(settings.public_key)));
  // A running version that is not a valid version fails here rather than at each check.
  TRY(parse_semver(current_version));
  updater.current_version_ = std::move(current_version);
  return updater;
}

support::Result<Updater> Updater::from_config() {
  return build(config::updater_settings(), std::string(kCurrentVersion));
}

support::Result<std::optional<Release>> Updater::check() const {
  FetchOptions options;
  options.allow_plain_http = allow_plain_http_;
  options.max_bytes = kManifestMaxBytes;
  options.user_agent = user_agent(current_version_);
  options.limits = transfer_limits();
  auto answer = TRY(fetch(endpoint_, options));
  if (!is_success(answer.status))
    return support::fail(fmt::format("release manifest request failed with status: {}", answer.status_text));
  return read_manifest(answer.body, current_version_, platform_key());
}

support::Result<PackageFile> Updater::download(const Release& release, const ChunkCallback& on_chunk,
                                               const FinishedCallback& on_finished) const {
  // The package address follows the same rule as the endpoint: http only when the overridden
  // endpoint allowed it.
  if (!has_scheme(release.url, "https") && !(allow_plain_http_ && has_scheme(release.url, "http")))
    return support::fail(fmt::format("the package address must be an https:// address: {}", release.url));
  // Beside the install tree: on a disk, where the install will unpack it.
  auto tree = current_install_tree();
  // Without a known install tree the path is empty and create uses the temporary folder.
  auto package = TRY(PackageFile::create(tree ? tree->parent_path() : std::filesystem::path()));
  FetchOptions options;
  options.allow_plain_http = allow_plain_http_;
  options.max_bytes = kPackageMaxBytes;
  options.user_agent = user_agent(current_version_);
  options.limits = transfer_limits();
  options.sink = [&package](std::string_view chunk) { return package.append(chunk); };
  options.on_chunk = on_chunk;
  auto answer = TRY(fetch(release.url, options));
  if (!is_success(answer.status))
    return support::fail(fmt::format("Download request failed with status: {}", answer.status_text));
  // Called once the transfer ends, before verification, which may still refuse the package.
  if (on_finished) on_finished();

  // The manifest holds base64 of the whole .minisig file, decoded here to its text.
  auto signature = decode_base64(release.signature);
  if (!signature) return support::fail("invalid signature: the manifest's signature is not base64");
  uint64_t offset = 0;
  // Reads the stored file back from its start, each read advancing offset by what it returned.
  auto comment = TRY(verify_minisign_stream(key_, *signature, [&](std::span<char> buffer) -> support::Result<size_t> {
    size_t n = TRY(package.read_at(offset, buffer));
    offset += n;
    return n;
  }));
  // The version check runs only on a comment that has already verified.
  if (!trusted_comment_names_version(comment, release.version))
    return support::fail(fmt::format("the package signature is not for version {}", release.version));
  return package;
}

support::Status Updater::install(const PackageFile& package) const {
  auto tree = TRY(current_install_tree());
  return install_package(package, tree);
}

}  // namespace app_updates
