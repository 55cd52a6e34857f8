// The recorder routes' envelope: {"code", "msg"} for a refusal, {"code": 0, "msg": "ok",
// "data"} for an answer.
#pragma once

#include <string>
#include <string_view>

#include "apps/marrowfin/adapter/coreapplication/service.h"

namespace apps::marrowfin::adapter::coreapplication::recorder_internal {

inline void refuse(base::http::Response& rs, int status, int code, std::string_view msg) {
  writeJSON(rs, status, base::json::Object{{"code", code}, {"msg", std::string(msg)}});
}

inline void answer(base::http::Response& rs, base::json::Object data) {
  writeJSON(rs, 200, base::json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}});
}

// RFC 3339 in UTC, trailing zeros of the fraction dropped.
inline std::string utcText(const base::Timestamp& t) { return t.UTC().FormatRFC3339Nano().value_or(""); }

}  // namespace apps::marrowfin::adapter::coreapplication::recorder_internal
