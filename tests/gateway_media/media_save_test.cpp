/*
 * Exercises save_media_result end to end. The task store supplies a task, a shell script first on
 * PATH plays the folder chooser, and a TLS host on loopback serves downloads under a test CA. The
 * SaveNetworkPolicy routes media.test to loopback and treats it as public. Each test changes one
 * policy hook, the stored task or the served answer. It then checks the error text, that no file
 * is left behind, and how many connections the host saw.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "gateway_media/media_fixture.h"
#include "gateway_media/media_save.h"
#include "gateway_media/tls_fake.h"

namespace {

namespace fs = std::filesystem;
using gateway_media::Task;
using media_testing::TlsResultHost;

std::string base64(const std::string& bytes) {
  // sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes, so the string is one
  // byte too long until pop_back.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

class MediaSaveTest : public media_testing::MediaFixture {
 protected:
  // The bin folder comes first on PATH, so the script written by choose() is found before any
  // installed chooser. The host writes its CA certificate where ca_file points.
  MediaSaveTest()
      : host_(dir_.path() / "ca.pem"),
        path_guard_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(folder());
    choose(0);
    // Only media.test resolves, and always to loopback; any other name fails at the lookup.
    policy_.resolve = [](const std::string& host, uint16_t) -> support::Result<std::vector<gateway_media::IpAddress>> {
      if (host != "media.test") return support::fail("unknown host");
      return std::vector<gateway_media::IpAddress>{*gateway_media::IpAddress::parse("127.0.0.1")};
    };
    // Every address counts as public here so the loopback host is reachable; one test swaps in the
    // real check.
    policy_.is_public = [](const gateway_media::IpAddress&) { return true; };
    // URLs naming host_.port() pass the port check only because the policy port matches it.
    policy_.port = host_.port();
    policy_.ca_file = (dir_.path() / "ca.pem").string();
  }

  fs::path folder() const { return dir_.path() / "out folder"; }
  // The folder chooser: prints the folder and exits with the status.
  void choose(int status) {
    // The script prints the folder and exits with the given status: 0 means a folder was chosen,
    // and 1 is what the cancel test uses. owner_all makes it executable.
    media_testing::write_text(dir_.path() / "bin" / "zenity",
                              "#!/bin/sh\nprintf '%s\\n' '" + folder().string() + "'\nexit " +
                                  std::to_string(status) + "\n");
    fs::permissions(dir_.path() / "bin" / "zenity", fs::perms::owner_all);
  }
  std::vector<fs::path> saved() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path());
    return out;
  }
  Task image_task(const std::string& url, const std::string& data_url = "") {
    auto t = media_testing::pending_task("t-1");
    // Each image pairs a URL with a data URL, either of which may be empty.
    t.result.images = {{url, data_url}};
    return t;
  }
  support::Result<std::string> save(uint64_t index = 0) {
    return gateway_media::save_media_result(app_, "t-1", index, policy_);
  }

  TlsResultHost host_;
  testing_support::EnvVarGuard path_guard_;
  gateway_media::SaveNetworkPolicy policy_;
};

TEST_F(MediaSaveTest, DataUrlImageIsSavedAsANewOwnerOnlyFile) {
  std::string bytes = "\x89PNG\r\n\x1a\nrest";
  store({image_task("", "data:image/png;base64," + base64(bytes))});
  auto path = save();
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(saved().size(), 1u);
  fs::path file = saved()[0];
  EXPECT_EQ(file.string(), *path);
  EXPECT_TRUE(file.filename().string().starts_with("Tavo-Rizo-image_generation-"));
  // The name is the fixed prefix, 36 more characters and the 4-character ".png".
  EXPECT_EQ(file.filename().string().size(), std::string("Tavo-Rizo-image_generation-").size() + 36 + 4);
  EXPECT_EQ(file.extension(), ".png");
  EXPECT_EQ(media_testing::read_text(file), bytes);
  EXPECT_EQ(media_testing::mode_of(file), 0600u);
  // A data URL is decoded locally, so the host sees no connection.
  EXPECT_EQ(host_.connections(), 0);
}

TEST_F(MediaSaveTest, DataUrlRefusals) {
  struct Case {
    const char* name;
    std::string data_url;
    std::string error;
  };
  // Each case breaks one strict base64 rule: no line breaks, length padded to a multiple of four,
  // and only the standard alphabet.
  const Case cases[] = {
      {"line break", "data:image/png;base64,AAAA\nAAAA", "图片数据无效"},
      {"no padding", "data:image/jpeg;base64,AAA", "图片数据无效"},
      {"bad alphabet", "data:image/webp;base64,AA-_", "图片数据无效"},
  };
  for (const auto& c : cases) {
    store({image_task("", c.data_url)});
    auto path = save();
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), c.error) << c.name;
  }
  EXPECT_TRUE(saved().empty());
}

TEST_F(MediaSaveTest, DecodedDataImageCap) {
  std::string exact(gateway_media::kMaxDataImageBytes, 'x');
  store({image_task("", "data:image/jpeg;base64," + base64(exact))});
  auto path = save();
  ASSERT_TRUE(path) << path.error();
  // image/jpeg maps to the ".jpg" extension.
  EXPECT_EQ(fs::path(*path).extension(), ".jpg");
  EXPECT_EQ(fs::file_size(*path), exact.size());
  // Removed so that the empty-folder check below concerns only the next attempt.
  fs::remove(*path);
  // One decoded byte over the cap gets the same text as an interrupted save.
  store({image_task("", "data:image/jpeg;base64," + base64(exact + "y"))});
  auto over = save();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "保存中断、文件过大或账号已改变，未保留不完整文件");
  EXPECT_TRUE(saved().empty());
}

TEST_F(MediaSaveTest, PickingTheResult) {
  store({image_task("https://cdn.example.com/a.png")});
  // Only one image is stored, so index 1 is out of range.
  EXPECT_EQ(save(1).error(), "图片不存在");
  store({image_task("")});
  // Neither a URL nor a data URL is present, so there is nothing to save.
  EXPECT_EQ(save(0).error(), "结果未保留或链接不可用");
  EXPECT_EQ(gateway_media::save_media_result(app_, "t-9", 0, policy_).error(), "当前账号没有该任务");
  // A video task saves its video whatever the index.
  auto video = media_testing::pending_task("t-1");
  video.task_type = "video_generation";
  video.result.video_url = host_.url("/v.mp4");
  store({video});
  host_.answer({"200 OK", {{"Content-Type", "video/mp4"}}, "movie"});
  // Index 7 would be out of range for images, but the video task ignores it.
  auto path = save(7);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).extension(), ".mp4");
}

TEST_F(MediaSaveTest, CancelledChooserSavesAndFetchesNothing) {
  store({image_task(host_.url("/a.png"))});
  choose(1);
  EXPECT_EQ(save().error(), "已取消保存");
  // No connection shows that the chooser runs before any fetch.
  EXPECT_EQ(host_.connections(), 0);
  // With PATH pointing at a folder that does not exist, the chooser cannot be started.
  testing_support::EnvVarGuard no_chooser("PATH", (dir_.path() / "empty").string());
  EXPECT_EQ(save().error(), "无法打开保存窗口");
}

TEST_F(MediaSaveTest, DownloadIsStreamedIntoANewFile) {
  store({image_task(host_.url("/a.png"))});
  // A parameter after the type is allowed, and the extension comes from image/png.
  host_.answer({"200 OK", {{"Content-Type", "image/png; charset=binary"}}, "PNGDATA"});
  auto path = save();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).extension(), ".png");
  EXPECT_EQ(media_testing::read_text(*path), "PNGDATA");
  EXPECT_EQ(media_testing::mode_of(*path), 0600u);
}

TEST_F(MediaSaveTest, RefusedDownloadsLeaveNoFile) {
  // The cap is lowered to 16, so 17 bytes are over and the final 16-byte answer is exactly at it.
  policy_.download_cap = 16;
  struct Case {
    const char* name;
    TlsResultHost::Answer answer;
    std::string error;
  };
  // Redirects are not followed. Type matching is case-sensitive and must fit the task's kind, and
  // a missing type is refused. Every case must leave the folder empty.
  const Case cases[] = {
      {"redirect", {"302 Found", {{"Location", "https://media.test/b.png"}, {"Content-Type", "image/png"}}, ""},
       "结果链接失效或发生重定向，请核对上游链接"},
      {"not found", {"404 Not Found", {{"Content-Type", "image/png"}}, "x"}, "结果链接失效或发生重定向，请核对上游链接"},
      {"capitals", {"200 OK", {{"Content-Type", "IMAGE/PNG"}}, "x"}, "结果格式无法安全保存，请联系支持"},
      {"video on image task", {"200 OK", {{"Content-Type", "video/mp4"}}, "x"}, "结果格式无法安全保存，请联系支持"},
      {"no type", {"200 OK", {}, "x"}, "结果格式无法安全保存，请联系支持"},
      {"too many bytes", {"200 OK", {{"Content-Type", "image/webp"}}, std::string(17, 'x')},
       "保存中断、文件过大或账号已改变，未保留不完整文件"},
  };
  store({image_task(host_.url("/a.png"))});
  for (const auto& c : cases) {
    host_.answer(c.answer);
    auto path = save();
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error(), c.error) << c.name;
    EXPECT_TRUE(saved().empty()) << c.name;
  }
  host_.answer({"200 OK", {{"Content-Type", "image/webp"}}, std::string(16, 'x')});
  EXPECT_TRUE(save()) << "exactly the cap";
}

TEST_F(MediaSaveTest, AddressesAreCheckedBeforeAnyConnection) {
  store({image_task(host_.url("/a.png"))});
  // A public-looking name that resolves to this machine.
  policy_.is_public = gateway_media::is_public_ip;
  EXPECT_EQ(save().error(), "禁止访问本机或私有网络结果地址");
  policy_.resolve = [](const std::string&, uint16_t) -> support::Result<std::vector<gateway_media::IpAddress>> {
    return support::fail("no such host");
  };
  EXPECT_EQ(save().error(), "无法解析结果地址");
  EXPECT_EQ(host_.connections(), 0);
  // These are refused by URL shape alone: plain http, a user part, a port other than policy_.port,
  // a literal private address and a single-label name. All share one text, and none reaches the
  // host.
  const char* unsafe[] = {"http://media.test/a.png", "https://u@media.test/a.png", "https://media.test:8443/a.png",
                          "https://10.1.2.3/a.png", "https://intranet/a.png"};
  for (const char* url : unsafe) {
    store({image_task(url)});
    EXPECT_EQ(save().error(), "结果链接不安全或已失效") << url;
  }
  EXPECT_EQ(host_.connections(), 0);
  // The real resolver on a name that cannot resolve.
  auto none = gateway_media::resolve_host("nonexistent.invalid", 443);
  EXPECT_FALSE(none);
}

TEST_F(MediaSaveTest, SignInChangeDuringADownloadDeletesThePartialFile) {
  store({image_task(host_.url("/a.png"))});
  bool partial_seen = false;
  TlsResultHost::Answer answer{"200 OK", {{"Content-Type", "image/png"}}, "first half"};
  answer.rest = "second half";
  // Runs after the first half is sent and before the rest.
  answer.midway = [&] {
    // The file is created once the head is read; wait for it before the change.
    for (int i = 0; i < 500 && saved().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    partial_seen = !saved().empty();
    // Changes the signed-in account, which bumps the generation mid-download.
    sign_in("u-2");
  };
  host_.answer(answer);
  auto path = save();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "保存中断、文件过大或账号已改变，未保留不完整文件");
  EXPECT_TRUE(partial_seen);
  EXPECT_TRUE(saved().empty());
}

TEST_F(MediaSaveTest, InternationalNamesAreCheckedInTheFormThatIsConnectedTo) {
  std::vector<std::string> looked_up;
  policy_.resolve = [&](const std::string& host, uint16_t) -> support::Result<std::vector<gateway_media::IpAddress>> {
    looked_up.push_back(host);
    return std::vector<gateway_media::IpAddress>{*gateway_media::IpAddress::parse("127.0.0.1")};
  };
  // Full-width "localhost." is "localhost." once converted, which libcurl
  // would resolve itself: refused before any lookup.
  store({image_task(fmt::format("https://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54.:{}/a.png",
                                host_.port()))});
  // Gets the same text as other unsafe URLs, with no lookup and no connection.
  EXPECT_EQ(save().error(), "结果链接不安全或已失效");
  EXPECT_TRUE(looked_up.empty());
  EXPECT_EQ(host_.connections(), 0);

  // The host is lowercased and converted to its ASCII form, and that form is what the resolver
  // receives.
  store({image_task(fmt::format("https://M\u00C9DIA.test:{}/a.png", host_.port()))});
  host_.answer({"200 OK", {{"Content-Type", "image/png"}}, "PNGDATA"});
  auto path = save();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(media_testing::read_text(*path), "PNGDATA");
  EXPECT_EQ(looked_up, std::vector<std::string>{"xn--mdia-bpa.test"});
  EXPECT_EQ(host_.connections(), 1);
}

TEST_F(MediaSaveTest, OnlyTheTwoMediaTypesNameAFile) {
  auto t = image_task("", "data:image/png;base64,AAAA");
  // The task type goes into the file name, so anything but the two media types is refused before a
  // file is made, even with valid image data.
  t.task_type = "../../escape";
  store({t});
  EXPECT_EQ(save().error(), "结果格式无法安全保存，请联系支持");
  EXPECT_TRUE(saved().empty());
}

}  // namespace
