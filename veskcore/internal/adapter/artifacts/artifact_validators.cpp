#include "veskcore/internal/adapter/artifacts/artifact_validators.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/json/string_member.h"
#include "base/text.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

using base::json::TrimmedString;

// An integer equal to the position, or a float whose integer part is.
bool OrdinalMatches(const json::Value* v, std::size_t position) {
  if (v == nullptr || !v->IsNumber()) return false;
  const json::Number& n = v->AsNumber();
  if (auto i = n.AsInt64(); i && n.IsIntegerLiteral()) return *i == static_cast<long long>(position);
  double d = n.AsDouble();
  if (!std::isfinite(d)) return false;
  return std::trunc(d) == static_cast<double>(position);
}

bool StartsCloudRef(const json::Object* o) {
  return o != nullptr && TrimmedString(*o, "artifact_ref").starts_with(kCloudArtifactPrefix);
}

json::Value PublicationEntry(const std::string& role, const json::Object& o) {
  return json::Object{{"result_role", role}, {"artifact_ref", TrimmedString(o, "artifact_ref")}};
}

const json::Object* ObjectAt(const json::Array* list, long long i) {
  if (list == nullptr || i < 0 || static_cast<std::size_t>(i) >= list->size()) return nullptr;
  return (*list)[static_cast<std::size_t>(i)].IfObject();
}

}  // namespace

base::Status validateTemporalSamplerLocalOutputPath(std::string_view value, std::string_view root,
                                                    const ArtifactOrigins& origins,
                                                    std::set<std::string>& used) {
  if (base::IsBlank(value) || !value.starts_with('/'))
    return base::Fail(kErrTemporalSamplerLocalOutputRequired);
  const std::string cleaned = cleanPath(value);
  if (!insideRuntimeRoot(cleaned, root) || origins.contains(cleaned) || used.contains(cleaned)) {
    return base::Fail(kErrTemporalSamplerLocalOutputInvalid);
  }
  std::error_code ec;
  auto st = fs::status(cleaned, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return base::Fail(kErrTemporalSamplerLocalOutputInvalid);
  auto size = fs::file_size(cleaned, ec);
  if (ec || size == 0) return base::Fail(kErrTemporalSamplerLocalOutputInvalid);
  // A link planted among the outputs must not publish a file from elsewhere.
  if (!realPathInsideRoot(cleaned, root)) return base::Fail(kErrTemporalSamplerLocalOutputInvalid);
  used.insert(cleaned);
  return base::Ok();
}

base::Result<std::vector<temporalSamplerPublicationRoleV106>> validateTemporalSamplerLocalPublicationInput(
    const json::Object& result, std::string_view root, const ArtifactOrigins& origins) {
  if (result.Contains(kArtifactPublicationsKey)) return base::Fail(kErrPublicationFieldForbidden);
  if (TrimmedString(result, "schema") != kTemporalSamplerResultSchema) {
    return std::vector<temporalSamplerPublicationRoleV106>{};
  }
  const json::Array* samples = result.FindArray("sample_artifacts");
  const json::Object* contact = result.FindObject("contact_sheet_artifact");
  if (samples == nullptr || samples->empty() || samples->size() > 12 || contact == nullptr) {
    return base::Fail(kErrTemporalSamplerInputInvalid);
  }
  std::vector<temporalSamplerPublicationRoleV106> roles;
  std::set<std::string> used;
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const json::Object* entry = (*samples)[i].IfObject();
    if (entry == nullptr || !OrdinalMatches(entry->Find("sample_ordinal"), i)) {
      return base::Fail(kErrTemporalSamplerInputInvalid);
    }
    if (auto st = validateTemporalSamplerLocalOutputPath(TrimmedString(*entry, "artifact_ref"), root, origins,
                                                         used);
        !st) {
      return base::Fail(st.error());
    }
    roles.push_back({"sample_frame_artifact[" + std::to_string(i) + "]", static_cast<long long>(i), false});
  }
  if (auto st = validateTemporalSamplerLocalOutputPath(TrimmedString(*contact, "artifact_ref"), root, origins,
                                                       used);
      !st) {
    return base::Fail(st.error());
  }
  roles.push_back({"contact_sheet_artifact", 0, true});
  std::sort(roles.begin(), roles.end(),
            [](const auto& a, const auto& b) { return a.ResultRole < b.ResultRole; });
  return roles;
}

base::Result<std::vector<transitionBoundaryPublicationRoleV1>>
validateTransitionBoundaryLocalPublicationInput(const json::Object& result, std::string_view root,
                                                const ArtifactOrigins& origins) {
  const std::string schema = TrimmedString(result, "schema");
  if (schema != kTransitionBoundaryResultSchema && schema != kTransitionBoundaryP16ResultSchema) {
    return std::vector<transitionBoundaryPublicationRoleV1>{};
  }
  if (result.Contains(kArtifactPublicationsKey)) return base::Fail(kErrPublicationFieldForbidden);
  std::vector<transitionBoundaryPublicationRoleV1> roles;
  std::set<std::string> used;
  for (std::string side : {"from", "to"}) {
    const json::Array* list = result.FindArray(side + "_sample_artifacts");
    if (list == nullptr || list->empty() || list->size() > 32)
      return base::Fail(kErrTransitionBoundaryInputInvalid);
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json::Object* entry = (*list)[i].IfObject();
      if (entry == nullptr || !OrdinalMatches(entry->Find("sample_ordinal"), i)) {
        return base::Fail(kErrTransitionBoundaryInputInvalid);
      }
      if (!validateTemporalSamplerLocalOutputPath(TrimmedString(*entry, "artifact_ref"), root, origins,
                                                  used)) {
        return base::Fail(kErrTransitionBoundaryLocalOutputInvalid);
      }
      roles.push_back(
          {side, side + "_endpoint_sample[" + std::to_string(i) + "]", static_cast<long long>(i)});
    }
  }
  return roles;
}

base::Result<json::Array> temporalSamplerPublishedArtifactRefs(
    const json::Object& published, const std::vector<temporalSamplerPublicationRoleV106>& roles) {
  json::Array out;
  for (const auto& role : roles) {
    const json::Object* o = role.Contact ? published.FindObject("contact_sheet_artifact")
                                         : ObjectAt(published.FindArray("sample_artifacts"), role.Ordinal);
    if (!StartsCloudRef(o)) return base::Fail(kErrTemporalSamplerCloudRefRequired);
    out.push_back(PublicationEntry(role.ResultRole, *o));
  }
  return out;
}

base::Result<json::Array> transitionBoundaryPublishedArtifactRefs(
    const json::Object& published, const std::vector<transitionBoundaryPublicationRoleV1>& roles) {
  json::Array out;
  for (const auto& role : roles) {
    const json::Object* o = ObjectAt(published.FindArray(role.Side + "_sample_artifacts"), role.Ordinal);
    if (!StartsCloudRef(o)) return base::Fail(kErrTransitionBoundaryCloudRefRequired);
    out.push_back(PublicationEntry(role.ResultRole, *o));
  }
  return out;
}

}  // namespace veskcore::adapter
