#include "qev-executor-sdk/brain/brain_input.h"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/httpserver.h"
#include "base/mutex.h"
#include "base/text.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---- Tiny images, built by hand ----

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le(uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string pngChunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
}
const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);
// An 8-bit RGB PNG header with an empty image stream and its end.
std::string png(uint32_t w, uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return kPNGSig + pngChunk("IHDR", ihdr) + pngChunk("IDAT", "") + pngChunk("IEND", "");
}
// SOI, a one-component baseline frame header and the start of its scan:
// what a decoder reads before any pixel.
std::string jpeg(uint16_t w, uint16_t h) {
  std::string sof = std::string("\xff\xc0\x00\x0b\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h & 0xff) +
                    static_cast<char>(w >> 8) + static_cast<char>(w & 0xff) + std::string("\x01\x01\x11\x00", 4);
  std::string sos("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
  return std::string("\xff\xd8", 2) + sof + sos + std::string("\xff\xd9", 2);
}
std::string gif(uint16_t w, uint16_t h) { return "GIF89a" + le(w, 2) + le(h, 2) + std::string("\x00\x00\x00", 3) + ";"; }
std::string riff(std::string_view chunk) { return "RIFF" + le(static_cast<uint32_t>(chunk.size() + 4), 4) + "WEBP" + std::string(chunk); }
// Extended format: flags, then width-1 and height-1 in 24 bits each.
std::string webpX(uint32_t w, uint32_t h) { return riff("VP8X" + le(10, 4) + le(0, 4) + le(w - 1, 3) + le(h - 1, 3)); }
// Lossless: the signature byte, then 14-bit width-1 and height-1.
std::string webpL(uint32_t w, uint32_t h) { return riff("VP8L" + le(5, 4) + "\x2f" + le((w - 1) | (h - 1) << 14, 4)); }
// Lossy: a frame tag, the start code, 16-bit sizes whose top two bits scale.
std::string webpLossy(uint16_t w, uint16_t h) {
  return riff("VP8 " + le(10, 4) + std::string("\x00\x00\x00\x9d\x01\x2a", 6) + le(w, 2) + le(h, 2));
}

TEST(ImageChecks, SniffedTypes) {
  struct tc {
    std::string bytes, want;
  };
  std::vector<tc> cases = {
      {png(1, 1), "image/png"},
      {kPNGSig.substr(0, 7), ""},
      {"\xff\xd8\xff", "image/jpeg"},
      {"\xff\xd8", ""},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", ""},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), ""},
      {std::string("RIFF\0\0\0\0WAVE", 12), ""},
      {"plain text", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageType(c.bytes), c.want) << base::Quote(c.bytes);
}

TEST(ImageChecks, WebPHeaderOffsets) {
  struct tc {
    std::string name, bytes;
    int64_t w = 0, h = 0;
    std::string err;
  };
  std::string x = webpX(0x030201 + 1, 0x060504 + 1);
  std::vector<tc> cases = {
      {"extended, 30 bytes", x, 0x030202, 0x060505, ""},
      {"extended, 29 bytes", x.substr(0, 29), 0, 0, "the header is truncated"},
      {"lossless", webpL(100, 50), 100, 50, ""},
      {"lossless without its signature", [] { auto s = webpL(3, 3); s[20] = 0x2e; return s; }(), 0, 0, "bad VP8L header"},
      {"lossless cut at 24 bytes", webpL(3, 3).substr(0, 24), 0, 0, "bad VP8L header"},
      {"lossy keeps 14 bits", webpLossy(0xc000 | 300, 0x4000 | 200), 300, 200, ""},
      {"lossy without its start code", [] { auto s = webpLossy(3, 3); s[24] = 0; return s; }(), 0, 0, "bad VP8 frame header"},
      {"lossy cut at 29 bytes", webpLossy(3, 3).substr(0, 29), 0, 0, "bad VP8 frame header"},
      {"19 bytes", x.substr(0, 19), 0, 0, "the header is truncated"},
      {"unknown chunk", riff("ALPH" + le(10, 4) + std::string(10, '\0')), 0, 0, "unknown chunk ALPH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = webpSize(c.bytes);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::make_pair(c.w, c.h));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(ImageChecks, CheckImage) {
  struct tc {
    std::string name, bytes, type, want;  // want "" passes
  };
  std::string p = png(16, 9);
  std::vector<tc> cases = {
      {"png", p, "image/png", ""},
      {"jpeg", jpeg(640, 480), "image/jpeg", ""},
      {"gif", gif(7, 5), "image/gif", ""},
      {"webp", webpL(8000, 8000), "image/webp", ""},
      {"8000 by 8000", png(8000, 8000), "image/png", ""},
      {"empty", "", "image/png", "it is empty"},
      {"one byte over", p + std::string(kMaxImageBytes + 1 - p.size(), '\0'), "image/png", "it is over 5242880 bytes"},
      {"png declared jpeg", p, "image/jpeg", "its bytes are image/png, not the declared image/jpeg"},
      {"unknown bytes", "hello, world", "image/png", "its bytes are not a image/png image"},
      {"8001 by 10", png(8001, 10), "image/png", "it is 8001x10 px; the longest side may be at most 8000"},
      {"10 by 8001 gif", gif(10, 8001), "image/gif", "it is 10x8001 px; the longest side may be at most 8000"},
      {"8001 by 8001 webp", webpX(8001, 8001), "image/webp", "it is 8001x8001 px; the longest side may be at most 8000"},
      {"zero-width gif", gif(0, 5), "image/gif", "it has no pixels"},
      {"lossy webp of no size", webpLossy(0, 0), "image/webp", "it has no pixels"},
      {"29-byte extended webp", webpX(5, 5).substr(0, 29), "image/webp",
       "it is not a valid image/webp image: the header is truncated"},
      {"png cut inside its header", p.substr(0, 20), "image/png",
       "it is not a valid image/png image: the header is truncated"},
      {"png without its header first", kPNGSig + pngChunk("tEXt", std::string(13, 'a')), "image/png",
       "it is not a valid image/png image: missing IHDR chunk"},
      {"png header of the wrong length", kPNGSig + pngChunk("IHDR", std::string(12, '\1')), "image/png",
       "it is not a valid image/png image: invalid IHDR chunk size"},
      {"png of no width", png(0, 4), "image/png", "it is not a valid image/png image: invalid image width"},
      {"jpeg cut before its frame", jpeg(4, 4).substr(0, 8), "image/jpeg",
       "it is not a valid image/jpeg image: the header is truncated"},
      {"jpeg without a frame", std::string("\xff\xd8\xff\xd9", 4), "image/jpeg",
       "it is not a valid image/jpeg image: JPEG datastream contains no image"},
      {"jpeg segment longer than the file", std::string("\xff\xd8\xff\xe0\x40\x00JFIF", 10), "image/jpeg",
       "it is not a valid image/jpeg image: the header is truncated"},
      {"jpeg of no width", jpeg(0, 4), "image/jpeg",
       "it is not a valid image/jpeg image: Empty JPEG image (DNL not supported)"},
      {"gif cut inside its sizes", gif(7, 5).substr(0, 9), "image/gif",
       "it is not a valid image/gif image: the header is truncated"},
      {"gif cut inside its colour table", gif(7, 5).substr(0, 10) + "\x80\x00\x00\x01\x02", "image/gif",
       "it is not a valid image/gif image: the header is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = checkImage(c.bytes, c.type);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
  auto size = imageSize(jpeg(640, 480), "image/jpeg");
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, std::make_pair(int64_t{640}, int64_t{480}));
}

// ---- Brain input through a host ----

class imageAdapter : public BrainAdapter {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context&, const BrainOpen&) override {
    return std::unexpected(base::New("not here"));
  }
  base::Result<BrainCapabilities> Start(const base::Context&, const BrainEnv&) override { return caps; }
  BrainCapabilities caps;
};

// A stream that counts its closing and can fail its first read.
class trackedStream : public base::http::Reader {
 public:
  trackedStream(std::string data, std::atomic<int>& closed, base::Error readErr)
      : data_(std::move(data)), closed_(closed), readErr_(std::move(readErr)) {}
  ~trackedStream() override { ++closed_; }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (readErr_) return std::unexpected(readErr_);
    return data_.Read(buf);
  }

 private:
  base::http::StringReader data_;
  std::atomic<int>& closed_;
  base::Error readErr_;
};

class BrainInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 16});
    ASSERT_TRUE(c) << c.error().message();
    core = *c;
  }
  void TearDown() override {
    if (host) (void)host->Close();
    if (core) core->Close();
  }
  // A host whose fetcher serves bodies[file_id], or fails with fetchErr.
  void makeHost(bool images = true, bool ownFetcher = true) {
    adapter->caps.ImageInputs = images;
    ACPAgentOptions o;
    o.Command = {"/opt/agent/bin/agent"};
    o.StateDir = dir.Join("state/brain");
    o.Core = core;
    o.Clock = &clock;
    if (ownFetcher) {
      o.InputFiles = [this](const base::Context& ctx,
                            const ACPInputFile& f) -> base::Result<std::unique_ptr<base::http::Reader>> {
        {
          std::lock_guard lk(mu);
          fetched.push_back(f);
          deadline = ctx.Deadline();
        }
        if (onFetch) onFetch();
        if (ctx.Done()) return std::unexpected(ctx.Err());
        // The errors are for the file "f" alone.
        bool failing = f.Block.FileID == "f";
        if (fetchErr && failing) return std::unexpected(fetchErr);
        ++opened;
        return std::make_unique<trackedStream>(bodies[f.Block.FileID], closed, failing ? readErr : base::Error());
      };
    }
    auto h = NewBrainHost(base::Context::Background(), adapter, std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = *h;
  }
  base::Result<BrainInput> run(const std::vector<AgentInputBlock>& blocks) {
    return brainInput(base::Context::Background(), *host, turn, blocks);
  }
  static AgentInputBlock image(std::string fileID, std::string name = "", std::string type = "image/png") {
    return {.Type = "file", .FileID = std::move(fileID), .Name = std::move(name), .MimeType = std::move(type)};
  }
  static std::string agentCode(const base::Error& err) {
    const auto* ae = base::As<AgentError>(err);
    return ae ? ae->Code : "";
  }

  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<imageAdapter> adapter = std::make_shared<imageAdapter>();
  std::shared_ptr<BrainHost> host;
  base::FakeClock clock;
  BrainInputTurn turn{.SessionID = "s1", .TurnID = "t1", .Metadata = {{"k", "v"}}};

  std::map<std::string, std::string> bodies;
  base::Error fetchErr, readErr;
  std::function<void()> onFetch;
  base::Mutex mu;
  std::vector<ACPInputFile> fetched;
  std::optional<base::TimePoint> deadline;
  std::atomic<int> opened{0}, closed{0};
};

TEST_F(BrainInputTest, TextAndImagesInOrder) {
  makeHost();
  bodies = {{"f1", png(2, 2)}, {"f2", gif(3, 3)}};
  auto in = run({{.Type = "text", .Text = "look at"},
                 image("f1", "a.png"),
                 {.Type = "file", .FileID = "doc", .MimeType = "application/pdf"},
                 {.Type = "text", .Text = "and this"},
                 image("f2", "", "image/gif")});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Text, "look at\nand this");
  ASSERT_EQ(in->Images.size(), 2u);
  EXPECT_EQ(in->Images[0].MimeType, "image/png");
  EXPECT_EQ(in->Images[0].Data, bodies["f1"]);
  EXPECT_EQ(in->Images[1].MimeType, "image/gif");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].SessionID, "s1");
  EXPECT_EQ(fetched[0].TurnID, "t1");
  EXPECT_EQ(fetched[0].Block.Name, "a.png");
  EXPECT_EQ(fetched[0].Metadata, turn.Metadata);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, clock.Now() + 30s);
  EXPECT_EQ(closed.load(), 2);

  // Text alone needs no image support.
  makeHost(false);
  in = run({{.Type = "text", .Text = "only"}});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Text, "only");
  EXPECT_TRUE(in->Images.empty());
}

TEST_F(BrainInputTest, ImageCountAndSupport) {
  makeHost(false);
  auto in = run({image("f1")});
  ASSERT_FALSE(in);
  EXPECT_EQ(agentCode(in.error()), "agent_protocol_error");
  EXPECT_EQ(in.error().message(), "the input has an image but this agent does not take image input");

  makeHost();
  std::vector<AgentInputBlock> blocks;
  for (int i = 0; i < 101; ++i) {
    blocks.push_back(image("f" + std::to_string(i)));
    bodies["f" + std::to_string(i)] = png(1, 1 + i);
  }
  in = run(blocks);
  ASSERT_FALSE(in);
  EXPECT_EQ(agentCode(in.error()), "agent_error");
  EXPECT_EQ(in.error().message(), "the input has 101 images; at most 100 are accepted");
  EXPECT_TRUE(fetched.empty());

  blocks.pop_back();
  in = run(blocks);
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_EQ(in->Images.size(), 100u);
  EXPECT_EQ(in->Images[99].Data, bodies["f99"]);
  EXPECT_EQ(fetched.size(), 100u);
}

TEST_F(BrainInputTest, RefusedImages) {
  struct tc {
    std::string name;
    AgentInputBlock block;
    std::string body;
    base::Error fetchErr, readErr;
    bool fetches;
    std::string want;
  };
  const std::string p = png(4, 4);
  auto sized = [](AgentInputBlock b, int64_t n) {
    b.SizeBytes = n;
    return b;
  };
  std::vector<tc> cases = {
      {"unsupported type", image("f", "shot.bmp", "image/bmp"), p, {}, {}, false,
       "image \"shot.bmp\": the type image/bmp is not supported (png, jpeg, gif and webp are)"},
      {"no file id", image("", "a\tb.png"), p, {}, {}, false, "image \"a\\tb.png\": the file block has no file_id"},
      {"declared one byte over", sized(image("f"), kMaxImageBytes + 1), p, {}, {}, false,
       "image f: it is 5242881 bytes; an image may be at most 5242880"},
      {"fetcher error", image("f"), p, base::New("gone"), {}, true, "image f: could not be downloaded: gone"},
      {"read error", image("f"), p, {}, base::New("reset"), true, "image f: could not be downloaded: reset"},
      {"body one byte over", image("f"), p + std::string(kMaxImageBytes + 1 - p.size(), 'x'), {}, {}, true,
       "image f: it is over 5242880 bytes"},
      {"png declared jpeg", image("f", "", "image/jpeg"), p, {}, {}, true,
       "image f: its bytes are image/png, not the declared image/jpeg"},
      {"too wide", image("f", "wide"), png(8001, 10), {}, {}, true,
       "image \"wide\": it is 8001x10 px; the longest side may be at most 8000"},
  };
  makeHost();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bodies = {{"ok", p}, {"f", c.body}};
    fetchErr = c.fetchErr;
    readErr = c.readErr;
    fetched.clear();
    opened = 0;
    closed = 0;
    auto in = run({{.Type = "text", .Text = "hi"}, image("ok"), c.block});
    ASSERT_FALSE(in);
    EXPECT_EQ(agentCode(in.error()), "agent_error");
    EXPECT_EQ(in.error().message(), c.want);
    EXPECT_EQ(fetched.size(), c.fetches ? 2u : 1u);
    EXPECT_EQ(closed.load(), opened.load());
  }
}

TEST_F(BrainInputTest, FetchTimeLimit) {
  makeHost();
  bodies = {{"f", png(1, 1)}};
  onFetch = [this] { clock.Advance(30s); };
  auto in = run({image("f")});
  ASSERT_FALSE(in);
  EXPECT_THAT(in.error().message(), HasSubstr("image f: could not be downloaded: "));
  EXPECT_TRUE(base::Is(in.error(), base::DeadlineExceeded));
}

// ---- The platform's files endpoint ----

class FilesEndpointTest : public BrainInputTest {
 protected:
  void SetUp() override {
    BrainInputTest::SetUp();
    base::httpserver::Options o;
    o.Routes.push_back({"", "/", [this](base::httpserver::Request& r, base::httpserver::ResponseWriter& w) {
                          std::string body;
                          int status = 200;
                          {
                            std::lock_guard lk(mu);
                            requests.push_back({r.Method, r.Target, r.Header.Get("Authorization")});
                            status = answerStatus;
                            body = answerBody;
                          }
                          if (status == 302) w.Header().Set("Location", "/elsewhere");
                          (void)base::httpserver::Reply(w, status, body, "image/png");
                        }});
    auto s = base::httpserver::NewServer(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    makeHost(true, false);
    turn.Metadata = {{"tools_mcp_url", server->URL() + "/v1/tools/mcp"}, {"tools_mcp_token", "tok-1"}};
  }
  void TearDown() override {
    server->Close();
    BrainInputTest::TearDown();
  }
  struct seen {
    std::string method, target, auth;
  };
  std::vector<seen> requestsCopy() {
    std::lock_guard lk(mu);
    return requests;
  }

  std::unique_ptr<base::httpserver::Server> server;
  std::vector<seen> requests;
  int answerStatus = 200;
  std::string answerBody;
};

TEST_F(FilesEndpointTest, FetchesByEscapedFileID) {
  answerBody = jpeg(20, 10);
  auto in = run({image("a b/c?d", "", "image/jpeg"), image("..", "", "image/jpeg")});
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_EQ(in->Images.size(), 2u);
  EXPECT_EQ(in->Images[0].Data, answerBody);
  auto reqs = requestsCopy();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/tools/files/a%20b%2Fc%3Fd/content");
  EXPECT_EQ(reqs[0].auth, "Bearer tok-1");
  EXPECT_EQ(reqs[1].target, "/v1/tools/files/%2E%2E/content");
}

TEST_F(FilesEndpointTest, RefusalsAndAnswers) {
  const std::string none =
      "image f: could not be downloaded: the platform handed this turn no files endpoint (turn.start metadata "
      "tools_mcp_url ending in /mcp and tools_mcp_token), and the host set no ACPAgentOptions.InputFiles";
  const std::string notAllowed = "image f: could not be downloaded: the files endpoint address is not allowed";
  const std::string url = server->URL() + "/mcp";
  struct tc {
    std::string name, endpoint, token;
    int status;
    std::string want;
    size_t requests;
  };
  std::vector<tc> cases = {
      {"endpoint ending /mcp/", url + "/", "tok", 200, none, 0},
      {"no token", url, "", 200, none, 0},
      {"no endpoint", "", "tok", 200, none, 0},
      {"plain http to another host", "http://192.0.2.1:9/mcp", "tok", 200, notAllowed, 0},
      {"another scheme", "ftp://127.0.0.1/mcp", "tok", 200, notAllowed, 0},
      {"redirect", url, "tok", 302, "image f: could not be downloaded: the platform answered HTTP 302", 1},
      {"not found", url, "tok", 404, "image f: could not be downloaded: the platform answered HTTP 404", 1},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(server->Port()) + "/mcp", "tok", 200,
       "image f: could not be downloaded: the files endpoint is not reachable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      requests.clear();
      answerStatus = c.status;
      answerBody = png(1, 1);
    }
    turn.Metadata = {};
    if (!c.endpoint.empty()) turn.Metadata["tools_mcp_url"] = c.endpoint;
    if (!c.token.empty()) turn.Metadata["tools_mcp_token"] = c.token;
    auto in = run({image("f")});
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().message(), c.want);
    EXPECT_EQ(requestsCopy().size(), c.requests);
  }
}

}  // namespace
}  // namespace qevexecutor
