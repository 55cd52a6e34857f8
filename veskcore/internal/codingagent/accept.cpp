// "coding_change_accept": proves that a verified candidate's tree is still what was
// verified, then marks its commit with "refs/heads/accepted" in the verify clone.
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;
using internal::argText;
using internal::fail;
using internal::succeed;

namespace {

// Acceptance is a chain of refusals that ends in one git reference. The arguments must first show
// an approval, then the stored record must belong to the caller and be verified, and then the tree
// of the verify clone must equal the tree of the recorded commit. accept writes the reference only
// after these checks.
constexpr std::string_view kAcceptedRef = "refs/heads/accepted";
constexpr std::string_view kErrNotAuthorized = "coding_delivery_not_authorized";
constexpr std::string_view kErrIdentityOrState = "coding_candidate_identity_or_state_mismatch";

}  // namespace

skill::Result Service::accept(const base::Context& ctx, const Identity& who, const json::Object& args) const {
  const std::string ref = argText(args, "candidate_ref");
  const std::string* decision = args.FindString("decision");
  // ref later becomes a directory name under StateRoot, so its form is checked before a path is
  // built from it. An absent approved compares unequal to true and is refused just like false.
  if (!candidateID(ref) || argText(args, "review_candidate_ref") != ref || !decision ||
      *decision != "passed" || args.FindBool("approved") != std::optional<bool>(true)) {
    return fail(kErrNotAuthorized);
  }
  const std::string authorization = argText(args, "authorization_interaction_id");
  if (authorization.empty()) return fail(kErrNotAuthorized);
  // The id must name a completed interaction of this workflow and caller, not only be there.
  if (confirmations_ && !confirmations_->Confirmed(who, authorization)) return fail(kErrNotAuthorized);

  const std::string dir = config_.StateRoot + "/" + ref;
  auto bytes = base::ReadFile(dir + "/" + std::string(kRecordFile));
  if (!bytes) return fail(kErrIdentityOrState);
  auto rec = json::Decode<Record>(*bytes);
  if (!rec || rec->Enterprise != who.Enterprise || rec->User != who.User || rec->Instance != who.Instance ||
      rec->Workflow != who.Workflow || rec->Status != kCandidateVerified) {
    return fail(kErrIdentityOrState);
  }
  const std::string verify = dir + "/verify";
  auto now = snapshot(ctx, verify, rec->Commit);
  if (!now) return fail(now.error().text());
  // Trees are compared, not commit ids: two commits with the same files but different parents or
  // times have different ids and one tree.
  auto verified_tree = git(ctx, verify, "", {"rev-parse", rec->Commit + "^{tree}"});
  auto current_tree = git(ctx, verify, "", {"rev-parse", *now + "^{tree}"});
  const std::string want = verified_tree ? *verified_tree : std::string();
  // A failed rev-parse reads as empty, so the test for an empty want keeps two failures from
  // comparing equal.
  if (want.empty() || want != (current_tree ? *current_tree : std::string())) {
    return fail("coding_candidate_changed_after_verification");
  }
  auto existing = git(ctx, verify, "", {"rev-parse", "--verify", std::string(kAcceptedRef)});
  const std::string accepted = existing ? *existing : std::string();
  // A reference already at the recorded commit falls through to success without a write, so a
  // repeated accept gives the same status.
  if (!accepted.empty() && accepted != rec->Commit) return fail("coding_delivery_ref_conflict");
  if (accepted.empty()) {
    // The zero old value makes git create the reference only if it still does not exist.
    auto made =
        git(ctx, verify, "", {"update-ref", std::string(kAcceptedRef), rec->Commit, std::string(40, '0')});
    if (!made) return fail(made.error().text());
  }
  return succeed(json::Object{{"status", "accepted"},
                              {"candidate_ref", ref},
                              {"accepted_commit", rec->Commit},
                              {"summary", argText(args, "summary")}});
}

}  // namespace veskcore::codingagent
