#include "qev-executor-sdk/brain/brain_input.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>

#include <fmt/format.h>

#include "base/text.h"
#include "base/net/urlcheck.h"


namespace qevexecutor {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kImageFetchTimeout = 30s;
constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};

bool acceptedType(std::string_view mimeType) {
  return std::find(kImageTypes.begin(), kImageTypes.end(), mimeType) != kImageTypes.end();
}

// A name in double quotes when the block has one, else its file id.
std::string imageLabel(const AgentInputBlock& b) { return b.Name.empty() ? b.FileID : base::Quote(b.Name); }

// One URL path segment: unreserved bytes kept, every other byte escaped, and
// a segment of dots escaped too so that it is never read as "." or "..".
std::string escapeSegment(std::string_view s) {
  const bool dots = s == "." || s == "..";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = base::IsAlnumASCII(c) || c == '-' ||
                c == '_' || c == '~' || (c == '.' && !dots);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The body of an answer, keeping its transport alive while it is read (the
// body, declared last, goes first).
class endpointBody final : public base::http::Reader {
 public:
  endpointBody(std::shared_ptr<base::http::Transport> t, std::unique_ptr<base::http::Reader> body)
      : transport_(std::move(t)), body_(std::move(body)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return body_->Read(buf); }

 private:
  std::shared_ptr<base::http::Transport> transport_;
  std::unique_ptr<base::http::Reader> body_;
};

// The headers of untrusted images are read by the same well-kept, fuzzed
// decoders that decode browser frames (libspng, libjpeg-turbo, giflib); no
// pixels are decoded here.
const base::Error errTruncated = base::New("the header is truncated");

struct spngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

base::Result<std::pair<int64_t, int64_t>> pngSize(std::string_view b) {
  std::unique_ptr<spng_ctx, spngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(base::New("no png decoder"));
  // Only the header is read; ancillary chunks get small limits all the same.
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  int rc = spng_set_png_buffer(ctx.get(), b.data(), b.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc == SPNG_IO_EOF || rc == SPNG_EOF) return std::unexpected(errTruncated);
  if (rc != 0) return std::unexpected(base::New(spng_strerror(rc)));
  return std::pair<int64_t, int64_t>{ihdr.width, ihdr.height};
}

// libjpeg reports errors by a jump out of its call; the jump lands in
// jpegHeader, whose frame holds nothing with a destructor.
struct jpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<jpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
void jpegNoOutput(j_common_ptr) {}

// A source that suspends when its bytes run out, so that a cut header reads
// as cut instead of as the fake end marker libjpeg's own sources insert.
void jpegInitSource(j_decompress_ptr) {}
boolean jpegFillInput(j_decompress_ptr) { return FALSE; }
void jpegSkip(j_decompress_ptr cinfo, long n) {
  jpeg_source_mgr* src = cinfo->src;
  if (n <= 0) return;
  // A skip past the end leaves nothing: the next read suspends.
  size_t k = std::min(static_cast<size_t>(n), src->bytes_in_buffer);
  src->next_input_byte += k;
  src->bytes_in_buffer -= k;
}
void jpegTermSource(j_decompress_ptr) {}

// 0 when read, 1 when cut short, -1 on a fault named in err.message.
int jpegHeader(std::string_view b, jpegError& err, JDIMENSION& w, JDIMENSION& h) {
  jpeg_decompress_struct cinfo{};
  jpeg_source_mgr src{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegNoOutput;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  // Header reading needs little; anything more is refused.
  cinfo.mem->max_memory_to_use = 16 << 20;
  src.next_input_byte = reinterpret_cast<const JOCTET*>(b.data());
  src.bytes_in_buffer = b.size();
  src.init_source = jpegInitSource;
  src.fill_input_buffer = jpegFillInput;
  src.skip_input_data = jpegSkip;
  src.resync_to_restart = jpeg_resync_to_restart;
  src.term_source = jpegTermSource;
  cinfo.src = &src;
  int rc = jpeg_read_header(&cinfo, TRUE);
  w = cinfo.image_width;
  h = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return rc == JPEG_SUSPENDED ? 1 : 0;
}

base::Result<std::pair<int64_t, int64_t>> jpegSize(std::string_view b) {
  jpegError err{};
  JDIMENSION w = 0, h = 0;
  int rc = jpegHeader(b, err, w, h);
  if (rc == 1) return std::unexpected(errTruncated);
  if (rc != 0) return std::unexpected(base::New(err.message));
  return std::pair<int64_t, int64_t>{w, h};
}

struct gifInput {
  std::string_view bytes;
  size_t pos = 0;
  bool overrun = false;
};

int gifRead(GifFileType* g, GifByteType* out, int n) {
  auto* in = static_cast<gifInput*>(g->UserData);
  if (n <= 0) return 0;
  size_t k = std::min(static_cast<size_t>(n), in->bytes.size() - in->pos);
  if (k < static_cast<size_t>(n)) in->overrun = true;
  std::memcpy(out, in->bytes.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

// The logical screen's size: the signature, the screen descriptor and its
// colour table are all DGifOpen reads.
base::Result<std::pair<int64_t, int64_t>> gifSize(std::string_view b) {
  gifInput in{.bytes = b};
  int err = 0;
  GifFileType* g = DGifOpen(&in, gifRead, &err);
  if (!g) {
    if (in.overrun) return std::unexpected(errTruncated);
    const char* reason = GifErrorString(err);
    return std::unexpected(base::New(reason ? reason : "bad header"));
  }
  std::pair<int64_t, int64_t> size{g->SWidth, g->SHeight};
  DGifCloseFile(g, &err);
  return size;
}

// Width and height of a PNG, JPEG or GIF from its header, read by the
// format its signature names.
base::Result<std::pair<int64_t, int64_t>> decoderSize(std::string_view bytes) {
  std::string format = sniffImageType(bytes);
  if (format == "image/png") return pngSize(bytes);
  if (format == "image/jpeg") return jpegSize(bytes);
  if (format == "image/gif") return gifSize(bytes);
  return std::unexpected(base::New("unknown image type"));
}

uint32_t le16(std::string_view b, size_t off) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[off])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8;
}
uint32_t le24(std::string_view b, size_t off) {
  return le16(b, off) | static_cast<uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16;
}
uint32_t le32(std::string_view b, size_t off) {
  return le24(b, off) | static_cast<uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}

}  // namespace

base::Result<BrainInput> brainInput(const base::Context& ctx, const BrainHost& host, const BrainInputTurn& turn,
                                    const std::vector<AgentInputBlock>& blocks) {
  BrainInput in;
  std::vector<const AgentInputBlock*> images;
  bool first = true;
  for (const auto& b : blocks) {
    if (b.Type == "text") {
      if (!first) in.Text += "\n";
      in.Text += b.Text;
      first = false;
    } else if (b.Type == "file" && b.MimeType.starts_with("image/")) {
      images.push_back(&b);
    }
  }
  if (images.empty()) return in;
  if (!host.capabilities().ImageInputs) {
    return std::unexpected(
        NewAgentError("agent_protocol_error", "the input has an image but this agent does not take image input"));
  }
  if (static_cast<int64_t>(images.size()) > kMaxInputImages) {
    return std::unexpected(NewAgentError(
        "agent_error", fmt::format("the input has {} images; at most {} are accepted", images.size(), kMaxInputImages)));
  }
  in.Images.reserve(images.size());
  for (const AgentInputBlock* b : images) {
    auto data = fetchImage(ctx, host, turn, *b);
    if (!data) {
      return std::unexpected(NewAgentError("agent_error", "image " + imageLabel(*b) + ": " + data.error().message(),
                                           data.error()));
    }
    in.Images.push_back(BrainImage{.MimeType = b->MimeType, .Data = std::move(*data)});
  }
  return in;
}

base::Result<std::string> fetchImage(const base::Context& ctx, const BrainHost& host, const BrainInputTurn& turn,
                                     const AgentInputBlock& block) {
  if (!acceptedType(block.MimeType)) {
    return std::unexpected(
        base::Errorf("the type {} is not supported (png, jpeg, gif and webp are)", block.MimeType));
  }
  if (block.FileID.empty()) return std::unexpected(base::New("the file block has no file_id"));
  if (block.SizeBytes > kMaxImageBytes) {
    return std::unexpected(
        base::Errorf("it is {} bytes; an image may be at most {}", block.SizeBytes, kMaxImageBytes));
  }
  auto [fctx, cancel] = base::WithTimeout(ctx, kImageFetchTimeout, host.clock());
  ACPInputFile file{.SessionID = turn.SessionID, .TurnID = turn.TurnID, .Block = block, .Metadata = turn.Metadata};
  const ACPInputFiles& fetcher = host.options().InputFiles;
  auto stream = fetcher ? fetcher(fctx, file) : fetchFromToolsEndpoint(fctx, file);
  if (!stream) {
    cancel();
    return std::unexpected(base::Wrap(stream.error(), "could not be downloaded"));
  }
  base::Result<std::string> bytes;
  {
    // Destroying the stream closes it, whatever the read gave.
    std::unique_ptr<base::http::Reader> r = std::move(*stream);
    if (!r) {
      bytes = std::unexpected(base::New("the fetcher returned no stream"));
    } else {
      base::http::LimitedReader limited(*r, static_cast<size_t>(kMaxImageBytes) + 1);
      bytes = base::http::ReadAll(limited);
    }
  }
  cancel();
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "could not be downloaded"));
  if (base::Error err = checkImage(*bytes, block.MimeType)) return std::unexpected(err);
  return bytes;
}

base::Result<std::unique_ptr<base::http::Reader>> fetchFromToolsEndpoint(const base::Context& ctx,
                                                                         const ACPInputFile& file) {
  auto find = [&](const char* key) -> std::string {
    auto it = file.Metadata.find(key);
    return it == file.Metadata.end() ? std::string() : it->second;
  };
  std::string endpoint = find("tools_mcp_url");
  std::string token = find("tools_mcp_token");
  if (endpoint.empty() || token.empty() || !endpoint.ends_with("/mcp")) {
    return std::unexpected(base::New(
        "the platform handed this turn no files endpoint (turn.start metadata tools_mcp_url ending in /mcp and "
        "tools_mcp_token), and the host set no ACPAgentOptions.InputFiles"));
  }
  // The token is a bearer credential: over TLS anywhere, in clear only to
  // this computer, and nothing leaves before the address passes.
  bool web = endpoint.starts_with("https://") || endpoint.starts_with("http://");
  base::Error refused = web ? base::urlcheck::CheckBearerURL(endpoint) : base::urlcheck::ErrUnusable;
  if (refused) return std::unexpected(base::Mask(refused, "the files endpoint address is not allowed"));

  base::http::Request req;
  req.Method = "GET";
  req.URL = endpoint.substr(0, endpoint.size() - 4) + "/files/" + escapeSegment(file.Block.FileID) + "/content";
  req.Header.Set("Authorization", "Bearer " + token);
  req.FollowRedirects = false;
  auto transport = base::http::NewCurlTransport();
  if (!transport) return std::unexpected(transport.error());
  auto resp = (*transport)->Do(ctx, std::move(req));
  if (!resp) return std::unexpected(base::Mask(resp.error(), "the files endpoint is not reachable"));
  if (resp->Status != 200) {
    int status = resp->Status;
    resp->Body.reset();
    return std::unexpected(base::Errorf("the platform answered HTTP {}", status));
  }
  return std::make_unique<endpointBody>(std::move(*transport), std::move(resp->Body));
}

base::Error checkImage(std::string_view bytes, std::string_view mimeType) {
  if (bytes.empty()) return base::New("it is empty");
  if (static_cast<int64_t>(bytes.size()) > kMaxImageBytes) return base::Errorf("it is over {} bytes", kMaxImageBytes);
  std::string seen = sniffImageType(bytes);
  if (seen != mimeType) {
    if (!seen.empty()) return base::Errorf("its bytes are {}, not the declared {}", seen, mimeType);
    return base::Errorf("its bytes are not a {} image", mimeType);
  }
  auto size = imageSize(bytes, mimeType);
  if (!size) return base::Wrapf(size.error(), "it is not a valid {} image", mimeType);
  auto [w, h] = *size;
  if (w <= 0 || h <= 0) return base::New("it has no pixels");
  if (w > kMaxImageSide || h > kMaxImageSide) {
    return base::Errorf("it is {}x{} px; the longest side may be at most {}", w, h, kMaxImageSide);
  }
  return {};
}

std::string sniffImageType(std::string_view b) {
  static constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  if (b.size() >= 8 && b.starts_with(png)) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

base::Result<std::pair<int64_t, int64_t>> imageSize(std::string_view bytes, std::string_view mimeType) {
  if (mimeType == "image/webp") return webpSize(bytes);
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(base::New("the image is too large to read"));
  return decoderSize(bytes);
}

base::Result<std::pair<int64_t, int64_t>> webpSize(std::string_view b) {
  if (b.size() < 20) return std::unexpected(base::New("the header is truncated"));
  std::string_view tag = b.substr(12, 4);
  if (tag == "VP8 ") {
    if (b.size() < 30 || b.substr(23, 3) != "\x9d\x01\x2a") return std::unexpected(base::New("bad VP8 frame header"));
    return std::pair<int64_t, int64_t>{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (tag == "VP8L") {
    if (b.size() < 25 || static_cast<unsigned char>(b[20]) != 0x2f) return std::unexpected(base::New("bad VP8L header"));
    uint32_t v = le32(b, 21);
    return std::pair<int64_t, int64_t>{(v & 0x3fff) + 1, ((v >> 14) & 0x3fff) + 1};
  }
  if (tag == "VP8X") {
    if (b.size() < 30) return std::unexpected(base::New("the header is truncated"));
    return std::pair<int64_t, int64_t>{int64_t{le24(b, 24)} + 1, int64_t{le24(b, 27)} + 1};
  }
  return std::unexpected(base::New("unknown chunk " + std::string(tag)));
}

base::json::Value selectedSkillsBlock(const std::vector<InputSkillDocument>& skills) {
  base::json::Value docs = base::json::Value::array();
  for (const auto& d : skills) docs.push_back(ToJSON(d));
  return {{"type", "text"},
          {"text", "Skills explicitly selected for this input only:\n" + base::json::Encode(docs).value_or("[]")}};
}

}  // namespace qevexecutor
