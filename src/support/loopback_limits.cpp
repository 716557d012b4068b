// Each loopback server's read limits and fault texts, one column per server.
#include "support/loopback_exchange.h"

namespace support {

using std::chrono::seconds;

// One head limit, 64 KiB, for all four servers; kHeaderLines separately caps how many lines may
// sit inside it, since many tiny lines cost far more to parse than their bytes suggest.
constexpr size_t kHeaderLimit = 65536;
// Callers send a few dozen at most; a flood's 64 KiB of tiny lines would
// parse to some 1.1 MB and 3 ms of the server's time each.
constexpr size_t kHeaderLines = 100;

// The login callback has the shortest deadline, 5 s for head and body together, and the smallest
// body, 48 KiB. At 2048 bytes a receive, a full body takes at least 24 receives.
constinit const LoopbackReadLimits kLoginCallbackLimits{
    .request_deadline = seconds(5),
    .read_size = 2048,
    .header_limit = kHeaderLimit,
    .header_lines = kHeaderLines,
    .body_limit = 49152,
    .content_length = ContentLengthRule::optional,
    .texts = {
        .read_error = "读取登录回调失败: {}",
        .body_read_error = "读取登录回调失败: {}",
        .early_close = "登录回调提前关闭",
        .header_too_large = "登录回调过大",
        .header_invalid = "登录回调头无效",
        .header_malformed = "登录回调头格式无效",
        .chunked_refused = "登录回调不接受分块正文",
        .expectation_failed = "登录回调无法满足 Expect 请求头",
        .missing_length = "",
        .body_too_large = "登录回调内容过大",
        .body_incomplete = "登录回调内容不完整",
    },
};

// The gateway bridge takes the largest bodies, 8 MiB, read 8 KiB a receive (at least 1024 receives
// for a full one). It is the only server whose body read errors have a text apart from its head
// read errors.
constinit const LoopbackReadLimits kGatewayBridgeLimits{
    .request_deadline = seconds(30),
    .read_size = 8192,
    .header_limit = kHeaderLimit,
    .header_lines = kHeaderLines,
    .body_limit = 8388608,
    .content_length = ContentLengthRule::optional,
    .texts = {
        .read_error = "读取请求失败: {}",
        .body_read_error = "读取请求正文失败: {}",
        .early_close = "请求提前关闭",
        .header_too_large = "请求头过大",
        .header_invalid = "请求头不是 UTF-8",
        .header_malformed = "请求头格式无效",
        .chunked_refused = "本机桥接不接受分块请求正文",
        .expectation_failed = "本机桥接无法满足 Expect 请求头",
        .missing_length = "",
        .body_too_large = "请求正文过大",
        .body_incomplete = "请求正文不完整",
    },
};

// The knowledge MCP server allows bodies of at most 256 KiB within the shared 30 s deadline.
constinit const LoopbackReadLimits kKnowledgeMcpLimits{
    .request_deadline = seconds(30),
    .read_size = 4096,
    .header_limit = kHeaderLimit,
    .header_lines = kHeaderLines,
    .body_limit = 262144,
    .content_length = ContentLengthRule::optional,
    .texts = {
        .read_error = "读取请求失败: {}",
        .body_read_error = "读取请求失败: {}",
        .early_close = "请求提前关闭",
        .header_too_large = "请求头过大",
        .header_invalid = "请求头无效",
        .header_malformed = "请求头格式无效",
        .chunked_refused = "不接受分块请求正文",
        .expectation_failed = "无法满足 Expect 请求头",
        .missing_length = "",
        .body_too_large = "请求内容过大",
        .body_incomplete = "请求内容不完整",
    },
};

// The relay alone requires Content-Length, so only its missing_length text is ever chosen. A
// request without one is refused even when it would carry no body. Bodies may reach 2 MiB.
constinit const LoopbackReadLimits kKnowledgeRelayLimits{
    .request_deadline = seconds(30),
    .read_size = 4096,
    .header_limit = kHeaderLimit,
    .header_lines = kHeaderLines,
    .body_limit = 2097152,
    .content_length = ContentLengthRule::required,
    .texts = {
        .read_error = "读取 Vyra 请求失败: {}",
        .body_read_error = "读取 Vyra 请求失败: {}",
        .early_close = "Vyra 请求提前关闭",
        .header_too_large = "Vyra 请求头过大",
        .header_invalid = "Vyra 请求头无效",
        .header_malformed = "Vyra 请求头格式无效",
        .chunked_refused = "Vyra 请求不接受分块正文",
        .expectation_failed = "Vyra 请求的 Expect 请求头无法满足",
        .missing_length = "Vyra 请求缺少 Content-Length",
        .body_too_large = "Vyra 请求内容过大",
        .body_incomplete = "Vyra 请求内容不完整",
    },
};

}  // namespace support
