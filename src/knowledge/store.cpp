/*
 * Builds the store handle and finds or creates the knowledge folder under the app data folder. The
 * constructor passes root_ to ChunkCache::for_folder, which works only because root_ is declared
 * before chunk_cache_ and is initialized first.
 */
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "knowledge/chunk_cache.h"
#include "knowledge/store.h"
#include "platform/api/app.h"

namespace knowledge {

KnowledgeStore::KnowledgeStore(std::filesystem::path root)
    : root_(std::move(root)), chunk_cache_(ChunkCache::for_folder(root_)) {}

support::Result<std::filesystem::path> knowledge_root_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return support::fail("无法定位本地知识库目录: the user data folder is unknown");
  auto root = *app_data_dir / "knowledge";

  std::error_code ec;
  // The app data folder is made with default permissions. Only the knowledge folder gets mkdir
  // with 0700, and an existing one (EEXIST) is accepted with its mode left as it is.
  std::filesystem::create_directories(*app_data_dir, ec);
  if (ec) return support::fail(fmt::format("创建本地知识库目录失败: {}", support::os_error_text(ec.value())));
  // Only the user may look inside: the folder holds their own documents.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return support::fail(fmt::format("创建本地知识库目录失败: {}", support::os_error_text(errno)));
  // Runs after the knowledge folder exists, so "libraries" is made inside the 0700 folder.
  std::filesystem::create_directories(root / "libraries", ec);
  if (ec) return support::fail(fmt::format("创建本地知识库目录失败: {}", support::os_error_text(ec.value())));
  return root;
}

support::Result<std::filesystem::path> knowledge_root_dir(platform::App& app) {
  return knowledge_root_dir(app.app_data_dir());
}

}  // namespace knowledge
