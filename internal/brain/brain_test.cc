#include "internal/brain/brain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "internal/obs/log_capture.h"
#include "testsupport/temp_dir.h"

namespace ostrel::brain {
namespace {

TEST(BrainStatus, JSONKeepsItsOrderAndLeavesEmptyMembersOut) {
  struct Case {
    const char* name;
    Status status;
    std::string want;
  };
  const Case cases[] = {
      {"off", Off(),
       R"({"enabled":false,"state":"off","sandboxed":true,"registered":false,"turns_running":0})"},
      {"every member",
       {.Enabled = true,
        .State = "ready",
        .Reason = "x",
        .Sandboxed = true,
        .Registered = true,
        .Harness = "korvi",
        .TurnsRunning = 2,
        .TurnsMax = 100,
        .PendingReconnect = {"model", "folder"}},
       R"({"enabled":true,"state":"ready","reason":"x","sandboxed":true,"registered":true,"harness":"korvi",)"
       R"("turns_running":2,"turns_max":100,"pending_reconnect":["model","folder"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::Encode(ToJSON(c.status)).value(), c.want);
  }
  EXPECT_EQ(Off(), (Status{.State = "off", .Sandboxed = true}));
}

TEST(BrainModel, KeyNeverPrintedOrLogged) {
  Model m{.BaseURL = "https://models.example", .Model = "m1", .Models = {{.ID = "m1"}}, .Key = "sk-live-123"};
  std::ostringstream os;
  os << m;
  EXPECT_EQ(os.str().find("sk-live-123"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("[redacted]"), std::string::npos) << os.str();

  auto cap = std::make_shared<obs::testing::LogCapture>();
  obs::Logger log = cap->Logger();
  log.Info("model", {{"model", m}});
  ASSERT_EQ(cap->All().size(), 1u);
  EXPECT_EQ(cap->All()[0].Line.find("sk-live-123"), std::string::npos) << cap->All()[0].Line;
}

const std::string programBytes = "#!/bin/sh\necho korvi\n";

std::string hexSHA256(std::string_view data) {
  auto d = base::crypto::Sha256(data);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string manifestFor(std::string_view digest) {
  return R"({"version":"1","files":{"other":{"sha256":"x"},"qev-korvi-acp":{"sha256":")" + std::string(digest) +
         R"(","size":3}}})";
}

// A runtime folder made the way a case asks, below tmp.
struct RuntimeCase {
  const char* name;
  std::function<std::string(const testsupport::TempDir&)> make;  // the folder to check
  base::Error want;                                              // none: the program's path
};

std::string goodRuntime(const testsupport::TempDir& t, const std::string& name) {
  std::string dir = t.Join(name);
  ::mkdir(dir.c_str(), 0755);
  writeFile(dir + "/qev-korvi-acp", programBytes, 0755);
  writeFile(dir + "/manifest.json", manifestFor(hexSHA256(programBytes)));
  return dir;
}

TEST(BrainRuntime, ChecksTheProgramAgainstItsManifest) {
  testsupport::TempDir t;
  const std::string digest = hexSHA256(programBytes);
  const RuntimeCase cases[] = {
      {"verified", [](const auto& t) { return goodRuntime(t, "ok"); }, {}},
      {"empty folder", [](const auto&) { return std::string(); }, ErrRuntimeMissing},
      {"relative folder", [](const auto&) { return std::string("runtime"); }, ErrRuntimeMissing},
      {"no manifest",
       [](const auto& t) {
         std::string d = goodRuntime(t, "nomanifest");
         ::unlink((d + "/manifest.json").c_str());
         return d;
       },
       ErrRuntimeMissing},
      {"manifest not JSON",
       [](const auto& t) {
         std::string d = goodRuntime(t, "notjson");
         writeFile(d + "/manifest.json", "{\"files\":");
         return d;
       },
       ErrManifest},
      {"manifest without the program's entry",
       [](const auto& t) {
         std::string d = goodRuntime(t, "noentry");
         writeFile(d + "/manifest.json", R"({"files":{"other":{"sha256":"00"}}})");
         return d;
       },
       ErrManifest},
      {"upper-case digest",
       [&](const auto& t) {
         std::string d = goodRuntime(t, "upper");
         std::string up = digest;
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         writeFile(d + "/manifest.json", manifestFor(up));
         return d;
       },
       ErrManifest},
      {"prefixed digest",
       [&](const auto& t) {
         std::string d = goodRuntime(t, "prefixed");
         writeFile(d + "/manifest.json", manifestFor("sha256:" + digest));
         return d;
       },
       ErrManifest},
      {"no program",
       [](const auto& t) {
         std::string d = goodRuntime(t, "noprogram");
         ::unlink((d + "/qev-korvi-acp").c_str());
         return d;
       },
       ErrRuntimeMissing},
      {"program is a link to a matching file",
       [](const auto& t) {
         std::string d = goodRuntime(t, "link");
         std::string real = goodRuntime(t, "linktarget") + "/qev-korvi-acp";
         ::unlink((d + "/qev-korvi-acp").c_str());
         EXPECT_EQ(::symlink(real.c_str(), (d + "/qev-korvi-acp").c_str()), 0);
         return d;
       },
       ErrRuntimeMissing},
      {"program without execute bits",
       [](const auto& t) {
         std::string d = goodRuntime(t, "noexec");
         ::chmod((d + "/qev-korvi-acp").c_str(), 0644);
         return d;
       },
       ErrRuntimeMissing},
      {"program is a folder",
       [](const auto& t) {
         std::string d = goodRuntime(t, "folder");
         ::unlink((d + "/qev-korvi-acp").c_str());
         ::mkdir((d + "/qev-korvi-acp").c_str(), 0755);
         return d;
       },
       ErrRuntimeMissing},
      {"program one byte off",
       [](const auto& t) {
         std::string d = goodRuntime(t, "changed");
         std::string changed = programBytes;
         changed.back() = ' ';
         writeFile(d + "/qev-korvi-acp", changed, 0755);
         return d;
       },
       ErrIntegrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.make(t);
    auto got = Runtime(dir);
    if (!c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, dir + "/qev-korvi-acp");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.want.message());
  }
}

// A digest computed through the fixed buffer over many of its lengths.
TEST(BrainRuntime, HashesFilesLargerThanItsBuffer) {
  testsupport::TempDir t;
  std::string big(3 * 64 * 1024 + 17, 'k');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ::mkdir(t.Join("rt").c_str(), 0700);
  writeFile(t.Join("rt/qev-korvi-acp"), big, 0100);
  writeFile(t.Join("rt/manifest.json"), manifestFor(hexSHA256(big)));
  auto got = Runtime(t.Join("rt"));
  ASSERT_TRUE(got) << got.error().message();
}

const std::string key = "sk-live-0123456789";

TEST(BrainModel, CheckAndLookup) {
  struct Case {
    const char* name;
    Model m;
    base::Error want;
  };
  const Case cases[] = {
      {"valid", {.BaseURL = "https://models.example/v1", .Model = "m1", .Key = key}, {}},
      {"valid with a port", {.BaseURL = "https://models.example:8443", .Model = "m1", .Key = key}, {}},
      {"nothing configured", {}, ErrNoModel},
      {"models list alone is not checked", {.Models = {{.ID = "x"}}}, ErrNoModel},
      {"plain http", {.BaseURL = "http://models.example", .Model = "m1", .Key = key}, ErrModel},
      {"plain http to loopback", {.BaseURL = "http://127.0.0.1:8080", .Model = "m1", .Key = key}, ErrModel},
      {"upper-case scheme", {.BaseURL = "HTTPS://models.example", .Model = "m1", .Key = key}, ErrModel},
      {"query", {.BaseURL = "https://models.example/v1?x=1", .Model = "m1", .Key = key}, ErrModel},
      {"empty query", {.BaseURL = "https://models.example/v1?", .Model = "m1", .Key = key}, ErrModel},
      {"fragment", {.BaseURL = "https://models.example/v1#f", .Model = "m1", .Key = key}, ErrModel},
      {"user part", {.BaseURL = "https://u:p@models.example", .Model = "m1", .Key = key}, ErrModel},
      {"no host", {.BaseURL = "https:///v1", .Model = "m1", .Key = key}, ErrModel},
      {"not an address", {.BaseURL = "models.example", .Model = "m1", .Key = key}, ErrModel},
      {"empty key", {.BaseURL = "https://models.example", .Model = "m1"}, ErrModel},
      {"empty model", {.BaseURL = "https://models.example", .Key = key}, ErrModel},
      {"key alone", {.Key = key}, ErrModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.m.Check();
    auto looked = Lookup(base::Context::Background(), [m = c.m](const base::Context&) { return m; });
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
      ASSERT_TRUE(looked) << looked.error().message();
      EXPECT_EQ(looked->Key, key);
      continue;
    }
    EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    ASSERT_FALSE(looked);
    EXPECT_TRUE(base::Is(looked.error(), c.want)) << looked.error().message();
    EXPECT_EQ(looked.error().message().find(key), std::string::npos);
  }
}

// What a failing source becomes: the reason of a no-model error, the
// identity of ErrNoModel, else ErrModel; never the source's own text.
TEST(BrainModel, LookupCarriesOnlyTheReason) {
  struct Case {
    const char* name;
    ModelSource src;
    base::Error want;
    std::string reason;  // Reason of the result
    std::string text;
  };
  const Case cases[] = {
      {"no source", nullptr, ErrNoModel, "model_not_configured", "brain: model not configured"},
      {"a reason, wrapped twice",
       [](const base::Context&) -> base::Result<Model> {
         return base::Wrap(base::Wrap(NewNoModelError("credential_expired"), "keeper " + key), "source");
       },
       ErrNoModel, "credential_expired", "brain: model not configured: credential_expired"},
      {"an empty reason",
       [](const base::Context&) -> base::Result<Model> { return NewNoModelError(""); }, ErrNoModel,
       "model_not_configured", "brain: model not configured: "},
      {"wrapped ErrNoModel",
       [](const base::Context&) -> base::Result<Model> { return base::Wrap(ErrNoModel, "keeper " + key); },
       ErrNoModel, "model_not_configured", "brain: model not configured"},
      {"another error",
       [](const base::Context&) -> base::Result<Model> { return base::New("keychain: locked " + key); }, ErrModel,
       "model_invalid", "brain: model invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Lookup(base::Context::Background(), c.src);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
    EXPECT_EQ(Reason(got.error()), c.reason);
    EXPECT_EQ(got.error().message(), c.text);
  }
  // The source sees the caller's context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto seen = Lookup(ctx, [](const base::Context& c) -> base::Result<Model> {
    if (c.Done()) return NewNoModelError("saw_cancel");
    return Model{};
  });
  ASSERT_FALSE(seen);
  EXPECT_EQ(Reason(seen.error()), "saw_cancel");
}

TEST(BrainReason, FirstMatchWins) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no-model reason", base::Wrap(NewNoModelError("paused"), "x"), "paused"},
      {"runtime missing", base::Wrap(ErrRuntimeMissing, "x"), "runtime_not_found"},
      {"manifest", ErrManifest, "manifest_invalid"},
      {"integrity", ErrIntegrity, "runtime_integrity"},
      {"no model", ErrNoModel, "model_not_configured"},
      {"no-model error without reason", NewNoModelError(""), "model_not_configured"},
      {"model invalid", ErrModel, "model_invalid"},
      {"anything else", base::New("spawn failed"), "start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reason(c.err), c.want);
  }
}

TEST(BrainPrecheck, StatesAndReasons) {
  testsupport::TempDir t;
  std::string good = goodRuntime(t, "ok");
  std::string broken = goodRuntime(t, "broken");
  writeFile(broken + "/manifest.json", "nope");
  auto valid = [](const base::Context&) -> base::Result<Model> {
    return Model{.BaseURL = "https://models.example", .Model = "m1", .Key = key};
  };
  struct Case {
    const char* name;
    bool enabled;
    std::string dir;
    ModelSource src;
    Status want;
  };
  const Case cases[] = {
      {"off with nothing set up", false, "", nullptr, Off()},
      {"runtime missing", true, "", valid,
       {.Enabled = true, .State = "missing_runtime", .Reason = "runtime_not_found", .Sandboxed = true}},
      {"manifest invalid before the model", true, broken, nullptr,
       {.Enabled = true, .State = "missing_runtime", .Reason = "manifest_invalid", .Sandboxed = true}},
      {"no model", true, good, nullptr,
       {.Enabled = true, .State = "missing_model", .Reason = "model_not_configured", .Sandboxed = true}},
      {"a source's reason", true, good,
       [](const base::Context&) -> base::Result<Model> { return NewNoModelError("not_paired"); },
       {.Enabled = true, .State = "missing_model", .Reason = "not_paired", .Sandboxed = true}},
      {"a source's other failure", true, good,
       [](const base::Context&) -> base::Result<Model> { return base::New("boom"); },
       {.Enabled = true, .State = "missing_model", .Reason = "model_invalid", .Sandboxed = true}},
      {"a source wrapping ErrNoModel", true, good,
       [](const base::Context&) -> base::Result<Model> { return base::Wrap(ErrNoModel, "keeper"); },
       {.Enabled = true, .State = "missing_model", .Reason = "model_not_configured", .Sandboxed = true}},
      {"ready to start", true, good, valid, {.Enabled = true, .State = "starting", .Sandboxed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Precheck(base::Context::Background(), c.enabled, c.dir, c.src), c.want);
  }
}

TEST(BrainModel, Vision) {
  Model m{.Model = "dflt",
          .Models = {{.ID = "dflt", .InputModalities = std::vector<std::string>{"text", "image"}},
                     {.ID = "txt", .InputModalities = std::vector<std::string>{"text"}},
                     {.ID = "none", .InputModalities = std::vector<std::string>{}},
                     {.ID = "unsaid"},
                     {.ID = "txt", .InputModalities = std::vector<std::string>{"image"}}}};
  struct Case {
    std::string id;
    VisionKind want;
  };
  const Case cases[] = {
      {"", VisionYes},      {"dflt", VisionYes},       {"txt", VisionNo},  // the first "txt" decides
      {"none", VisionNo},   {"unsaid", VisionUnknown}, {"other", VisionUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(m.Vision(c.id), c.want);
  }
  EXPECT_EQ(Model{}.Vision(""), VisionUnknown);
}

TEST(BrainEnv, FixedPathFirstThenPassedVariablesInOrder) {
  std::map<std::string, std::string, std::less<>> env{
      {"PATH", "/opt/evil"}, {"LANG", ""},           {"TZ", "UTC"},       {"USER", "ada"},
      {"HOME", "/home/ada"}, {"SSL_CERT_FILE", "/c"}, {"HTTPS_PROXY", "http://p:1"}, {"OPENAI_API_KEY", "sk-x"}};
  auto got = Env([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "USER=ada", "TZ=UTC",
                                           "HTTPS_PROXY=http://p:1", "SSL_CERT_FILE=/c"}));
  EXPECT_EQ(Env(nullptr), std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
}

}  // namespace
}  // namespace ostrel::brain
