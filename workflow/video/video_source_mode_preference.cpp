/*
 * Checks which role each source of a production request plays and whether a preferred mode fits
 * those sources. Both validators index sources and roles by text key, then pass each assignment
 * through BindsToSource with one set of used refs for the whole walk. The preference check
 * compares header fields, validates the catalogue, then either settles "auto" with per-assignment
 * checks or finds the mode and hands over to ValidateVideoSourceRoleAssignments. That function
 * does not validate the catalogue itself, so callers do it first. The first failed check returns
 * its code and skips the rest.
 */
#include "workflow/video/video_source_mode_preference.h"

#include <algorithm>
#include <map>
#include <set>

namespace workflow {
namespace {

using SourceIndex = std::map<std::string_view, const VideoProductionSourceUse*>;
using RoleIndex = std::map<std::string_view, const VideoSourceRoleDefinition*>;

// Later entries with the same key replace earlier ones.
SourceIndex IndexSources(const VideoProductionSources& sources) {
  // Keys and pointers borrow from the sources, so the index must not outlive them or survive a
  // change to the list.
  SourceIndex index;
  for (const auto& s : Items(sources)) index[s.artifact_ref] = &s;
  return index;
}

RoleIndex IndexRoles(const VideoSourceModeCatalog& catalog) {
  RoleIndex index;
  for (const auto& r : Items(catalog.roles)) index[r.role_mode] = &r;
  return index;
}

bool IsSubjectGroupRole(std::string_view role) {
  return role == "primary_subject" || role == "supporting_view";
}

template <class M>
auto Lookup(const M& index, std::string_view key) -> typename M::mapped_type {
  // find leaves the index untouched and turns an unknown key into null, which BindsToSource tests
  // before any dereference.
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// The binding of one assignment to its source and role: known source and role, first use
// of the artifact, equal hash and media type, a media type the role takes.
bool BindsToSource(const VideoSourceRoleAssignment& a, const SourceIndex& sources, const RoleIndex& roles,
                   std::set<std::string_view>& used, const VideoSourceRoleDefinition** role_out) {
  const VideoProductionSourceUse* source = Lookup(sources, a.artifact_ref);
  const VideoSourceRoleDefinition* role = Lookup(roles, a.role_mode);
  // The null tests come first because the later terms dereference source. insert reports false for
  // a ref already in the set, so a second assignment of the same artifact fails here. The role is
  // written out only on success.
  if (!source || !role || !used.insert(a.artifact_ref).second ||
      a.source_content_hash != source->content_hash || a.media_type != source->media_type)
    return false;
  *role_out = role;
  return true;
}

bool RoleTakesMedia(const VideoSourceRoleDefinition& role, std::string_view media_type) {
  return std::ranges::find(Items(role.compatible_media_types), media_type) !=
         Items(role.compatible_media_types).end();
}

}  // namespace

std::string VideoSourceFamily(const VideoProductionSources& sources) {
  size_t images = 0, videos = 0;
  for (const auto& s : Items(sources)) {
    if (s.media_type == "image") ++images;
    if (s.media_type == "video") ++videos;
  }
  // The sum is tested first, so the single-source cases below know the other count is zero. Two
  // images give the bundle; one image beside a source of another type, such as audio, still gives
  // "image_to_video".
  if (images + videos >= 2) return "multi_asset_bundle";
  if (videos == 1) return "video_to_video";
  if (images == 1) return "image_to_video";
  return "";
}

base::Status ValidateVideoSourceRoleAssignments(const VideoList<VideoSourceRoleAssignment>& assignments,
                                                const VideoProductionSources& sources,
                                                const VideoSourceModeDefinition& mode,
                                                const VideoSourceModeCatalog& catalog) {
  // Equal sizes plus the one-use rule in BindsToSource mean every source is covered exactly once:
  // with sources a and b, assignments a and a fail on the second a.
  if (Items(assignments).size() != Items(sources).size())
    return base::Fail("video_source_role_assignment_coverage_invalid");
  const SourceIndex source_index = IndexSources(sources);
  const RoleIndex role_index = IndexRoles(catalog);
  std::set<std::string_view> used, primary_groups;
  std::map<std::string_view, int64_t> counts;
  for (const auto& a : Items(assignments)) {
    const VideoSourceRoleDefinition* role = nullptr;
    if (!BindsToSource(a, source_index, role_index, used, &role) || !RoleTakesMedia(*role, a.media_type))
      return base::Fail("video_source_role_assignment_invalid");
    // A role must be required or optional in this mode; only required roles have their counts
    // checked below.
    const bool required = std::ranges::any_of(Items(mode.required_roles),
                                              [&](const auto& r) { return r.role_mode == a.role_mode; });
    if (!required && std::ranges::find(mode.optional_roles, a.role_mode) == mode.optional_roles.end())
      return base::Fail("video_source_role_assignment_not_allowed");
    if (IsSubjectGroupRole(a.role_mode)) {
      if (!ValidVideoProductionID(a.subject_group_id))
        return base::Fail("video_source_role_subject_group_required");
      if (a.role_mode == "primary_subject") primary_groups.insert(a.subject_group_id);
    } else if (!a.subject_group_id.empty()) {
      return base::Fail("video_source_role_subject_group_not_applicable");
    }
    ++counts[a.role_mode];
  }
  for (const auto& r : Items(mode.required_roles)) {
    // A required role that no assignment uses reads as 0 here. A max_count of 0 or less means no
    // upper limit: min 1, max 0 accepts three assignments, while min 1, max 2 rejects them.
    const int64_t n = counts[r.role_mode];
    if (n < r.min_count || (r.max_count > 0 && n > r.max_count))
      return base::Fail("video_source_mode_required_role_unsatisfied:" + r.role_mode);
  }
  if (primary_groups.size() > 1) return base::Fail("video_source_role_multiple_primary_subject_groups");
  // Needs a second pass because a supporting view may be listed before its primary subject, so the
  // groups are complete only now. With no primary subject at all, any supporting view fails.
  for (const auto& a : Items(assignments)) {
    if (a.role_mode == "supporting_view" && !primary_groups.contains(a.subject_group_id))
      return base::Fail("video_source_supporting_view_subject_mismatch");
  }
  return base::Ok();
}

base::Status ValidateVideoSourceModePreference(const VideoSourceModePreference& p,
                                               const VideoProductionSources& sources,
                                               const VideoSourceModeCatalog& catalog) {
  if (p.schema != kVideoSourceModePreferenceSchema || p.catalog_id != catalog.catalog_id ||
      p.catalog_version != catalog.version || p.catalog_content_hash != catalog.content_hash ||
      p.source_family != VideoSourceFamily(sources) ||
      !InVocabularyTrimmed(p.preference_source, {"auto", "user_override"}) ||
      Items(p.assignments).size() != Items(sources).size())
    return base::Fail("video_source_mode_preference_invalid");
  if (auto st = ValidateVideoSourceModeCatalog(catalog); !st) return st;
  // With "auto" no mode is known yet, so required roles, counts and the match between supporting
  // and primary groups are not examined here.
  if (p.mode_code == "auto") {
    const SourceIndex source_index = IndexSources(sources);
    const RoleIndex role_index = IndexRoles(catalog);
    std::set<std::string_view> used;
    for (const auto& a : Items(p.assignments)) {
      const VideoSourceRoleDefinition* role = nullptr;
      if (!BindsToSource(a, source_index, role_index, used, &role) || !RoleTakesMedia(*role, a.media_type))
        return base::Fail("video_source_mode_preference_assignment_invalid");
      if (IsSubjectGroupRole(a.role_mode) && !ValidVideoProductionID(a.subject_group_id))
        return base::Fail("video_source_mode_preference_subject_group_invalid");
    }
    return base::Ok();
  }
  const VideoSourceModeDefinition* mode = nullptr;
  for (const auto& m : Items(catalog.modes)) {
    // Code and family must match in the same entry; one with the right code but another family is
    // passed over and the search goes on.
    if (m.mode_code == p.mode_code && std::ranges::find(Items(m.supported_families), p.source_family) !=
                                          Items(m.supported_families).end()) {
      mode = &m;
      break;
    }
  }
  if (!mode) return base::Fail("video_source_mode_preference_mode_incompatible");
  return ValidateVideoSourceRoleAssignments(p.assignments, sources, *mode, catalog);
}

}  // namespace workflow
