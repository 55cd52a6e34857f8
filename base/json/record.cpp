/*
 * Checks parsed values against the C++ types they fill, and reports a failure as a code with the
 * member's path. The record and container codecs push a key or index on the DecodeContext before a
 * member's decoder runs and pop it afterwards, so Fail and Mismatch have to be called while that
 * segment is still there. Decoders here assign the field after their checks pass, so a refused
 * value leaves it as it was. When the context allows moving, strings and objects are taken out of
 * the input, which must not be read again.
 */
#include "base/json/record.h"

#include <cmath>
#include <vector>

#include "base/text.h"

namespace base::json {

Result<Value> ReadRecordForm(std::string_view bytes) {
  auto value = Read(bytes);
  if (!value) return value;
  // Iterative, as the reader is: a deep record never recurses here either.
  std::vector<Value*> todo{&*value};
  while (!todo.empty()) {
    Value* v = todo.back();
    todo.pop_back();
    if (Object* o = v->IfObject()) {
      o->set_keeps_order(true);
      for (auto& m : *o) todo.push_back(&m.value);
    } else if (Array* a = v->IfArray()) {
      for (auto& item : *a) todo.push_back(&item);
    }
  }
  return value;
}

// A dot goes before a key that follows something, never before an index: index 0 then key id gives
// [0].id. The result owns its bytes, while the segments just view the keys.
std::string DecodeContext::Path() const {
  std::string p;
  for (const Segment& s : path_) {
    if (s.is_index) {
      p.push_back('[');
      p.append(std::to_string(s.index));
      p.push_back(']');
    } else {
      if (!p.empty()) p.push_back('.');
      p.append(s.key);
    }
  }
  return p;
}

Error DecodeContext::Fail(std::string_view code, std::string_view detail) const {
  // An empty path means the top-level value: the cause is then the detail alone, and with no
  // detail either the error carries no cause.
  std::string cause = Path();
  if (!detail.empty()) {
    if (!cause.empty()) cause.append(": ");
    cause.append(detail);
  }
  if (cause.empty()) return Error(std::string(code));
  return Error(std::string(code), Error(std::move(cause)));
}

Error DecodeContext::Mismatch(std::string_view expected, const Value& got) const {
  std::string detail = "want ";
  detail.append(expected);
  detail.append(", got ");
  detail.append(KindName(got.kind()));
  return Fail(kTypeMismatch, detail);
}

namespace detail {

bool EqualFoldKey(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

Status DecodeSigned(const Value& in, int64_t& out, int64_t lo, int64_t hi, DecodeContext& ctx) {
  const Number* n = in.IfNumber();
  if (!n) return std::unexpected(ctx.Mismatch("integer", in));
  // The literal's form decides, not its value: 1.0 and 1e2 are refused although both are whole.
  if (!n->IsIntegerLiteral()) return std::unexpected(ctx.Fail(kIntegerInvalid, n->text()));
  auto v = n->AsInt64();
  // v is empty when the literal does not fit int64_t; the bounds serve narrower fields. For an
  // int8_t field 300 reads well but exceeds hi, 127, so the caller's cast cannot cut it.
  if (!v || *v < lo || *v > hi) return std::unexpected(ctx.Fail(kIntegerInvalid, n->text()));
  out = *v;
  return {};
}

Status DecodeUnsigned(const Value& in, uint64_t& out, uint64_t hi, DecodeContext& ctx) {
  const Number* n = in.IfNumber();
  if (!n) return std::unexpected(ctx.Mismatch("integer", in));
  if (!n->IsIntegerLiteral()) return std::unexpected(ctx.Fail(kIntegerInvalid, n->text()));
  auto v = n->AsUint64();
  if (!v || *v > hi) return std::unexpected(ctx.Fail(kIntegerInvalid, n->text()));
  out = *v;
  return {};
}

}  // namespace detail

Status Codec<std::string>::Decode(const Value& in, std::string& out, DecodeContext& ctx) {
  if (in.IsNull()) return {};
  const std::string* s = in.IfString();
  if (!s) return std::unexpected(ctx.Mismatch("string", in));
  if (ctx.may_move()) {
    // Movable casts const away, so this empties the string inside the input value.
    out = std::move(detail::Movable(*s));
  } else {
    out = *s;
  }
  return {};
}

Status Codec<bool>::Decode(const Value& in, bool& out, DecodeContext& ctx) {
  if (in.IsNull()) return {};
  if (!in.IsBool()) return std::unexpected(ctx.Mismatch("boolean", in));
  out = in.AsBool();
  return {};
}

Status Codec<double>::Decode(const Value& in, double& out, DecodeContext& ctx) {
  if (in.IsNull()) return {};
  const Number* n = in.IfNumber();
  if (!n) return std::unexpected(ctx.Mismatch("number", in));
  const double d = n->AsDouble();
  if (!std::isfinite(d)) return std::unexpected(ctx.Fail(kNumberInvalid, n->text()));
  out = d;
  return {};
}

Status Codec<base::Timestamp>::Encode(std::string& out, const base::Timestamp& t) {
  auto s = t.FormatRFC3339Nano();
  // No part of the time is appended on failure, but a field name already written by EncodeField
  // stays in out, so the buffer is not usable JSON.
  if (!s) return Fail(std::string(kTimeInvalid), s.error());
  AppendString(out, *s);
  return {};
}

Status Codec<base::Timestamp>::Decode(const Value& in, base::Timestamp& out, DecodeContext& ctx) {
  if (in.IsNull()) return {};
  const std::string* s = in.IfString();
  if (!s) return std::unexpected(ctx.Mismatch("time string", in));
  auto t = base::ParseRFC3339(*s);
  if (!t) return std::unexpected(ctx.Fail(kTimeInvalid, t.error().text()));
  out = *t;
  return {};
}

Status Codec<Object>::Encode(std::string& out, const Object& o) { return AppendObject(out, o); }

Status Codec<Object>::Decode(const Value& in, Object& out, DecodeContext& ctx) {
  if (in.IsNull()) {
    // Null empties the object, whereas the string, bool, number and time decoders keep the old
    // value.
    out.clear();
    return {};
  }
  const Object* o = in.IfObject();
  if (!o) return std::unexpected(ctx.Mismatch("object", in));
  if (ctx.may_move()) {
    out = std::move(detail::Movable(*o));
  } else {
    out = *o;
  }
  return {};
}

Status Codec<RawJson>::Decode(const Value& in, RawJson& out, DecodeContext& ctx) {
  const std::string_view src = ctx.source();
  // The source is empty when decoding through FromValue, and a value without a range inside it
  // cannot be sliced. For {"a": [1, 2]} member a spans 6 to 12, which gives [1, 2] with its space
  // kept.
  if (!src.empty() && in.source_end() > in.source_begin() && in.source_end() <= src.size()) {
    out.text.assign(src.substr(in.source_begin(), in.source_end() - in.source_begin()));
    return {};
  }
  // Written from the value instead, so the spacing of any earlier text is not carried over.
  auto s = WriteAsIs(in);
  if (!s) return std::unexpected(ctx.Fail(s.error().text()));
  out.text = std::move(*s);
  return {};
}

}  // namespace base::json
