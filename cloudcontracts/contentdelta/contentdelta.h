// Content-delta exchange with VeskCloud: a request whose answer is one large JSON
// document is sent with the cursor of the copy we hold, and a delta answer is applied to
// that copy, so the caller always gets the full document. Skill sync and deployment sync
// call Do with their own receipt file.
//   auto ex = contentdelta::Do(client, ctx, request, runtime / "data/content_sync/x.json");
//   if (!ex.status) ...; else if (ex.response->status / 100 == 2) use(ex.body);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace cloudcontracts::contentdelta {

inline constexpr std::string_view kDeltaHeader = "X-Vesk-Content-Delta";
inline constexpr std::string_view kCursorHeader = "X-Vesk-Content-Cursor";
inline constexpr std::string_view kDeltaContentType = "application/vnd.vesk.content-delta+json";
inline constexpr std::uint64_t kMaxResponseBytes = 64ull << 20;

inline constexpr std::string_view kResponseTooLarge = "content_delta_response_too_large";
inline constexpr std::string_view kApplyFailed = "content_delta_apply";
inline constexpr std::string_view kInvalidJSON = "content_delta_invalid_json";
inline constexpr std::string_view kPathMissing = "content_delta_path_missing";
inline constexpr std::string_view kIndexInvalid = "content_delta_index_invalid";
inline constexpr std::string_view kPathInvalid = "content_delta_path_invalid";
inline constexpr std::string_view kRemoveRoot = "content_delta_remove_root";

// What Do gives back. status fails on transport, size and delta failures; response may
// still be present then (size and delta failures), and body is empty.
struct Exchange {
  std::optional<base::http::ClientResponse> response;
  std::string body;  // 2xx: the full document; otherwise the raw answer
  base::Status status;
};

// Sends request (the caller's method, URL, body and headers) with the two delta headers
// set and keeps receipt_path up to date. A receipt belongs to one URL and one request
// body (several requests share a URL with different bodies); any other receipt is unused.
Exchange Do(const base::http::Client& client, const base::Context& ctx, base::http::ClientRequest request,
            const std::filesystem::path& receipt_path);

// Applies delta bytes ({"changes":[{path,value,remove}]}) to a previous document;
// numbers keep their literal text throughout. The result is compact JSON.
[[nodiscard]] base::Result<std::string> Apply(std::string_view previous, std::string_view delta);

}  // namespace cloudcontracts::contentdelta
