#include "native/computeruse/ComputerUseCore/json_value.h"

#include <limits>

namespace cucore {

namespace {

std::optional<JSONValue> readValue(const base::json::Value& v, int depth) {
  using T = base::json::Value::value_t;
  switch (v.type()) {
    case T::null:
      return JSONValue{};
    case T::boolean:
      return JSONValue{v.get<bool>()};
    case T::number_integer:
      return JSONValue{v.get<int64_t>()};
    case T::number_unsigned: {
      const auto n = v.get<uint64_t>();
      if (n <= uint64_t(std::numeric_limits<int64_t>::max())) return JSONValue{int64_t(n)};
      return JSONValue{n};
    }
    case T::number_float:
      return JSONValue{v.get<double>()};
    case T::string:
      return JSONValue{v.get_ref<const std::string&>()};
    case T::array: {
      if (depth >= MaxJSONValueDepth) return std::nullopt;
      JSONArray out;
      out.reserve(v.size());
      for (const auto& e : v) {
        auto item = readValue(e, depth + 1);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return JSONValue{std::move(out)};
    }
    case T::object: {
      if (depth >= MaxJSONValueDepth) return std::nullopt;
      JSONObject out;
      for (const auto& [k, e] : v.items()) {
        auto item = readValue(e, depth + 1);
        if (!item) return std::nullopt;
        out.insert_or_assign(k, std::move(*item));
      }
      return JSONValue{std::move(out)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<JSONValue> JSONValueFrom(const base::json::Value& v) { return readValue(v, 0); }

base::json::Value ToJSON(const JSONValue& v) {
  struct Writer {
    base::json::Value operator()(std::monostate) const { return nullptr; }
    base::json::Value operator()(bool b) const { return b; }
    base::json::Value operator()(int64_t n) const { return n; }
    base::json::Value operator()(uint64_t n) const { return n; }
    base::json::Value operator()(double d) const { return d; }
    base::json::Value operator()(const std::string& s) const { return s; }
    base::json::Value operator()(const JSONArray& a) const {
      base::json::Value out = base::json::Value::array();
      for (const auto& e : a) out.push_back(ToJSON(e));
      return out;
    }
    base::json::Value operator()(const JSONObject& o) const {
      base::json::Value out = base::json::Value::object();
      for (const auto& [k, e] : o) out[k] = ToJSON(e);
      return out;
    }
  };
  return std::visit(Writer{}, v.V);
}

std::optional<AnyJSON> AnyJSONFrom(const base::json::Value& v) {
  auto jv = JSONValueFrom(v);
  if (!jv) return std::nullopt;
  auto text = base::json::Encode(ToJSON(*jv));
  if (!text) return std::nullopt;
  return AnyJSON{std::move(*text)};
}

std::optional<base::json::Value> ToJSON(const AnyJSON& a) {
  auto v = base::json::Parse(a.Value, a.Value.size());
  if (!v) return std::nullopt;
  auto jv = JSONValueFrom(*v);
  if (!jv) return std::nullopt;
  return ToJSON(*jv);
}

namespace member {

const base::json::Value* Find(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// The member read with the kit's typed decoding (which has the same type and
// range rules); only the lookup is this file's own, as keys match exactly.
template <class T>
bool read(const base::json::Value& obj, std::string_view key, std::optional<T>& out) {
  const base::json::Value* m = Find(obj, key);
  return m == nullptr || !base::json::Decode(*m, out);
}

}  // namespace

bool String(const base::json::Value& obj, std::string_view key, std::optional<std::string>& out) {
  return read(obj, key, out);
}

bool Bool(const base::json::Value& obj, std::string_view key, std::optional<bool>& out) {
  return read(obj, key, out);
}

bool Int64(const base::json::Value& obj, std::string_view key, std::optional<int64_t>& out) {
  return read(obj, key, out);
}

bool UInt64(const base::json::Value& obj, std::string_view key, std::optional<uint64_t>& out) {
  return read(obj, key, out);
}

}  // namespace member

}  // namespace cucore
