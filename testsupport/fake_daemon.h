// The platform daemon API of the fake executor service: session and process
// contexts under "/api/v1/daemon", guarded by the machine daemon token, with
// scripted answers (statuses, Retry-After, redirects, error bodies, oversize
// or malformed bodies) that are served before the normal ones.
//
//   auto srv = TRY(testsupport::FakeServer::Start());
//   testsupport::FakeDaemon daemon(*srv, "machine-token");
//   daemon.PutSession(R"({"id":"s1","metadata":{"k":"v"}})");
//   daemon.PutProcess("p1", "s1");
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/http.h"
#include "base/mutex.h"
#include "testsupport/fake_server.h"

namespace testsupport {

inline constexpr std::string_view DaemonPrefix = "/api/v1/daemon";

class FakeDaemon {
 public:
  struct Answer {
    int Status = 200;
    base::http::Headers Header;
    std::string Body;
    // Holds the request until ReleaseHangs (or the fake's end), then answers
    // nothing more than a 503.
    bool Hang = false;
    // Declares a length longer than Body, sends Body and drops the
    // connection: the client sees the answer cut off.
    bool Cut = false;
  };

  // Installs the daemon routes on server; token is the accepted bearer token.
  FakeDaemon(FakeServer& server, std::string token);

  // A session record (JSON text whose "id" names it).
  void PutSession(const std::string& json);
  // Makes /processes/<processID>/session answer the session's record.
  void PutProcess(const std::string& processID, const std::string& sessionID);
  // Answers for path (relative to the prefix, decoded, without the query),
  // used one by one, in order, before the normal answer.
  void Script(const std::string& path, std::vector<Answer> answers);
  // Requests that reached the daemon routes for path (decoded, relative).
  int Hits(const std::string& path) const;
  int TotalHits() const;

  // ---- Session files ----
  // GET /processes/<anchor>/session-files answers manifest (JSON text).
  void PutSessionFiles(const std::string& anchor, const std::string& manifest);
  // GET /processes/<any anchor>/session-files/<resourceID>/content answers
  // bytes (application/octet-stream).
  void PutContent(const std::string& resourceID, std::string bytes);
  // An output stored by POST /processes/<anchor>/session-outputs?path=<path>
  // whose body matched its X-QEV-File-Digest (a mismatch is answered 400).
  struct StoredOutput {
    std::string Anchor;
    std::string Path;
    std::string Digest;
    int64_t Size = 0;
  };
  std::vector<StoredOutput> Outputs() const;
  // Answers {"digest"} with this text instead of the one sent (0: none).
  void StoreWrongDigest(std::string digest);
  // Waits until path has had n hits; false after timeout (real time).
  bool WaitHits(const std::string& path, int n, base::Duration timeout) const;
  // Ends every held (Hang) request.
  void ReleaseHangs();
  ~FakeDaemon();

  // ---- Per-process file endpoint: GET and POST /processes/<id>/file ----
  // Stalled: the declared length, half the bytes, then nothing until
  // ReleaseHangs (or the fake's end).
  enum class FileBody { Whole, NoLength, CutShort, Endless, Stalled };
  struct FileSpec {
    std::string Bytes;  // what a GET serves
    // Served Bytes repeated up to this many bytes (0: Bytes once).
    int64_t RepeatTo = 0;
    // "X-QEV-File-Digest": empty gives the right digest of Bytes (give it
    // with RepeatTo); "-" leaves the header out.
    std::string Digest;
    std::string ContentType = "application/octet-stream";
    FileBody Body = FileBody::Whole;
  };
  enum class Receipt { Object, BareDigest, WrongDigest, Garbage };
  struct Upload {
    std::string Bytes;
    std::string FileName;  // the decoded "filename" query value
    std::string ContentType;
  };
  void PutFile(const std::string& processID, FileSpec f);
  // How a POST is answered (Object with "path" = path by default).
  void SetReceipt(const std::string& processID, Receipt r, std::string path = "");
  // The last POST for the process, if any.
  std::optional<Upload> Uploaded(const std::string& processID) const;
  // Runs when a file request arrives, before it is answered (a test moves
  // files then, between the transferer's checks and its write).
  void OnFileRequest(std::function<void(const RecordedRequest&)> fn);

  // ---- Skill archives: GET /skills/<id>/archive ----
  // The bytes served for the skill (404 for an unknown one).
  void PutSkillArchive(const std::string& skillID, std::string bytes);
  // The raw query of every archive request that passed the bearer check.
  std::vector<std::string> SkillQueries() const;

 private:
  void serveFile(const RecordedRequest& req, base::httpserver::ResponseWriter& w, const std::string& processID)
      EXCLUDES(mu_);
  std::map<std::string, FileSpec> files_ GUARDED_BY(mu_);
  std::map<std::string, std::pair<Receipt, std::string>> receipts_ GUARDED_BY(mu_);
  std::map<std::string, Upload> uploads_ GUARDED_BY(mu_);
  std::function<void(const RecordedRequest&)> onFile_ GUARDED_BY(mu_);
  std::map<std::string, std::string> skillArchives_ GUARDED_BY(mu_);
  std::vector<std::string> skillQueries_ GUARDED_BY(mu_);

 private:
  void serve(const RecordedRequest& req, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);

  std::string token_;
  mutable base::Mutex mu_;
  std::map<std::string, std::string> sessions_ GUARDED_BY(mu_);   // id -> JSON
  std::map<std::string, std::string> processes_ GUARDED_BY(mu_);  // process id -> session id
  std::map<std::string, std::deque<Answer>> scripted_ GUARDED_BY(mu_);
  std::map<std::string, int> hits_ GUARDED_BY(mu_);
  // Session files.
  bool serveSessionFiles(const RecordedRequest& req, const std::string& path, base::httpserver::ResponseWriter& w)
      EXCLUDES(mu_);
  std::map<std::string, std::string> manifests_ GUARDED_BY(mu_);  // anchor -> JSON
  std::map<std::string, std::string> contents_ GUARDED_BY(mu_);   // resource id -> bytes
  std::vector<StoredOutput> outputs_ GUARDED_BY(mu_);
  std::string wrongDigest_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  mutable base::CondVar cv_;

  // ---- Memory stores and session anchors ----
 public:
  // The fake's own memory: store id -> path ("/...") -> bytes. Content GETs
  // answer from it, and memory PUTs and DELETEs are judged against it by
  // their X-QEV-Memory-Base-SHA256.
  void PutMemory(const std::string& storeID, const std::string& path, std::string bytes);
  void DeleteMemoryFile(const std::string& storeID, const std::string& path);
  std::optional<std::string> Memory(const std::string& storeID, const std::string& path) const;
  // How memory content answers carry their headers.
  enum class MemoryHeaders { Normal, NoLength, UpperDigest };
  void SetMemoryHeaders(MemoryHeaders h);
  // Every memory PUT and DELETE, in order.
  struct MemoryRequest {
    std::string Anchor;
    std::string Method;
    std::string StoreID;
    std::string Path;
    std::string Base;  // X-QEV-Memory-Base-SHA256
    std::string Body;
  };
  std::vector<MemoryRequest> MemoryWrites() const;
  // POST /processes/<anchor>/session-anchors answers {"process_id": id}
  // with the next of ids (the anchor + "-renewed" once they run out);
  // Script the path for a 404, a 500 or another answer.
  void SetRenewedAnchors(std::vector<std::string> ids);
  int AnchorRenewals() const;

 private:
  bool serveMemory(const RecordedRequest& req, const std::string& path, base::httpserver::ResponseWriter& w)
      EXCLUDES(mu_);
  std::map<std::string, std::map<std::string, std::string>> memory_ GUARDED_BY(mu_);
  MemoryHeaders memoryHeaders_ GUARDED_BY(mu_) = MemoryHeaders::Normal;
  std::vector<MemoryRequest> memoryWrites_ GUARDED_BY(mu_);
  std::deque<std::string> renewedAnchors_ GUARDED_BY(mu_);
  int anchorRenewals_ GUARDED_BY(mu_) = 0;
};

// Decodes %XX escapes; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s);

}  // namespace testsupport
