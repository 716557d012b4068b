/*
 * Saves one image or video result of a task into a folder the user picks, as a new owner-only
 * file. Inline data URLs are base64-decoded in memory and written out. Other addresses are
 * downloaded over HTTPS only when every resolved address passes the policy's public check, and the
 * connection is pinned to those addresses. NewFile owns the partial file and deletes it on any
 * early return. The account is rechecked after the folder dialog, before a file exists and after
 * writing.
 */
#include "gateway_media/media_save.h"

#include <fcntl.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "gateway_media/account_scope.h"
#include "gateway_media/task_store.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "gateway_media/media_tasks.h"

namespace gateway_media {
namespace {

constexpr long kSaveConnectTimeoutMs = 8'000;
constexpr long kDownloadTimeoutMs = 180'000;
constexpr std::string_view kInterruptedText = "保存中断、文件过大或账号已改变，未保留不完整文件";
constexpr std::string_view kUnsafeFormatText = "结果格式无法安全保存，请联系支持";

struct ContentType {
  std::string_view task_type;
  std::string_view content_type;
  std::string_view extension;
};

// A download's extension comes only from its Content-Type, and only for the matching task type; a
// PNG answered for a video task is refused.
constexpr ContentType kContentTypes[] = {
    {"image_generation", "image/jpeg", "jpg"}, {"image_generation", "image/webp", "webp"},
    {"image_generation", "image/png", "png"},  {"video_generation", "video/mp4", "mp4"},
    {"video_generation", "video/webm", "webm"},
};

// The first content-type header before its first ';'; empty when unusable.
std::string content_type_of(const support::HttpResponse& head) {
  auto value = head.header("content-type");
  if (!value || !support::is_valid_header_value(*value)) return {};
  // Example: "image/png; charset=x" gives "image/png". There is no trimming or case folding, so
  // the text must match a row exactly.
  return value->substr(0, value->find(';'));
}

std::string data_url_extension(std::string_view data_url) {
  // Only the text before the comma is searched: data:image/jpeg;base64,... gives jpg, and a type
  // naming neither jpeg nor webp gives png.
  std::string_view head = data_url.substr(0, data_url.find(','));
  if (head.find("jpeg") != std::string_view::npos) return "jpg";
  if (head.find("webp") != std::string_view::npos) return "webp";
  return "png";
}

support::Result<std::filesystem::path> choose_folder() {
  auto run = support::run_and_capture(
      "zenity", {"--file-selection", "--directory", "--title", "选择保存生成结果的文件夹"});
  if (!run) return support::fail("无法打开保存窗口");
  // An abnormal or non-zero exit of the dialog, including closing it, cancels the save; the
  // printed path is trimmed.
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) return support::fail("已取消保存");
  return std::filesystem::path(std::string(support::trim_unicode(support::utf8_lossy(run->out))));
}

// A new file, owner-only, never replacing one that exists.
class NewFile {
 public:
  ~NewFile() { discard(); }

  bool create(const std::filesystem::path& path) {
    // O_EXCL and O_NOFOLLOW make the open fail when anything, a symlink included, already exists
    // at the path.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    path_ = path;
    // fchmod forces 0600 whatever the umask is; if it fails, the new file is closed and deleted
    // and create returns false.
    return ::fchmod(fd_, 0600) == 0 || (discard(), false);
  }
  bool is_open() const { return fd_ >= 0; }

  // Writes up to the cap; false when the write failed or the cap was passed.
  bool write(std::string_view bytes) {
    // The cap is checked before writing, so a chunk that would pass it writes nothing. cap_ starts
    // at 0, so set_cap must come before the first write.
    if (written_ + bytes.size() > cap_) {
      over_cap_ = true;
      return false;
    }
    written_ += bytes.size();
    return static_cast<bool>(support::write_all(fd_, bytes));
  }
  void set_cap(size_t cap) { cap_ = cap; }

  bool flush() { return ::fsync(fd_) == 0; }
  // Clearing fd_ hands the file over to the caller, and the destructor's discard then does
  // nothing.
  std::string keep() {
    ::close(fd_);
    fd_ = -1;
    return std::filesystem::path(path_).string();
  }
  // Closes and deletes a partial file (a deletion error is ignored).
  void discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  size_t cap_ = 0;
  size_t written_ = 0;
  bool over_cap_ = false;
};

std::filesystem::path saved_file_path(const std::filesystem::path& folder, const std::string& task_type,
                                      std::string_view extension) {
  return folder / fmt::format("Tavo-Rizo-{}-{}.{}", task_type, new_task_id(), extension);
}

// The record's type goes into a file name: only the two media types may.
bool is_media_type(std::string_view task_type) {
  return task_type == "image_generation" || task_type == "video_generation";
}

support::Result<std::string> save_data_url(platform::App& app, const AccountScope& scope,
                                           const std::filesystem::path& folder, const std::string& task_type,
                                           std::string_view data_url) {
  auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return support::fail("图片数据无效");
  // The whole payload is decoded in memory first; the size cap applies only while writing.
  auto bytes = decode_base64(data_url.substr(comma + 1));
  if (!bytes) return support::fail("图片数据无效");
  std::string extension = data_url_extension(data_url);
  TRY(ensure_same_account(scope, app));
  if (!is_media_type(task_type)) return support::fail(std::string(kUnsafeFormatText));
  NewFile file;
  if (!file.create(saved_file_path(folder, task_type, extension))) return support::fail("无法创建保存文件");
  file.set_cap(kMaxDataImageBytes);
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    // Writing in 8192-byte slices stops the save at the first slice that would pass
    // kMaxDataImageBytes, and the early return lets NewFile delete the partial file.
    size_t n = std::min<size_t>(rest.size(), 8192);
    if (!file.write(rest.substr(0, n))) return support::fail(std::string(kInterruptedText));
    rest.remove_prefix(n);
  }
  if (!ensure_same_account(scope, app)) return support::fail(std::string(kInterruptedText));
  // When fsync fails, the file is closed but left in place, and the save reports that it is
  // unfinished.
  if (!file.flush()) {
    file.keep();
    return support::fail("文件保存未完成");
  }
  return file.keep();
}

std::string pin_entry(const ResultUrl& url, const std::vector<IpAddress>& addresses) {
  std::string entry = fmt::format("{}:{}:", url.host, url.port);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    entry += addresses[i].v6 ? fmt::format("[{}]", addresses[i].text()) : addresses[i].text();
  }
  return entry;
}

support::Result<std::string> download(platform::App& app, const AccountScope& scope,
                                      const std::filesystem::path& folder, const std::string& task_type,
                                      const std::string& address, const SaveNetworkPolicy& policy) {
  auto url = check_result_url(address, policy.port);
  if (!url) return support::fail("结果链接不安全或已失效");
  if (url->host.empty()) return support::fail("结果链接无效");
  auto addresses = policy.resolve(url->host, url->port);
  if (!addresses) return support::fail("无法解析结果地址");
  // An empty lookup is refused like a private one, and one non-public address among many refuses
  // the whole download.
  if (addresses->empty()) return support::fail("禁止访问本机或私有网络结果地址");
  for (const auto& a : *addresses)
    if (!policy.is_public(a)) return support::fail("禁止访问本机或私有网络结果地址");

  support::HttpRequest request;
  request.url = url->address;
  request.no_proxy = true;
  request.follow_redirects = false;
  request.protocols = "https";
  request.connect_timeout_ms = kSaveConnectTimeoutMs;
  request.total_timeout_ms = kDownloadTimeoutMs;
  request.ca_file = policy.ca_file;
  // The connection can only go to the addresses that passed the test.
  if (!url->literal) request.resolve.push_back(pin_entry(*url, *addresses));

  NewFile file;
  bool head_seen = false;
  std::optional<std::string> refused;
  request.on_head = [&](const support::HttpResponse& head) {
    head_seen = true;
    // Redirects are not followed, so a 3xx head is refused here like any other non-2xx status.
    if (head.status < 200 || head.status > 299) {
      refused = "结果链接失效或发生重定向，请核对上游链接";
      return false;
    }
    auto extension = download_extension(task_type, content_type_of(head));
    if (!extension) {
      refused.emplace(kUnsafeFormatText);
      return false;
    }
    if (auto same = ensure_same_account(scope, app); !same) {
      refused = same.error();
      return false;
    }
    // The file is created only after the head passes every check, so a refused answer never leaves
    // a file.
    if (!file.create(saved_file_path(folder, task_type, *extension))) {
      refused = "无法创建保存文件";
      return false;
    }
    file.set_cap(policy.download_cap);
    return true;
  };
  request.on_chunk = [&](std::string_view chunk, const support::HttpResponse&) { return file.write(chunk); };
  auto sent = support::http_request(request);
  // The head callback's own reason takes precedence over whatever the transfer returned.
  if (refused) return support::fail(std::move(*refused));
  if (!head_seen) return support::fail("结果下载失败，链接可能过期");
  if (!sent || !file.is_open()) return support::fail(std::string(kInterruptedText));
  if (!ensure_same_account(scope, app)) return support::fail(std::string(kInterruptedText));
  if (!file.flush()) {
    file.keep();
    return support::fail("文件保存未完成");
  }
  return file.keep();
}

}  // namespace

std::optional<std::string> download_extension(std::string_view task_type, std::string_view content_type) {
  for (const auto& row : kContentTypes)
    if (row.task_type == task_type && row.content_type == content_type) return std::string(row.extension);
  return std::nullopt;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // The buffer holds 3 bytes per 4 characters plus 3 spare. Example: 8 characters give a 9-byte
  // buffer, trimmed to the decoded length of 6 bytes or fewer.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  // Uses the standard alphabet with padding and ignores no characters, so whitespace or URL-safe
  // characters fail the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

support::Result<std::vector<IpAddress>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return support::fail(gai_strerror(rc));
  std::vector<IpAddress> addresses;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    IpAddress address;
    if (ai->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      address.v6 = true;
      std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    bool seen = false;
    // Duplicate addresses are dropped and the resolver's order is kept.
    for (const auto& a : addresses) seen = seen || (a.v6 == address.v6 && a.bytes == address.bytes);
    if (!seen) addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

SaveNetworkPolicy default_save_policy() {
  SaveNetworkPolicy policy;
  // Only the resolver is set; every other member keeps its default.
  policy.resolve = resolve_host;
  return policy;
}

support::Result<std::string> save_media_result(platform::App& app, const std::string& task_id, uint64_t index,
                                               const SaveNetworkPolicy& policy) {
  auto scope = TRY(require_media_account(app));
  auto tasks = TRY(load_media_tasks(app, scope.user_id));
  const Task* task = nullptr;
  for (const auto& t : tasks)
    if (t.id == task_id) {
      task = &t;
      break;
    }
  if (!task) return support::fail("当前账号没有该任务");
  std::string address;
  // A video task uses its single video_url and ignores index; an image task needs index below its
  // image count.
  if (task->task_type == "video_generation") {
    address = task->result.video_url;
  } else {
    if (index >= task->result.images.size()) return support::fail("图片不存在");
    const auto& image = task->result.images[index];
    // A remote URL is preferred over the inline data URL when both are kept.
    address = image.url.empty() ? image.data_url : image.url;
  }
  if (address.empty()) return support::fail("结果未保留或链接不可用");
  auto folder = TRY(choose_folder());
  // Rechecked because the account may change while the folder dialog is open.
  TRY(ensure_same_account(scope, app));
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return support::fail("保存目录不可用");
  // Addresses that is_safe_data_url accepts are written locally; every other address goes through
  // download and its network checks.
  if (is_safe_data_url(address)) return save_data_url(app, scope, folder, task->task_type, address);
  return download(app, scope, folder, task->task_type, address, policy);
}

}  // namespace gateway_media
