/*
 * Builds the request without sending it; the token is trimmed first, and the trimmed text decides
 * whether an Authorization header is added.
 */
#include "veskcore/internal/cloudrequest/cloud_request.h"

#include <utility>

#include "base/text.h"

namespace veskcore::cloudrequest {

base::http::ClientRequest JSONPost(std::string url, std::string body, std::string_view token,
                                   BlankToken blank) {
  base::http::ClientRequest rq{.method = "POST", .url = std::move(url), .body = std::move(body)};
  rq.headers.Add("Content-Type", "application/json");
  const std::string trimmed = base::TrimSpace(token);
  // A token of white space alone is blank by now.
  if (!trimmed.empty() || blank == BlankToken::kSendEmpty)
    rq.headers.Add("Authorization", "Bearer " + trimmed);
  return rq;
}

}  // namespace veskcore::cloudrequest
