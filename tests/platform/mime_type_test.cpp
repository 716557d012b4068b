/*
 * Checks that mime_type_for takes the type from the extension of the path's last segment, with
 * application/octet-stream for no extension, a bare dotfile, or an extension on a folder.
 */
#include "platform/api/mime_type.h"

#include <gtest/gtest.h>

TEST(MimeType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},         {"/mcp-admin/app.js", "text/javascript"},
      {"/gateway-media/style.css", "text/css"}, {"/data.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},       {"/icon.png", "image/png"},
      {"/noext", "application/octet-stream"}, {"/.js", "application/octet-stream"},
      {"/a.js/readme", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(platform::mime_type_for(path), type) << path;
}
