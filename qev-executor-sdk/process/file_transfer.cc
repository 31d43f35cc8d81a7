#include "qev-executor-sdk/process/file_transfer.h"

namespace qevexecutor {

namespace json = base::json;

json::Value ToJSON(const ProcessFileTransfer& t) {
  json::Value v = json::Value::object();
  v["direction"] = t.Direction;
  v["local_path"] = t.LocalPath;
  return v;
}

json::Value ToJSON(const FileTransferError& e) {
  json::Value v = json::Value::object();
  v["code"] = e.Code;
  v["error"] = e.Error;
  if (!e.CurrentDigest.empty()) v["current_digest"] = e.CurrentDigest;
  return v;
}

json::Value ToJSON(const FileTransferResult& r) {
  json::Value v = json::Value::object();
  if (!r.Path.empty()) v["path"] = r.Path;
  if (!r.Digest.empty()) v["digest"] = r.Digest;
  if (r.Err) v["error"] = ToJSON(*r.Err);
  return v;
}

base::Error DecodeJSON(const json::Value& v, ProcessFileTransfer& out) {
  json::Fields f(v);
  f.Get("direction", out.Direction).Get("local_path", out.LocalPath);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, FileTransferError& out) {
  json::Fields f(v);
  f.Get("code", out.Code).Get("error", out.Error).Get("current_digest", out.CurrentDigest);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, FileTransferResult& out) {
  json::Fields f(v);
  f.Get("path", out.Path).Get("digest", out.Digest);
  if (f.Err()) return f.Err();
  if (const json::Value* e = json::Member(v, "error"); e && !e->is_null()) {
    FileTransferError fe;
    if (base::Error err = DecodeJSON(*e, fe)) return err;
    out.Err = std::move(fe);
  }
  return {};
}

}  // namespace qevexecutor
