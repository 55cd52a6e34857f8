// The one shape of an authenticated JSON POST to the cloud: the body as JSON and the
// instance token as a bearer credential.
//   auto rq = veskcore::cloudrequest::JSONPost(base_url + route, *bytes, cfg.InstanceToken);
//   rq.timeout = std::chrono::seconds(90);  // callers set what differs
//   auto rs = client.Do(ctx, rq);
#pragma once

#include <string>
#include <string_view>

#include "base/http/client.h"

namespace veskcore::cloudrequest {

// What a blank token sends: no "Authorization" header, or "Bearer " with nothing after
// it (the adapter's reports to the cloud).
enum class BlankToken { kOmitHeader, kSendEmpty };

// A POST of `body` to `url` with "Content-Type: application/json" and
// "Authorization: Bearer <token>", the token trimmed of white space.
base::http::ClientRequest JSONPost(std::string url, std::string body, std::string_view token,
                                   BlankToken blank = BlankToken::kOmitHeader);

}  // namespace veskcore::cloudrequest
