// The host's POST to the cloud service, as the authoring services receive it: the
// request value goes as a JSON body to the service's base address plus path with the
// instance's bearer token; a 2xx answer's non-empty body is decoded into response.
//   base::json::Value answer;
//   if (auto st = post(ctx, "/api/v1/lunari-software-robot/codex-rpc", body, answer); !st) ...
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kCloudRequestRejected = "software_robot_cloud_request_rejected";
inline constexpr std::string_view kCloudResponseInvalid = "software_robot_cloud_response_invalid";

// Fails with kCloudRequestRejected on a non-2xx status, kCloudResponseInvalid when the
// body does not decode, and the transport's error otherwise.
using CloudPostFunc =
    std::function<base::Status(const base::Context& ctx, std::string_view path,
                               const base::json::Value& request, base::json::Value& response)>;

}  // namespace apps::marrowfin::domain::software_robot_authoring
